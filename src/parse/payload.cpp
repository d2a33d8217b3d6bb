/*
 * Builds external ids as SHA-256 digests of joined parts, and converts payload records to and from
 * JSON. RawValue keeps a text as a plain string and any other value as JSON, which both its JSON
 * output and its comparison with JSON rely on. The serializers and decoders hand each payload to
 * the shared record code, which works from the field lists in the header; decoding also applies
 * kPayloadRules.
 */
#include "parse/payload.h"

// The low-level digest calls are deprecated in OpenSSL 3 but kept, and much cheaper here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "common/record_decode.h"
#include "common/sha256.h"

namespace mirvek::parse {

namespace {

// Ending every part with this byte keeps ("ab", "c") apart from ("a", "bc"), as long as no part
// contains the byte itself.
constexpr char kPartEnd = '\x1f';

// SHA-256 over the parts, each followed by the end mark. The plain SHA256_* calls cost about
// half of the EVP route for inputs this short, and one update over the joined parts is cheaper
// than two per part.
template <class Parts>
IdText digest_parts(const Parts& parts) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  std::size_t total = 0;
  // One extra byte per end mark: parts "ab" and "c" give 3 + 2 = 5 bytes.
  for (std::string_view part : parts) total += part.size() + 1;
  char joined[512];
  // Both branches feed the digest the same byte stream, so the id does not depend on which one
  // runs.
  if (total <= sizeof joined) {
    char* p = joined;
    for (std::string_view part : parts) {
      // An empty part's data may be null, and memcpy with a null pointer is undefined even for
      // zero bytes.
      if (!part.empty()) std::memcpy(p, part.data(), part.size());
      p += part.size();
      *p++ = kPartEnd;
    }
    SHA256_Update(&ctx, joined, total);
  } else {
    for (std::string_view part : parts) {
      SHA256_Update(&ctx, part.data(), part.size());
      SHA256_Update(&ctx, &kPartEnd, 1);
    }
  }
  static_assert(SHA256_DIGEST_LENGTH == 32);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &ctx);
  IdText out;
  // The 32 digest bytes become 64 lowercase hex characters.
  hex_lower_32(digest, out.fill_inline(2 * sizeof digest));
  return out;
}

}  // namespace

// A JSON string is stored as a plain string, so the defaulted equality matches it with a RawValue
// built from the same text.
RawValue::RawValue(Json value) {
  if (value.is_string()) {
    value_ = std::move(value.get_ref<std::string&>());
  } else {
    value_ = std::move(value);
  }
}

Json RawValue::to_json() const {
  if (const std::string* t = text()) return Json(*t);
  return std::get<Json>(value_);
}

void RawValue::append_compact(std::string& out) const {
  if (const std::string* t = text()) {
    append_json_string(out, *t);
  } else {
    out += dump_compact(std::get<Json>(value_));
  }
}

bool operator==(const RawValue& a, const Json& b) {
  // A text equals only a JSON string, never a number or other value.
  if (const std::string* t = a.text()) return b.is_string() && b.get_ref<const std::string&>() == *t;
  return std::get<Json>(a.value_) == b;
}

std::ostream& operator<<(std::ostream& out, const RawValue& r) {
  std::string text;
  r.append_compact(text);
  return out << text;
}

IdText external_id(std::span<const std::string_view> parts) { return digest_parts(parts); }
IdText external_id(std::initializer_list<std::string_view> parts) { return digest_parts(parts); }

Json serialize_event_payload_value(const EventPayload& p) { return record_value(p); }
Json serialize_snapshot_payload_value(const SnapshotPayload& p) { return record_value(p); }

void serialize_event_payload_compact(const EventPayload& p, std::string& out) {
  append_record_compact(out, p);
}
void serialize_snapshot_payload_compact(const SnapshotPayload& p, std::string& out) {
  append_record_compact(out, p);
}

template <class P>
Result<P> payload_from_value(const Json& v) {
  P p;
  // Any decode error's text becomes the failure; otherwise the filled payload is returned.
  if (auto e = decode_record(JsonView(v), p, kPayloadRules)) return fail(std::move(e->text));
  return p;
}

Result<EventPayload> event_payload_from_value(const Json& v) { return payload_from_value<EventPayload>(v); }
Result<SnapshotPayload> snapshot_payload_from_value(const Json& v) {
  return payload_from_value<SnapshotPayload>(v);
}

}  // namespace mirvek::parse
