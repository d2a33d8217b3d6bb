#include "parse/payload.h"

// The low-level digest calls are deprecated in OpenSSL 3 but kept, and much cheaper here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>
#include <vector>

namespace mirvek::parse {

namespace {

constexpr char kPartEnd = '\x1f';

// 32 bytes as 64 lowercase hex digits.
void hex_lower_32(const unsigned char* in, char* out) {
#if defined(__SSE2__)
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero_char = _mm_set1_epi8('0');
  const __m128i letter_gap = _mm_set1_epi8('a' - '0' - 10);
  auto to_hex = [&](__m128i nibbles) {
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), letter_gap);
    return _mm_add_epi8(_mm_add_epi8(nibbles, zero_char), letters);
  };
  for (int half = 0; half < 2; ++half) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * half));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble);
    const __m128i low = _mm_and_si128(bytes, low_nibble);
    // High digit first: interleave the high and low nibbles of each byte.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * half), to_hex(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * half + 16), to_hex(_mm_unpackhi_epi8(high, low)));
  }
#else
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHex[in[i] >> 4];
    out[2 * i + 1] = kHex[in[i] & 0xF];
  }
#endif
}

// SHA-256 over the parts, each followed by the end mark. The plain SHA256_* calls cost about
// half of the EVP route for inputs this short, and one update over the joined parts is cheaper
// than two per part.
template <class Parts>
IdText digest_parts(const Parts& parts) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  std::size_t total = 0;
  for (std::string_view part : parts) total += part.size() + 1;
  char joined[512];
  if (total <= sizeof joined) {
    char* p = joined;
    for (std::string_view part : parts) {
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
  hex_lower_32(digest, out.fill_inline(2 * sizeof digest));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Decoding

enum class FieldType { Text, Int, OptionalText, Any };

struct FieldSpec {
  std::string_view name;
  FieldType type;
};

constexpr std::array<FieldSpec, 11> kEventFields{{
    {"externalId", FieldType::Text},
    {"occurredAt", FieldType::Text},
    {"businessDate", FieldType::Text},
    {"kind", FieldType::Text},
    {"depositCents", FieldType::Int},
    {"dispenseCents", FieldType::Int},
    {"amountCents", FieldType::Int},
    {"status", FieldType::OptionalText},
    {"operator", FieldType::OptionalText},
    {"description", FieldType::OptionalText},
    {"raw", FieldType::Any},
}};

constexpr std::array<FieldSpec, 7> kSnapshotFields{{
    {"externalId", FieldType::Text},
    {"takenAt", FieldType::Text},
    {"businessDate", FieldType::Text},
    {"recyclerCents", FieldType::Int},
    {"stackerCents", FieldType::Int},
    {"totalCents", FieldType::Int},
    {"raw", FieldType::Any},
}};

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      return fmt::format("string {}", dump_compact(v));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

bool fits_int64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return true;
  return v.is_number_unsigned() &&
         v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

Result<void> check_type(const FieldSpec& spec, const Json& v) {
  switch (spec.type) {
    case FieldType::Text:
      if (v.is_string()) return {};
      return fail(fmt::format("invalid type: {}, expected a string (field `{}`)", describe(v), spec.name));
    case FieldType::Int:
      if (fits_int64(v)) return {};
      if (v.is_number_integer())
        return fail(fmt::format("invalid value: {}, expected i64 (field `{}`)", describe(v), spec.name));
      return fail(fmt::format("invalid type: {}, expected i64 (field `{}`)", describe(v), spec.name));
    case FieldType::OptionalText:
      if (v.is_null() || v.is_string()) return {};
      return fail(
          fmt::format("invalid type: {}, expected a string or null (field `{}`)", describe(v), spec.name));
    case FieldType::Any:
      return {};
  }
  return {};
}

// Matches the members (or elements) of `v` to the fields; each slot points into `v`.
template <std::size_t N>
Result<std::array<const Json*, N>> collect_fields(const Json& v, const std::array<FieldSpec, N>& specs,
                                                  std::string_view struct_name) {
  std::array<const Json*, N> slots{};
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      std::size_t k = 0;
      while (k < N && specs[k].name != key) ++k;
      if (k == N) continue;
      if (slots[k] != nullptr) return fail(fmt::format("duplicate field `{}`", key));
      if (auto ok = check_type(specs[k], it.value()); !ok) return fail(ok.error());
      slots[k] = &it.value();
    }
    for (std::size_t k = 0; k < N; ++k) {
      if (slots[k] == nullptr && specs[k].type != FieldType::OptionalText)
        return fail(fmt::format("missing field `{}`", specs[k].name));
    }
    return slots;
  }
  if (v.is_array()) {
    if (v.size() < N)
      return fail(
          fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), struct_name, N));
    if (v.size() > N)
      return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    for (std::size_t k = 0; k < N; ++k) {
      if (auto ok = check_type(specs[k], v[k]); !ok) return fail(ok.error());
      slots[k] = &v[k];
    }
    return slots;
  }
  return fail(fmt::format("invalid type: {}, expected struct {}", describe(v), struct_name));
}

