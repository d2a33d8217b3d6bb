#pragma once
// What the command tests share: a fresh data folder and user folders per test, the shared state
// built as start-up builds it, a runner through the real dispatcher, and a local HTTPS server
// with a certificate made at run time.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/dispatch.h"
#include "common/result.h"
#include "support/test_support.h"

namespace httplib {
class SSLServer;
}

namespace mirvek::commands::testing {

class CommandTest : public ::testing::Test {
 protected:
  CommandTest();
  ~CommandTest() override;

  // The data folder of this test (PROGRAMDATA/Mirvek/Trevalcor).
  std::filesystem::path data_dir() const;
  // Builds the shared state afresh from the files, as start-up does.
  void restart_state();
  // Runs one command by name through the dispatcher; the name must be one of the nineteen.
  Result<std::string> run(std::string_view name, std::string_view args = "{}");

  mirvek::testing::TempDir tmp;
  Services services;

 private:
  std::vector<std::unique_ptr<mirvek::testing::ScopedEnv>> env_;
};

// A loopback port that was free a moment ago.
std::uint16_t free_port();

// Connects to 127.0.0.1:port, sends `send` and reads until the peer closes: the bytes received,
// or nothing when the connection is refused.
std::optional<std::string> exchange_raw(std::uint16_t port, std::string_view send);

// The object keys of a JSON text in the order they are written, at the top level only.
std::vector<std::string> top_level_keys(std::string_view json_text);

// An HTTPS server on 127.0.0.1 with a self-signed certificate for 127.0.0.1, made in `dir`.
class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& dir);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  httplib::SSLServer& server() { return *server_; }
  // Starts listening on a free port; call after adding the handlers.
  void start();
  std::string base_url() const;  // "https://127.0.0.1:<port>/api/v1"
  const std::filesystem::path& cert_file() const { return cert_; }

 private:
  std::filesystem::path cert_, key_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Writes a self-signed certificate and its key (PEM) for the IP address 127.0.0.1.
void make_self_signed_certificate(const std::filesystem::path& cert, const std::filesystem::path& key);

}  // namespace mirvek::commands::testing
