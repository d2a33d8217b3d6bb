#pragma once
// A Connector stand-in on 127.0.0.1 for the agent's tests: each connection gets the reply set for
// its command (or is closed without a byte when none is set), then is closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace mirvek::agent::testing {

// A listening socket on 127.0.0.1 at a free port; the port is stored in `port`.
inline int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

class ScriptedConnector {
 public:
  ScriptedConnector() : fd_(listen_loopback(port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedConnector() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  ScriptedConnector(const ScriptedConnector&) = delete;
  ScriptedConnector& operator=(const ScriptedConnector&) = delete;

  std::uint16_t port() const { return port_; }
  void reply(const std::string& command, const std::string& answer) {
    std::lock_guard lock(mutex_);
    replies_[command] = answer;
  }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      char buf[256];
      const auto n = ::recv(c, buf, sizeof buf, 0);
      std::string answer;
      if (n > 0) {
        std::lock_guard lock(mutex_);
        const auto it = replies_.find(std::string(buf, static_cast<std::size_t>(n)));
        if (it != replies_.end()) answer = it->second;
      }
      if (!answer.empty()) ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  std::thread thread_;
};

// A loopback port on which nothing listens.
inline std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace mirvek::agent::testing
