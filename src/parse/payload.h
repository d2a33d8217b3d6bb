#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/inline_text.h"
#include "common/instant_text.h"
#include "common/json.h"
#include "common/record.h"
#include "common/result.h"

namespace mirvek::parse {

// An external id: always 64 hex digits.
using IdText = InlineText<64>;

// What a record was made from: a log line, a reply or any other JSON value. A text is held as a
// plain string, which costs one allocation where a JSON string costs two; a JSON string given
// in is held the same way, so equal values always compare equal.
class RawValue {
 public:
  RawValue() = default;  // null
  RawValue(std::nullptr_t) {}
  RawValue(std::string text) : value_(std::move(text)) {}
  RawValue(std::string_view text) : value_(std::string(text)) {}
  RawValue(const char* text) : value_(std::string(text)) {}
  RawValue(Json value);

  // The text, or nullptr for any other value.
  const std::string* text() const { return std::get_if<std::string>(&value_); }
  Json to_json() const;
  void append_compact(std::string& out) const;

  friend bool operator==(const RawValue& a, const RawValue& b) = default;
  friend bool operator==(const RawValue& a, const Json& b);
  friend void to_json(Json& j, const RawValue& r) { j = r.to_json(); }
  friend std::ostream& operator<<(std::ostream& out, const RawValue& r);

 private:
  std::variant<Json, std::string> value_;
};

// One cash movement as the server receives it. Members keep their JSON names.
struct EventPayload {
  IdText externalId;         // 64 lowercase hex characters (external_id)
  InstantText occurredAt;    // instant text, always UTC "+00:00"
  std::string businessDate;  // UTC calendar date, "%Y-%m-%d"
  std::string kind;          // one of the six movement kinds
  std::int64_t depositCents = 0;
  std::int64_t dispenseCents = 0;
  std::int64_t amountCents = 0;
  std::optional<std::string> status;
  std::optional<std::string> operator_;  // JSON key "operator"
  std::optional<std::string> description;
  RawValue raw;  // the source text or reply the record was made from

  bool operator==(const EventPayload&) const = default;
};

// The machine's cash totals at one moment.
struct SnapshotPayload {
  IdText externalId;
  InstantText takenAt;
  std::string businessDate;
  std::int64_t recyclerCents = 0;
  std::int64_t stackerCents = 0;
  std::int64_t totalCents = 0;
  RawValue raw;

  bool operator==(const SnapshotPayload&) const = default;
};

}  // namespace mirvek::parse

namespace mirvek {

template <>
inline constexpr bool kHoldsAnyJson<parse::RawValue> = true;

template <>
struct RecordDescription<parse::EventPayload> {
  using P = parse::EventPayload;
  static constexpr std::string_view name = "EventPayload";
  static constexpr std::tuple fields{
      field("externalId", &P::externalId),
      field("occurredAt", &P::occurredAt),
      field("businessDate", &P::businessDate),
      field("kind", &P::kind),
      field("depositCents", &P::depositCents),
      field("dispenseCents", &P::dispenseCents),
      field("amountCents", &P::amountCents),
      field("status", &P::status),
      field("operator", &P::operator_),
      field("description", &P::description),
      field("raw", &P::raw),
  };
};

template <>
struct RecordDescription<parse::SnapshotPayload> {
  using P = parse::SnapshotPayload;
  static constexpr std::string_view name = "SnapshotPayload";
  static constexpr std::tuple fields{
      field("externalId", &P::externalId),
      field("takenAt", &P::takenAt),
      field("businessDate", &P::businessDate),
      field("recyclerCents", &P::recyclerCents),
      field("stackerCents", &P::stackerCents),
      field("totalCents", &P::totalCents),
      field("raw", &P::raw),
  };
};

}  // namespace mirvek

namespace mirvek::parse {

// SHA-256 over the parts, each part followed by the byte 0x1F, as 64 lowercase hex digits.
// Parts are fed unescaped into one running digest.
IdText external_id(std::span<const std::string_view> parts);
IdText external_id(std::initializer_list<std::string_view> parts);

// JSON values (objects keyed in ascending byte order). Never fail.
Json serialize_event_payload_value(const EventPayload& p);
Json serialize_snapshot_payload_value(const SnapshotPayload& p);

// Appends compact JSON text with the members in declaration order. Never fail.
void serialize_event_payload_compact(const EventPayload& p, std::string& out);
void serialize_snapshot_payload_compact(const SnapshotPayload& p, std::string& out);

// Strict decoders: an object (unknown keys skipped, duplicates, missing required fields and wrong
// types refused) or an array of exactly the fields in declaration order.
Result<EventPayload> event_payload_from_value(const Json& v);
Result<SnapshotPayload> snapshot_payload_from_value(const Json& v);

}  // namespace mirvek::parse
