#pragma once
// A local API server for the tests: cpp-httplib on 127.0.0.1, plain or HTTPS with a certificate
// made for the run, recording every request it receives.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirvek::testing {

// A self-signed certificate (and its key, PEM) for 127.0.0.1 and localhost, written into `folder`
// as <name>.crt and <name>.key. Throws when it cannot be made.
struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};
TestCertificate make_certificate(const std::filesystem::path& folder, const std::string& name = "server");

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const;
};

// Answers an ingest as a server that takes in every record it is sent: the counts of its snapshots
// and events, no duplicates.
void answer_all_taken(const httplib::Request& req, httplib::Response& res);

class TestApiServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Listens from construction on; plain http when `certificate` is null.
  explicit TestApiServer(const TestCertificate* certificate = nullptr);
  ~TestApiServer();
  TestApiServer(const TestApiServer&) = delete;
  TestApiServer& operator=(const TestApiServer&) = delete;

  // Answers every POST, whatever its path; until set, the answer is 200 with
  // {"snapshots":0,"events":0,"duplicates":0}.
  void on_post(Handler handler);
  // Answers POSTs to exactly `path`; every other POST gets 404.
  void on_post(std::string path, Handler handler);

  // Refuses, with 413, every request whose body is longer than `bytes`, as a proxy's body limit
  // does; such a request never reaches the handler and is not recorded. Set before requests come.
  void set_body_limit(std::size_t bytes) { server_->set_payload_max_length(bytes); }

  std::string base_url() const;  // "http(s)://127.0.0.1:PORT/api/v1"
  int port() const { return port_; }
  // Every POST received, whatever was answered.
  std::vector<SeenRequest> requests() const;
  std::size_t request_count() const;
  // Returns once every connection made to it before the call is done: each request on it answered
  // (and recorded) and the connection closed. A client killed after sending leaves its request in
  // the server's hands; what the server has seen is read after this, not before. False after
  // `limit`.
  bool wait_until_idle(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
  // Connections taken from the listening socket, and those done with.
  std::mutex connections_mutex_;
  std::condition_variable connection_done_;
  std::size_t connections_taken_ = 0;
  std::size_t connections_done_ = 0;
};

}  // namespace mirvek::testing
