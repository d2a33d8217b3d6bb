/*
 * Talks to the Connector one command per TCP connection and turns its replies into records.
 * read_connector runs each switched-on command through send_with_retry, which calls
 * connector_exchange once per attempt and adds every failure or busy reply to the attempts counter
 * and errors list of one ConnectorReadings. snapshot_from_totals and events_from_reply work on
 * reply text alone and take the time from the given Clock.
 */
#include "connector/client.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/instant_text.h"
#include "common/os_error.h"
#include "common/text.h"
#include "common/utf8.h"
#include "connector/socket.h"
#include "parse/amounts.h"
#include "parse/csv.h"
#include "parse/dates.h"
#include "parse/text_lines.h"

namespace mirvek::connector {

namespace {

// Each '#'-free line of a movements reply shorter than this (trimmed) is no movement.
constexpr std::size_t kMinLineBytes = 8;

std::string with_cause(std::string_view pattern, const std::string& cause) {
  return fmt::format(fmt::runtime(pattern), cause);
}

// Clamps to the int32 maximum before converting: 3000000000 ms becomes 2147483647 ms, while 500 ms
// passes unchanged.
std::chrono::milliseconds to_millis(std::uint64_t ms) {
  constexpr std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, max)));
}

}  // namespace

Result<std::string> connector_exchange(const Endpoint& to, std::string_view command, Timeouts limits) {
  auto conn = open_connection(to.host, to.port, limits.connect);
  if (!conn) return fail(std::move(conn.error()));
  const Socket& s = *conn;  // closed on every return below

  // The write is bounded by the connect limit. The socket is then switched to short 200 ms receive
  // waits, so the loop below can check the elapsed time between reads.
  if (auto ok = set_send_timeout(s, limits.connect); !ok)
    return fail(with_cause(kErrSendTimeout, ok.error()));
  if (auto ok = send_all(s, command); !ok) return fail(with_cause(kErrSend, ok.error()));
  if (auto ok = set_receive_timeout(s, kReadStep); !ok) return fail(with_cause(kErrReadTimeout, ok.error()));

  const auto start = std::chrono::steady_clock::now();
  std::string reply;
  char chunk[kReadChunk];
  // Each recv blocks at most kReadStep. Data is appended until one of three things happens: the
  // peer closes (n == 0), the cap is passed, or a wait times out. A time-out after some data ends
  // the reply. Before any data, the loop keeps waiting until limits.response has passed. For
  // example, with response 1000 ms and a silent peer, about five 200 ms waits occur.
  for (;;) {
    const ssize_t n = ::recv(s.get(), chunk, sizeof chunk, 0);
    if (n > 0) {
      reply.append(chunk, static_cast<std::size_t>(n));
      if (reply.size() > kReplyCap) break;
      continue;
    }
    if (n == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (!reply.empty()) break;  // silence after data ends the reply
      if (std::chrono::steady_clock::now() - start < limits.response) continue;
      break;
    }
    return fail(with_cause(kErrRead, os_error_text(err)));
  }
  if (reply.empty()) return fail(std::string(kErrNoReply));
  return trim(utf8_lossy(reply));
}

std::optional<std::string> send_with_retry(const config::ConnectorConfig& settings, std::string_view command,
                                           std::uint32_t& attempts, std::vector<std::string>& errors,
                                           const Pause& pause) {
  const Endpoint to{settings.host, settings.port};
  const Timeouts limits{to_millis(settings.connectTimeoutMs), to_millis(settings.responseTimeoutMs)};
  // A 64-bit counter: with maxAttempts at its 32-bit maximum a 32-bit one would wrap and never end.
  for (std::uint64_t n = 1; n <= settings.maxAttempts; ++n) {
    // attempts counts every try, whether it ends busy, failed or answered, and the caller shares
    // it across commands.
    ++attempts;
    auto reply = connector_exchange(to, command, limits);
    if (!reply) {
      errors.push_back(fmt::format("{}: {}", command, reply.error()));
    } else if (reply->find(kBusyMarker) != std::string::npos) {
      errors.emplace_back(kBusyNote);
    } else {
      return std::move(*reply);
    }
    // Linear back-off: the n-th failure waits n × backoffMs. backoffMs is capped at 2^31, so the
    // product fits in 64 bits. For example, backoffMs 500 gives 500, 1000 and 1500 ms, and
    // to_millis then caps the wait.
    const auto wait = to_millis(n * std::min<std::uint64_t>(settings.backoffMs, 1u << 31));
    pause(wait);
  }
  return std::nullopt;
}

