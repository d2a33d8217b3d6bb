/*
 * Runs a cpp-httplib server on a loopback port for the tests, either plain or with a self-signed
 * certificate made through OpenSSL. Every POST is recorded under a mutex and then passed to a
 * replaceable handler. The handler is copied under the lock and called after it is released. A
 * task queue counts the connections handed to the thread pool and those finished, which is what
 * wait_until_idle waits on after its own probe request has been answered. The constructor binds,
 * starts the listener thread and waits until it runs; the destructor stops the listener and joins
 * the thread.
 */
#include "support/test_api_server.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "common/json_read.h"

namespace mirvek::testing {

// The body must be JSON holding "snapshots" and "events" arrays; their sizes are echoed back, so a
// body with 2 snapshots and 5 events gets {"snapshots":2,"events":5,"duplicates":0}.
void answer_all_taken(const httplib::Request& req, httplib::Response& res) {
  const Json body = Json::parse(req.body);
  res.set_content(
      Json{{"snapshots", body["snapshots"].size()}, {"events", body["events"].size()}, {"duplicates", 0}}
          .dump(),
      "application/json");
}

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// `write` must return 1 on success, as the PEM_write functions do.
void write_pem(const std::filesystem::path& path, const std::function<int(std::FILE*)>& write) {
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "wb"));
  // The file is released from its guard and closed here so that a failing fclose, with data left
  // unflushed, is reported too; on any earlier failure the guard closes it.
  if (!f || write(f.get()) != 1 || std::fclose(f.release()) != 0) {
    throw std::runtime_error("certificate: cannot write " + path.string());
  }
}

// httplib's pool of connection threads, counting the connections handed to it and those done.
class CountingTaskQueue final : public httplib::TaskQueue {
 public:
  CountingTaskQueue(std::function<void()> taken, std::function<void()> done)
      : pool_(CPPHTTPLIB_THREAD_POOL_COUNT), taken_(std::move(taken)), done_(std::move(done)) {}

  // `taken_` runs on the calling thread before the task is queued, so an accepted connection
  // counts at once. The Done guard's destructor calls `done_` even when `fn` throws, so the two
  // counts can still meet.
  void enqueue(std::function<void()> fn) override {
    taken_();
    pool_.enqueue([this, fn = std::move(fn)] {
      struct Done {
        const std::function<void()>& done;
        ~Done() { done(); }
      } done{done_};
      fn();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::function<void()> taken_;
  std::function<void()> done_;
};

}  // namespace

TestCertificate make_certificate(const std::filesystem::path& folder, const std::string& name) {
  TestCertificate out{folder / (name + ".crt"), folder / (name + ".key")};
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertFree> x(X509_new());
  if (!key || !x) throw std::runtime_error("certificate: allocation");
  // Version value 2 means an X.509 v3 certificate, which is needed for the extensions below.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // Backdated one hour so small clock differences do not make it not yet valid; it expires two
  // days ahead.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 2 * 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(x.get(), subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate acts as both issuer and subject, since it is self-signed.
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : std::initializer_list<std::pair<int, const char*>>{
           {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
           {NID_basic_constraints, "critical,CA:TRUE"}}) {
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) throw std::runtime_error("certificate: extension");
  }
  if (!X509_sign(x.get(), key.get(), EVP_sha256())) throw std::runtime_error("certificate: sign");
  write_pem(out.cert, [&](std::FILE* f) { return PEM_write_X509(f, x.get()); });
  write_pem(out.key, [&](std::FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

// Returns one value stored under that name, or an empty string when there is none, so a missing
// header and an empty one read the same.
std::string SeenRequest::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

TestApiServer::TestApiServer(const TestCertificate* certificate) {
  if (certificate != nullptr) {
    server_ = std::make_unique<httplib::SSLServer>(certificate->cert.c_str(), certificate->key.c_str());
    tls_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Fails when the certificate or key files cannot be loaded.
  if (!server_->is_valid()) throw std::runtime_error("test server: invalid certificate");
  handler_ = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"snapshots":0,"events":0,"duplicates":0})", "application/json");
  };
  // The pattern matches every path, so all routing is left to the handler.
  server_->Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
      // The request is recorded before the handler runs, so it is seen whatever the handler
      // answers. The handler is copied so that on_post can swap it meanwhile.
      std::lock_guard lock(mutex_);
      seen_.push_back(SeenRequest{req.method, req.path, req.body, req.headers});
      handler = handler_;
    }
    handler(req, res);
  });
  // httplib asks for this queue when listening starts, so it has to be set before `thread_` is
  // started.
  server_->new_task_queue = [this] {
    return new CountingTaskQueue(
        [this] {
          std::lock_guard lock(connections_mutex_);
          ++connections_taken_;
        },
        [this] {
          {
            std::lock_guard lock(connections_mutex_);
            ++connections_done_;
          }
          connection_done_.notify_all();
        });
  };
  // Takes any free port, so parallel tests do not collide.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Stopping makes listen_after_bind return. Joining before the members are destroyed keeps the
// lambdas that capture `this` from running on a destroyed object.
TestApiServer::~TestApiServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Requests already in flight keep the handler copy they took.
void TestApiServer::on_post(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// A POST to another path is still recorded by the outer handler before getting its 404.
void TestApiServer::on_post(std::string path, Handler handler) {
  on_post([path = std::move(path), handler = std::move(handler)](const httplib::Request& req,
                                                                 httplib::Response& res) {
    if (req.path != path) {
      res.status = 404;
      return;
    }
    handler(req, res);
  });
}

std::string TestApiServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}/api/v1", tls_ ? "https" : "http", port_);
}

// Returns a copy, so the caller can read it while the server goes on recording.
std::vector<SeenRequest> TestApiServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::size_t TestApiServer::request_count() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

// The deadline is set before the probe, so the probe's time counts against `limit`. The probe is a
// GET, which no route records. Any answer, even a 404, means its connection was taken; only a
// failed request returns false early.
bool TestApiServer::wait_until_idle(std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  // A request of our own, on a connection made now: the listening socket hands connections over
  // in the order they came, so once it is answered every earlier connection has been taken.
  std::unique_ptr<httplib::ClientImpl> client;
  if (tls_) {
    auto tls = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
    // Verification is off because the certificate is self-signed and the probe only needs to reach
    // the server.
    tls->enable_server_certificate_verification(false);
    client = std::move(tls);
  } else {
    client = std::make_unique<httplib::ClientImpl>("127.0.0.1", port_);
  }
  // Truncating to seconds and adding one keeps the timeout from being zero: 1500 ms gives 2 s.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count() + 1;
  client->set_connection_timeout(seconds);
  client->set_read_timeout(seconds);
  if (!client->Get("/idle")) return false;
  std::unique_lock lock(connections_mutex_);
  return connection_done_.wait_until(lock, give_up,
                                     [this] { return connections_done_ == connections_taken_; });
}

}  // namespace mirvek::testing
