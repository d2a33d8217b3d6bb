#pragma once
// The built-in Connector simulator: a TCP service on 127.0.0.1 that answers the four read
// commands with sample replies, one reply per connection, so the agent can be tried without a
// cash machine. Once bound, its listener lives for the rest of the process. The application has
// one, among the commands' services (commands::Services); tests make their own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/local_zone.h"
#include "common/result.h"
#include "common/time.h"

namespace mirvek::simulator {

inline constexpr std::uint16_t kSimulatorPort = 18092;
inline constexpr std::string_view kErrStart = "Impossibile avviare il simulatore sulla porta {}: {}";

inline constexpr std::string_view kReplyTotals = "#0#125000#95000#30000#\r\n";
inline constexpr std::string_view kReplyStatus = "#0#OK#1#0#\r\n";
inline constexpr std::string_view kReplyClosure = "#0#50000#125000#\r\n";
inline constexpr std::string_view kReplyUnknown = "#ER:UNKNOWN#\r\n";

// The reply to one request, chosen by its first three bytes; `now` is the local wall time
// written into the movements reply.
std::string simulator_reply(std::string_view request, const LocalDateTime& now);

// One simulator service: its running flag, its bind guard and its listener. Tests make their own
// so they never share a port or a flag.
class Simulator {
 public:
  // The movements reply carries the wall time of `clock` in `zone`; both outlive the service.
  Simulator(const Clock& clock, const LocalZone& zone);

  // First successful call binds 127.0.0.1:port and starts the listener thread; a failed bind
  // is reported and a later call tries again. Once bound, every call just sets the flag and
  // succeeds (the port given then is not used). Port 0 binds any free port (tests).
  Status start(std::uint16_t port);
  // Silences the service: connections are accepted and closed at once without a byte.
  void stop();
  bool running() const;
  // The bound port, once a start has bound one.
  std::optional<std::uint16_t> bound_port() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirvek::simulator
