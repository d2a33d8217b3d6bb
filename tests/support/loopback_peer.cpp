/*
 * Opens loopback TCP listeners and runs a peer that accepts connections one after another on its
 * own thread, handing each socket to a script and closing it once the script returns. The small
 * blocking socket helpers here are what scripts are built from. ScriptedPeer's constructor listens
 * first and only then starts the thread that runs run(). Its destructor sets stopping_, shuts the
 * listener down to wake accept, and joins the thread before closing the listener. CommandPeer is a
 * ScriptedPeer whose script reads one command, records it and sends back reply_'s answer; the
 * default reply looks the command up in a table guarded by its own mutex.
 */
#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace mirvek::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// On failure the socket is closed before throwing, so the caller is never left holding it.
std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("loopback peer: getsockname");
  }
  return ntohs(addr.sin_port);
}

}  // namespace

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("loopback peer: socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in addr = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("loopback peer: cannot listen");
  }
  // With a requested port of 0 this writes back the port the system chose.
  port = bound_port(fd);
  return fd;
}

// Binds port 0 and closes at once, so the port is free at return, but nothing holds it against
// later binds.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("free_port: socket");
  const sockaddr_in addr = loopback(0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("free_port: bind");
  }
  const std::uint16_t port = bound_port(fd);
  ::close(fd);
  return port;
}

ScriptedPeer::ScriptedPeer(Script script, std::uint16_t port) : script_(std::move(script)), port_(port) {
  listener_ = listen_loopback(port_);
  // The thread starts last because run() needs listener_ to be listening.
  thread_ = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer() {
  // Set before the shutdown, so the accept that fails afterwards ends the loop, even when errno is
  // EINTR.
  stopping_ = true;
  // Wakes the blocked accept.
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

void ScriptedPeer::record(std::string text) {
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(text));
}

std::vector<std::string> ScriptedPeer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void ScriptedPeer::run() {
  for (int index = 0;; ++index) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR) continue;
      return;
    }
    connections_.fetch_add(1);
    // The script runs on the peer's thread, so the next connection is not accepted until it
    // returns.
    script_(fd, index);
    ::close(fd);
  }
}

std::string read_some(int fd) {
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // Zero (orderly end) and negative (error) both give an empty string.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string read_command(int fd) {
  std::string command;
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 500) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    command.append(buf, static_cast<std::size_t>(n));
    // The length check keeps a lone opening '#' from ending the read; "#T#1#" ends at its fifth
    // byte.
    if (command.size() > 1 && command.back() == '#') break;
  }
  return command;
}

void send_text(int fd, std::string_view text) {
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    // MSG_NOSIGNAL turns a gone client into an error return instead of SIGPIPE, and any failure or
    // zero-byte send ends the loop.
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void wait_for_close(int fd) {
  char buf[256];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

void reset_connection(int fd) {
  // Linger on with a zero timeout makes the next close send RST instead of FIN.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

CommandPeer::CommandPeer()
    : CommandPeer([this](const std::string& command) { return answer_from_table(command); }) {}

// reply_ is declared before peer_ and so is built before the peer's thread starts, which may call
// it at once.
CommandPeer::CommandPeer(Reply reply)
    : reply_(std::move(reply)), peer_([this](int fd, int) {
        const std::string command = read_command(fd);
        peer_.record(command);
        send_text(fd, reply_(command));
      }) {}

void CommandPeer::reply(const std::string& command, const std::string& answer) {
  std::lock_guard lock(mutex_);
  table_[command] = answer;
}

std::string CommandPeer::answer_from_table(const std::string& command) const {
  std::lock_guard lock(mutex_);
  const auto it = table_.find(command);
  // An unknown command gets an empty answer, so the peer sends nothing and closes.
  return it == table_.end() ? std::string() : it->second;
}

}  // namespace mirvek::testing
