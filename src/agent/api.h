#pragma once
// The server API client: ingest (a batch of records) and verify (which device a token belongs to).
// Every call is one HTTP/1.1 POST on its own handle; nothing is kept between calls.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.h"
#include "common/result.h"
#include "parse/payload.h"
#include "queue/queue_line.h"

namespace mirvek::agent {

inline constexpr std::string_view kIngestPath = "/agent/cashlogy/ingest";
inline constexpr std::string_view kVerifyPath = "/agent/cashlogy/verify";

inline constexpr std::string_view kErrNetwork = "Rete: {}";
inline constexpr std::string_view kErrHttp = "HTTP {}";
inline constexpr std::string_view kErrHttpMessage = "HTTP {}: {}";
inline constexpr std::string_view kErrBadAnswer = "Risposta non valida: {}";
inline constexpr std::string_view kReadJsonPrefix = "Failed to read JSON: ";

// An error body is read up to this size; a longer one counts as empty.
inline constexpr std::size_t kErrorBodyCap = 10 * 1024 * 1024;
// A success body longer than this is refused rather than held in memory.
inline constexpr std::size_t kSuccessBodyCap = 16 * 1024 * 1024;
// Characters of a non-JSON error body kept in the error text.
inline constexpr std::size_t kErrorMessageChars = 200;

struct IngestRequest {
  std::optional<std::string> deviceId;  // always null
  std::string source;                   // "logs" or "connector"
  std::string agentVersion;
  std::vector<parse::SnapshotPayload> snapshots;
  std::vector<parse::EventPayload> events;
};

struct IngestResult {
  std::uint64_t snapshots = 0;
  std::uint64_t events = 0;
  std::uint64_t duplicates = 0;
  bool operator==(const IngestResult&) const = default;
};

struct VerifyInfo {
  std::string deviceId;
  std::string deviceName;
  std::string companyId;
  std::string companyName;
  std::string storeId;
  std::string storeName;
  std::string source;
  bool operator==(const VerifyInfo&) const = default;
};

}  // namespace mirvek::agent

namespace mirvek {

template <>
struct RecordDescription<agent::IngestResult> {
  using T = agent::IngestResult;
  static constexpr std::string_view name = "IngestResult";
  static constexpr std::tuple fields{field("snapshots", &T::snapshots), field("events", &T::events),
                                     field("duplicates", &T::duplicates)};
};

template <>
struct RecordDescription<agent::VerifyInfo> {
  using T = agent::VerifyInfo;
  static constexpr std::string_view name = "VerifyInfo";
  static constexpr std::tuple fields{field("deviceId", &T::deviceId),   field("deviceName", &T::deviceName),
                                     field("companyId", &T::companyId), field("companyName", &T::companyName),
                                     field("storeId", &T::storeId),     field("storeName", &T::storeName),
                                     field("source", &T::source)};
};

}  // namespace mirvek

namespace mirvek::agent {

// Compact JSON text in declaration order.
std::string serialize_ingest_request(const IngestRequest& request);
// The same body around two lists already written (records in compact text, comma-separated).
std::string ingest_body(const std::optional<std::string>& deviceId, std::string_view source,
                        std::string_view agent_version, std::string_view snapshots, std::string_view events);
std::string serialize_verify_info_compact(const VerifyInfo& info);
// The ingest request body (the form serialize_ingest_request writes) made from stored lines: each
// record goes in as the request's own decoder would take it; a record that does not decode (another
// kind, a payload that is not that record) is left out. `sent` gets the ids of the records taken in,
// in batch order.
std::string ingest_body_from_lines(std::string_view source, std::string_view agent_version,
                                   std::span<const QueueLine> batch, std::vector<std::string>& sent);

// The answers, from a body: an object with the keys of the record (others ignored, a key twice
// refused) or an array of the values in order. The error reads "Failed to read JSON: ...".
Result<IngestResult> ingest_result_from_text(std::string_view body);
Result<VerifyInfo> verify_info_from_text(std::string_view body);

// The base trimmed of white space and of every trailing '/', followed by `path`.
std::string endpoint_url(std::string_view base, std::string_view path);

// How requests are made. Tests shorten the time-outs and name the test server's certificate.
struct ApiOptions {
  std::chrono::milliseconds ingest_timeout{30000};
  std::chrono::milliseconds verify_timeout{20000};
  std::string ca_file;  // empty: the system's trusted roots
};
Result<VerifyInfo> verify_device(std::string_view api_url, std::string_view token, const ApiOptions& options);
// The ingest exchange, its body written in the form of serialize_ingest_request. When it fails
// with an HTTP status of 400 or more, `http_status` (if given) gets that status, else 0.
Result<IngestResult> send_ingest_body(std::string_view api_url, std::string_view token,
                                      const std::string& body, const ApiOptions& options,
                                      long* http_status = nullptr);

// The HTTP status of a body the server (or a proxy before it) refuses as too large.
inline constexpr long kHttpPayloadTooLarge = 413;

// A failed exchange: either a transport failure (its description) or an HTTP status with its body
// (none when the body could not be read or was longer than kErrorBodyCap).
struct HttpFailure {
  std::optional<std::string> transport;
  long status = 0;
  std::optional<std::string> body;
};
std::string http_error_text(const HttpFailure& failure);

}  // namespace mirvek::agent
