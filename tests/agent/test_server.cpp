/*
 * A loopback HTTP or HTTPS server for tests. It records every POST and answers with a handler the
 * test can swap at any time. The constructor binds a free port, serves on its own thread and waits
 * until the server is listening; the destructor stops it and joins the thread. make_certificate
 * produces the self-signed pair that turns TLS on.
 */
#include "test_server.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace mirvek::agent::testing {

TestCertificate make_certificate(const std::filesystem::path& folder, const std::string& name) {
  TestCertificate out{folder / (name + ".crt"), folder / (name + ".key")};
  const std::string command = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost "
      "-keyout '{}' -out '{}' >/dev/null 2>&1",
      out.key.string(), out.cert.string());
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  return out;
}

std::string SeenRequest::header(const std::string& name) const {
  const auto it = headers.find(name);
  // An absent header and an empty one both give an empty string.
  return it == headers.end() ? std::string() : it->second;
}

TestApiServer::TestApiServer(const TestCertificate* certificate) {
  if (certificate != nullptr) {
    server_ = std::make_unique<httplib::SSLServer>(certificate->cert.c_str(), certificate->key.c_str());
    tls_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  handler_ = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"snapshots":0,"events":0,"duplicates":0})", "application/json");
  };
  server_->Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(SeenRequest{req.method, req.path, req.body, req.headers});
      // The handler is copied under the lock and called after it is released. A handler that
      // blocks then does not keep requests(), on_post or other requests waiting on mutex_.
      handler = handler_;
    }
    handler(req, res);
  });
  // Binding first fixes port_ before listening starts. The loop below then waits, so a request
  // sent right after construction finds the server up.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestApiServer::~TestApiServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void TestApiServer::on_post(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::string TestApiServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}/api/v1", tls_ ? "https" : "http", port_);
}

std::vector<SeenRequest> TestApiServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::size_t TestApiServer::request_count() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

}  // namespace mirvek::agent::testing
