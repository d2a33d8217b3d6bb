/*
 * Resolves a host and opens TCP sockets for the Connector code. open_connection chains
 * resolve_first and connect_within. The socket is created non-blocking so poll can bound the
 * connect, then turned back to blocking. Later send and recv calls are bounded only by the
 * SO_SNDTIMEO and SO_RCVTIMEO values the helpers set. Errors come back as formatted text.
 */
#include "connector/socket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/os_error.h"

namespace mirvek::connector {

Result<SocketAddress> resolve_first(std::string_view host, std::uint16_t port) {
  // "[::1]" is how an IPv6 literal is written next to a port; the resolver wants it bare.
  // The resolver reads the name up to its first NUL, so "127.0.0.1\0.example" would reach
  // 127.0.0.1: such a name is no address at all.
  if (host.find('\0') != std::string_view::npos) {
    return fail(fmt::format(fmt::runtime(kErrBadAddress), ::gai_strerror(EAI_NONAME)));
  }
  std::string name(host);
  // Only a name wrapped in a bracket pair is unwrapped: "[::1]" becomes "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const std::string service = std::to_string(port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is always the decimal port, so AI_NUMERICSERV skips any service-name lookup.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno, which gai_strerror would not describe.
    const std::string cause = rc == EAI_SYSTEM ? last_os_error_text() : std::string(::gai_strerror(rc));
    return fail(fmt::format(fmt::runtime(kErrBadAddress), cause));
  }
  if (found == nullptr) return fail(std::string(kErrUnresolved));
  SocketAddress out;
  // Only the first entry is copied out, by value, before the list is freed.
  std::memcpy(&out.storage, found->ai_addr, found->ai_addrlen);
  out.length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return out;
}

namespace {

std::string connect_error(int err) { return fmt::format(fmt::runtime(kErrConnect), os_error_text(err)); }

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Clamps to 0..1e9 ms so the value fits poll's int argument. A passed deadline gives 0, so poll
  // returns at once and the connect reports ETIMEDOUT.
  return left.count() < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000'000));
}

}  // namespace

Result<Socket> connect_within(const SocketAddress& to, std::chrono::milliseconds timeout) {
  const auto* addr = reinterpret_cast<const sockaddr*>(&to.storage);
  Socket s(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return fail(connect_error(errno));

  // On a non-blocking socket, connect usually returns EINPROGRESS. Writability then signals
  // completion, and SO_ERROR holds the outcome, e.g. ECONNREFUSED.
  if (::connect(s.get(), addr, to.length) != 0) {
    if (errno != EINPROGRESS) return fail(connect_error(errno));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      pollfd p{s.get(), POLLOUT, 0};
      // After EINTR the wait resumes with the time left, not the full timeout.
      const int n = ::poll(&p, 1, remaining_ms(deadline));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(connect_error(errno));
      }
      if (n == 0) return fail(connect_error(ETIMEDOUT));
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(connect_error(errno));
      if (err != 0) return fail(connect_error(err));
      break;
    }
  }
  // The rest of the exchange uses blocking calls bounded by socket time-outs.
  const int flags = ::fcntl(s.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(connect_error(errno));
  return s;
}

Result<Socket> open_connection(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout) {
  auto addr = resolve_first(host, port);
  if (!addr) return fail(std::move(addr.error()));
  return connect_within(*addr, timeout);
}

namespace {

Status set_timeout(const Socket& s, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  // For example, 1500 ms becomes 1 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(s.get(), SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(last_os_error_text());
  return {};
}

}  // namespace

Status set_send_timeout(const Socket& s, std::chrono::milliseconds timeout) {
  return set_timeout(s, SO_SNDTIMEO, timeout);
}

Status set_receive_timeout(const Socket& s, std::chrono::milliseconds timeout) {
  return set_timeout(s, SO_RCVTIMEO, timeout);
}

Status send_all(const Socket& s, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may write only part of the bytes, so the loop advances by what was written.
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(s.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace mirvek::connector
