#include "command_fixture.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "agent/state.h"
#include "applog/applog.h"
#include "common/json.h"
#include "config/data_dir.h"

namespace mirvek::commands::testing {

namespace fs = std::filesystem;
using mirvek::testing::ScopedEnv;

CommandTest::CommandTest() {
  for (const auto& [name, sub] : std::initializer_list<std::pair<const char*, const char*>>{
           {"PROGRAMDATA", "programdata"},
           {"XDG_DATA_HOME", "xdg-data"},
           {"XDG_CONFIG_HOME", "xdg-config"},
           {"XDG_CONFIG_DIRS", "xdg-dirs"},
           {"HOME", "home"}}) {
    env_.push_back(std::make_unique<ScopedEnv>(name, (tmp.path() / sub).string()));
  }
  applog::reset_log_path_for_tests();
  restart_state();
}

CommandTest::~CommandTest() { applog::reset_log_path_for_tests(); }

fs::path CommandTest::data_dir() const { return config::data_dir(); }

void CommandTest::restart_state() { services.state = agent::agent_state_new(); }

Result<std::string> CommandTest::run(std::string_view name, std::string_view args) {
  const CommandInfo* command = find_command(name);
  if (!command) throw std::logic_error("not a command: " + std::string(name));
  return run_command(*command, args, services);
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("free_port: bind");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

std::optional<std::string> exchange_raw(std::uint16_t port, std::string_view send) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!send.empty()) (void)::send(fd, send.data(), send.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

std::vector<std::string> top_level_keys(std::string_view json_text) {
  std::vector<std::string> keys;
  Json::parser_callback_t collect = [&keys](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
    return true;
  };
  const Json ignored = Json::parse(json_text.begin(), json_text.end(), collect, /*allow_exceptions=*/false);
  (void)ignored;
  return keys;
}

void make_self_signed_certificate(const fs::path& cert, const fs::path& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (!pkey || !x) throw std::runtime_error("certificate: allocation");
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                             -1, 0);
  X509_set_issuer_name(x, subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : std::initializer_list<std::pair<int, const char*>>{
           {NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("certificate: extension");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!X509_sign(x, pkey, EVP_sha256())) throw std::runtime_error("certificate: sign");
  FILE* c = std::fopen(cert.c_str(), "wb");
  FILE* k = std::fopen(key.c_str(), "wb");
  if (!c || !k) throw std::runtime_error("certificate: open");
  PEM_write_X509(c, x);
  PEM_write_PrivateKey(k, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(c);
  std::fclose(k);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

TlsServer::TlsServer(const fs::path& dir) : cert_(dir / "server.pem"), key_(dir / "server.key") {
  make_self_signed_certificate(cert_, key_);
  server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server: invalid certificate");
}

void TlsServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTPS server: bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket listens from the bind on, so a client may connect before the accept loop runs.
}

TlsServer::~TlsServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TlsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }

}  // namespace mirvek::commands::testing