std::string text_of(const Json* v) { return v->get<std::string>(); }
std::int64_t int_of(const Json* v) {
  return v->is_number_unsigned() ? static_cast<std::int64_t>(v->get<std::uint64_t>())
                                 : v->get<std::int64_t>();
}
std::optional<std::string> optional_text_of(const Json* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return v->get<std::string>();
}

// ---------------------------------------------------------------------------------------------
// Compact text

void append_string(std::string& out, std::string_view s) { out += dump_compact(Json(std::string(s))); }

void append_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_string(out, *s);
  } else {
    out += "null";
  }
}

void append_int(std::string& out, std::int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

}  // namespace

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
    append_string(out, *t);
  } else {
    out += dump_compact(std::get<Json>(value_));
  }
}

bool operator==(const RawValue& a, const Json& b) {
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

Json serialize_event_payload_value(const EventPayload& p) {
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json v = Json::object();
  v["externalId"] = p.externalId;
  v["occurredAt"] = p.occurredAt;
  v["businessDate"] = p.businessDate;
  v["kind"] = p.kind;
  v["depositCents"] = p.depositCents;
  v["dispenseCents"] = p.dispenseCents;
  v["amountCents"] = p.amountCents;
  v["status"] = opt(p.status);
  v["operator"] = opt(p.operator_);
  v["description"] = opt(p.description);
  v["raw"] = p.raw;
  return v;
}

Json serialize_snapshot_payload_value(const SnapshotPayload& p) {
  Json v = Json::object();
  v["externalId"] = p.externalId;
  v["takenAt"] = p.takenAt;
  v["businessDate"] = p.businessDate;
  v["recyclerCents"] = p.recyclerCents;
  v["stackerCents"] = p.stackerCents;
  v["totalCents"] = p.totalCents;
  v["raw"] = p.raw;
  return v;
}

void serialize_event_payload_compact(const EventPayload& p, std::string& out) {
  out += "{\"externalId\":";
  append_string(out, p.externalId);
  out += ",\"occurredAt\":";
  append_string(out, p.occurredAt);
  out += ",\"businessDate\":";
  append_string(out, p.businessDate);
  out += ",\"kind\":";
  append_string(out, p.kind);
  out += ",\"depositCents\":";
  append_int(out, p.depositCents);
  out += ",\"dispenseCents\":";
  append_int(out, p.dispenseCents);
  out += ",\"amountCents\":";
  append_int(out, p.amountCents);
  out += ",\"status\":";
  append_optional(out, p.status);
  out += ",\"operator\":";
  append_optional(out, p.operator_);
  out += ",\"description\":";
  append_optional(out, p.description);
  out += ",\"raw\":";
  p.raw.append_compact(out);
  out += '}';
}

void serialize_snapshot_payload_compact(const SnapshotPayload& p, std::string& out) {
  out += "{\"externalId\":";
  append_string(out, p.externalId);
  out += ",\"takenAt\":";
  append_string(out, p.takenAt);
  out += ",\"businessDate\":";
  append_string(out, p.businessDate);
  out += ",\"recyclerCents\":";
  append_int(out, p.recyclerCents);
  out += ",\"stackerCents\":";
  append_int(out, p.stackerCents);
  out += ",\"totalCents\":";
  append_int(out, p.totalCents);
  out += ",\"raw\":";
  p.raw.append_compact(out);
  out += '}';
}

Result<EventPayload> event_payload_from_value(const Json& v) {
  auto slots = collect_fields(v, kEventFields, "EventPayload");
  if (!slots) return fail(slots.error());
  const auto& s = *slots;
  EventPayload p;
  p.externalId = text_of(s[0]);
  p.occurredAt = text_of(s[1]);
  p.businessDate = text_of(s[2]);
  p.kind = text_of(s[3]);
  p.depositCents = int_of(s[4]);
  p.dispenseCents = int_of(s[5]);
  p.amountCents = int_of(s[6]);
  p.status = optional_text_of(s[7]);
  p.operator_ = optional_text_of(s[8]);
  p.description = optional_text_of(s[9]);
  p.raw = *s[10];
  return p;
}

Result<SnapshotPayload> snapshot_payload_from_value(const Json& v) {
  auto slots = collect_fields(v, kSnapshotFields, "SnapshotPayload");
  if (!slots) return fail(slots.error());
  const auto& s = *slots;
  SnapshotPayload p;
  p.externalId = text_of(s[0]);
  p.takenAt = text_of(s[1]);
  p.businessDate = text_of(s[2]);
  p.recyclerCents = int_of(s[3]);
  p.stackerCents = int_of(s[4]);
  p.totalCents = int_of(s[5]);
  p.raw = *s[6];
  return p;
}

}  // namespace mirvek::parse