// Totals come first because a missing totals reply fails the whole read and discards the errors
// gathered. A failed status, events or closure command only leaves its field empty.
Result<ConnectorReadings> read_connector(const config::ConnectorConfig& settings, const Pause& pause) {
  ConnectorReadings out;
  if (settings.readTotals) {
    out.totals = send_with_retry(settings, settings.commandTotals, out.attempts, out.errors, pause);
    if (!out.totals) return fail(std::string(kErrNoTotals));
  }
  if (settings.readStatus)
    out.status = send_with_retry(settings, settings.commandStatus, out.attempts, out.errors, pause);
  if (settings.readEvents)
    out.events = send_with_retry(settings, settings.commandEvents, out.attempts, out.errors, pause);
  if (settings.readClosure) {
    out.closure = send_with_retry(settings, settings.commandClosure, out.attempts, out.errors, pause);
  }
  return out;
}

std::optional<TotalsSnapshot> snapshot_from_totals(const config::ConnectorConfig& settings,
                                                   std::string_view reply, const Clock& clock) {
  const auto totals = parse::extract_totals(reply, settings.totalsTotalIndex, settings.totalsRecyclerIndex,
                                            settings.totalsStackerIndex);
  if (!totals) return std::nullopt;

  const Instant now = clock.now();
  const std::string hour_key = hour_key_text(now);
  const std::string total = std::to_string(totals->total);
  const std::string recycler = std::to_string(totals->recycler);
  const std::string stacker = std::to_string(totals->stacker);

  TotalsSnapshot out;
  // The identifier is built from the UTC hour key and the three figures, so it changes when any
  // figure changes or the hour turns.
  out.snapshot.externalId = parse::external_id({"connector", hour_key, total, recycler, stacker});
  out.snapshot.takenAt = instant_text(now);
  out.snapshot.businessDate = business_date_text(now);
  out.snapshot.recyclerCents = totals->recycler;
  out.snapshot.stackerCents = totals->stacker;
  out.snapshot.totalCents = totals->total;
  out.snapshot.raw = Json::object({{"response", std::string(reply)}});
  out.total = totals->total;
  out.recycler = totals->recycler;
  out.stacker = totals->stacker;
  return out;
}

namespace {

// Calls fn for every piece between single separator characters, empty ones included. For example,
// "a\r\nb" gives "a", "", "b", and "#x#" gives "", "x", "".
template <class Fn>
void for_each_piece(std::string_view text, std::string_view separators, Fn&& fn) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find_first_of(separators, start);
    if (at == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, at - start));
    start = at + 1;
  }
}

// Each piece picks its own field delimiter by the automatic rule of the log files: Connector
// lines may be ';'-separated with decimal commas, and splitting those at ',' loses the amount.
// `trimmed` is the piece without its surrounding white space; the piece itself is what is read.
std::optional<parse::EventPayload> parse_piece(std::string_view piece, std::string_view trimmed,
                                               parse::CivilDate today, const Clock& clock,
                                               const LocalZone& zone) {
  if (trimmed.size() < kMinLineBytes) return std::nullopt;
  const char delimiter = parse::detect_delimiter(piece, "auto");
  return parse::parse_text_line(piece, static_cast<unsigned char>(delimiter), today, parse::kSourceConnector,
                                clock, zone);
}

}  // namespace

std::vector<parse::EventPayload> events_from_reply(std::string_view reply, const Clock& clock,
                                                   const LocalZone& zone) {
  // Today's date is taken once, so every dateless line of one reply gets the same local date.
  const LocalDateTime local = zone.to_local(clock.now());
  const parse::CivilDate today{local.year, local.month, local.day};

  std::vector<parse::EventPayload> events;
  for_each_piece(reply, "\r\n", [&](std::string_view piece) {
    // A '#'-framed reply is a list of segments, not a line: read whole, its numbers would run
    // together into one amount. The segment pass below reads it.
    const std::string_view framed = trim_view(piece);
    if (framed.size() >= 2 && framed.front() == '#' && framed.back() == '#') return;
    auto event = parse_piece(piece, framed, today, clock, zone);
    if (event && parse::parse_datetime(event->occurredAt, zone)) events.push_back(std::move(*event));
  });
  // The segment pass runs only when the line pass kept nothing. A reply that mixes ordinary lines
  // with framed ones therefore keeps just the ordinary lines.
  if (events.empty() && reply.find('#') != std::string_view::npos) {
    for_each_piece(reply, "#", [&](std::string_view piece) {
      if (auto event = parse_piece(piece, trim_view(piece), today, clock, zone))
        events.push_back(std::move(*event));
    });
  }
  return events;
}

}  // namespace mirvek::connector
