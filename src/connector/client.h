#pragma once
// The Cashlogy Connector client: one TCP connection per '#'-framed command, retries after a
// failed exchange or the busy reply, and the turning of totals and movements replies into records.
// Nothing is kept between calls; everything runs on the caller's thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/local_zone.h"
#include "common/result.h"
#include "common/time.h"
#include "config/config.h"
#include "parse/payload.h"

namespace mirvek::connector {

inline constexpr std::string_view kBusyMarker = "#ER:CLAIM#";
inline constexpr std::string_view kBusyNote = "Macchina occupata da un'altra operazione, riprovo";
inline constexpr std::string_view kErrNoTotals = "Il Connector non ha risposto ai totali";
inline constexpr std::string_view kErrSendTimeout = "timeout scrittura: {}";
inline constexpr std::string_view kErrSend = "invio comando: {}";
inline constexpr std::string_view kErrReadTimeout = "timeout lettura: {}";
inline constexpr std::string_view kErrRead = "lettura risposta: {}";
inline constexpr std::string_view kErrNoReply = "nessuna risposta dal Connector";

// Reading a reply: chunks of at most 2048 bytes, each wait 200 ms; reading stops once more
// than 32768 bytes are held, so a reply never exceeds 32768 + 2048 bytes.
inline constexpr std::size_t kReadChunk = 2048;
inline constexpr std::size_t kReplyCap = 32768;
inline constexpr std::chrono::milliseconds kReadStep{200};

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

struct Timeouts {
  std::chrono::milliseconds connect;   // connecting, and then each write
  std::chrono::milliseconds response;  // waiting for the first byte of the reply
};

// One exchange: connect, write the command bytes as given, read the reply, close. The reply is
// decoded as UTF-8 (invalid sequences replaced) and trimmed; a reply of white space only is "".
Result<std::string> connector_exchange(const Endpoint& to, std::string_view command, Timeouts limits);

// The replies of one read.
struct ConnectorReadings {
  std::vector<std::string> errors;  // one entry per failed attempt, in order
  std::uint32_t attempts = 0;       // exchanges tried, over all commands
  std::optional<std::string> totals;
  std::optional<std::string> status;
  std::optional<std::string> events;
  std::optional<std::string> closure;
};

// Sends `command` up to maxAttempts times, pausing n x backoffMs after the n-th failed attempt
// (the last one included). Adds to `attempts` and `errors`; the first reply without the busy
// marker is returned.
std::optional<std::string> send_with_retry(const config::ConnectorConfig& settings, std::string_view command,
                                           std::uint32_t& attempts, std::vector<std::string>& errors,
                                           const Pause& pause);

// Totals (required when switched on), then status, movements and closure as switched on.
Result<ConnectorReadings> read_connector(const config::ConnectorConfig& settings, const Pause& pause);

// A snapshot with the three figures handed back beside it for the caller's summary.
struct TotalsSnapshot {
  parse::SnapshotPayload snapshot;
  std::int64_t total = 0;
  std::int64_t recycler = 0;
  std::int64_t stacker = 0;
};

// None when the reply holds no integer. The identifier repeats for equal figures within one UTC hour.
std::optional<TotalsSnapshot> snapshot_from_totals(const config::ConnectorConfig& settings,
                                                   std::string_view reply, const Clock& clock);

// The movements of a reply, in reply order; lines without a date take today's local date.
std::vector<parse::EventPayload> events_from_reply(std::string_view reply, const Clock& clock,
                                                   const LocalZone& zone);

}  // namespace mirvek::connector
