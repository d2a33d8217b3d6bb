/*
 * Runs a loopback TCP service that answers each connection with one reply, chosen by
 * simulator_reply from the request's first three bytes. start binds once under a mutex and hands
 * the listener to a detached accept thread. That thread gives each connection its own detached
 * thread. Those threads share State through a shared_ptr, so they outlive the Simulator. stop only
 * clears the running flag: the listener keeps accepting, and connections are closed unanswered.
 */
#include "simulator/simulator.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/instant_text.h"
#include "common/os_error.h"
#include "common/text.h"
#include "common/utf8.h"
#include "connector/socket.h"

namespace mirvek::simulator {

using connector::Socket;

namespace {

// Bounds how long a connection's thread waits for a client that connects and sends nothing.
constexpr std::chrono::milliseconds kReadTimeout{800};
// One recv of at most 128 bytes is the whole request; anything longer is cut, and only the first
// three bytes are looked at.
constexpr std::size_t kRequestMax = 128;
// An accept that fails (for example with no descriptors left) is retried after a pause, not in a busy loop.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};

std::string movements_reply(const LocalDateTime& now) {
  const std::string stamp = local_time_text(now);
  // All three movement lines carry the same time stamp.
  return fmt::format("{0};DEPOSIT;120,00\r\n{0};DISPENSE_CHANGE;35,50\r\n{0};STACKER;0,00\r\n", stamp);
}

}  // namespace

std::string simulator_reply(std::string_view request, const LocalDateTime& now) {
  // A request shorter than three bytes, such as "#T", gets the unknown reply.
  if (request.size() < 3) return std::string(kReplyUnknown);
  const std::string_view head = request.substr(0, 3);
  if (head == "#T#") return std::string(kReplyTotals);
  if (head == "#S#") return std::string(kReplyStatus);
  if (head == "#E#") return movements_reply(now);
  if (head == "#F#") return std::string(kReplyClosure);
  return std::string(kReplyUnknown);
}

struct Simulator::State {
  const Clock* clock = nullptr;
  const LocalZone* zone = nullptr;
  // Read at each connection; start and stop only flip it, so it needs no ordering with other data.
  std::atomic<bool> running{false};
  std::mutex bind_mutex;  // lets concurrent first starts bind only once
  bool bound = false;
  // Stays -1 until a bind succeeds and its port has been read.
  std::atomic<int> port{-1};
};

namespace {

void handle_connection(const std::shared_ptr<Simulator::State>& state, Socket conn) {
  // The flag is read once, when the connection is handled; a stop that comes later does not cut a
  // reply already under way.
  if (!state->running.load(std::memory_order_relaxed)) return;  // silenced: close without a byte
  (void)connector::set_receive_timeout(conn, kReadTimeout);
  char buf[kRequestMax];
  ssize_t n;
  do {
    n = ::recv(conn.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  // A peer that closed (0) or a failed or timed-out read gets no reply.
  if (n <= 0) return;
  // The bytes are decoded lossily and trimmed before the three-byte head is chosen.
  const std::string request = trim(utf8_lossy(std::string_view(buf, static_cast<std::size_t>(n))));
  const LocalDateTime now = state->zone->to_local(state->clock->now());
  (void)connector::send_all(conn, simulator_reply(request, now));
}

void accept_loop(const std::shared_ptr<Simulator::State>& state, Socket listener) {
  for (;;) {
    Socket conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      // EINTR retries at once; any other error pauses 100 ms before the next accept.
      if (errno != EINTR) std::this_thread::sleep_for(kAcceptErrorPause);
      continue;
    }
    try {
      // Exceptions are swallowed in the thread, because one escaping a thread's function would
      // call std::terminate.
      std::thread([state, c = std::move(conn)]() mutable {
        try {
          handle_connection(state, std::move(c));
        } catch (...) {
        }
      }).detach();
    } catch (...) {
      // No thread for this connection: it is closed unanswered and the loop goes on.
    }
  }
}

Result<Socket> bind_listener(std::uint16_t port) {
  auto error = [port](const std::string& cause) {
    // Every failure gives kErrStart filled in with the requested port and the OS error text.
    return fail(fmt::format(fmt::runtime(kErrStart), port, cause));
  };
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return error(last_os_error_text());
  // A restart soon after the previous process ended must find the port free again.
  const int one = 1;
  if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return error(last_os_error_text());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Bound to loopback only, so no other machine can reach it.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return error(last_os_error_text());
  if (::listen(s.get(), SOMAXCONN) != 0) return error(last_os_error_text());
  return s;
}

}  // namespace

Simulator::Simulator(const Clock& clock, const LocalZone& zone) : state_(std::make_shared<State>()) {
  state_->clock = &clock;
  state_->zone = &zone;
}

Status Simulator::start(std::uint16_t port) {
  // A second concurrent start waits here, then finds bound set and only sets the flag.
  std::lock_guard lock(state_->bind_mutex);
  if (!state_->bound) {
    // Only a successful bind uses up the guard, so a failed start can be tried again.
    auto listener = bind_listener(port);
    if (!listener) return fail(std::move(listener.error()));
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // Reads the port actually bound, so start(0) records the port the kernel chose. If getsockname
    // fails, bound_port stays empty even though the service is bound.
    if (::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      state_->port.store(ntohs(addr.sin_port));
    }
    try {
      std::thread([state = state_, l = std::move(*listener)]() mutable {
        try {
          accept_loop(state, std::move(l));
        } catch (...) {
        }
      }).detach();
    } catch (const std::exception& e) {
      // No accept thread could be made: the port is cleared and bound stays false, so a later
      // start binds again.
      state_->port.store(-1);
      return fail(fmt::format(fmt::runtime(kErrStart), port, e.what()));
    }
    state_->bound = true;
  }
  // Set on every successful call, including later ones whose port argument goes unused.
  state_->running.store(true, std::memory_order_relaxed);
  return {};
}

// The listener is not closed; connections are still accepted and then dropped in
// handle_connection.
void Simulator::stop() { state_->running.store(false, std::memory_order_relaxed); }

bool Simulator::running() const { return state_->running.load(std::memory_order_relaxed); }

std::optional<std::uint16_t> Simulator::bound_port() const {
  const int p = state_->port.load();
  if (p < 0) return std::nullopt;
  return static_cast<std::uint16_t>(p);
}

}  // namespace mirvek::simulator
