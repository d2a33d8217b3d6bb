#include "parse/text_lines.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/instant_text.h"
#include "common/text.h"
#include "common/utf8.h"
#include "parse/amounts.h"
#include "parse/csv.h"
#include "parse/kinds.h"
#include "parse/kinds_index.h"
#include "parse/record_fill.h"
#include "parse/text_scan.h"

namespace mirvek::parse {

namespace {

using detail::business_date_for;
using detail::magnitude;
using detail::WallTime;

constexpr WallTime kTextLineDefault{0, 0, 0};

constexpr std::array<std::string_view, 3> kOperatorPrefixes{"op", "user", "utente"};

bool has_alphabetic(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return true;
      ++pos;
      continue;
    }
    const char32_t cp = decode_utf8_at(s, pos);
    if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) return true;
  }
  return false;
}

// True when the lower-cased field starts with `prefix` (lower-case ASCII).
bool starts_with_lowered(std::string_view field, std::string_view prefix) {
  // ASCII characters lower-case one for one, so an ASCII start decides on its own (very long
  // texts take the full mapping, as in lowers_like_ascii).
  if (field.size() > (std::size_t{1} << 20) || !detail::is_ascii_text(field.substr(0, prefix.size()))) {
    return to_lower(field).starts_with(prefix);
  }
  if (field.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(field[i]) != prefix[i]) return false;
  }
  return true;
}

// Where the field naming a movement is already known from a scan of the whole line: `known`,
// and `field` its place (none when no field names one).
struct MovementField {
  bool known = false;
  std::optional<std::size_t> field;
};

// `line` is the whole line and `line_has_date` whether a date was found in it: a field that is
// the whole line needs no second search.
std::optional<std::string> line_description(std::span<const std::string_view> fields, std::string_view line,
                                            bool line_has_date, const MovementField& movement) {
  if (movement.known) {
    if (movement.field) return std::string(fields[*movement.field]);
  } else {
    for (const std::string_view f : fields) {
      if (detail::names_movement(f)) return std::string(f);
    }
  }
  for (const std::string_view f : fields) {
    if (f.size() < 5 || !has_alphabetic(f)) continue;
    const bool has_date = f == line ? line_has_date : find_date_substring(f).has_value();
    if (!has_date) return std::string(f);
  }
  return std::nullopt;
}

// Position of the first '=' or ':' in `s` at or after `from`; npos when none.
std::size_t find_sign(std::string_view s, std::size_t from) {
  const std::size_t at = detail::find_byte(s, from, '=', ':');
  return at < s.size() ? at : std::string_view::npos;
}

std::optional<std::string> line_operator(std::span<const std::string_view> fields) {
  for (const std::string_view f : fields) {
    const std::size_t sign = find_sign(f, 0);
    if (sign == std::string_view::npos) continue;
    bool prefixed = false;
    for (std::string_view p : kOperatorPrefixes) prefixed = prefixed || starts_with_lowered(f, p);
    if (!prefixed) continue;
    const std::size_t end = find_sign(f, sign + 1);
    const std::string_view value =
        f.substr(sign + 1, end == std::string_view::npos ? std::string_view::npos : end - sign - 1);
    return std::string(detail::quick_trim(value));
  }
  return std::nullopt;
}

}  // namespace

bool parse_text_line_into(EventPayload& e, std::string_view line, char32_t delimiter, CivilDate default_date,
                          std::string_view source, const Clock& clock, const LocalZone& zone) {
  const std::string_view t = detail::quick_trim(line);
  if (t.size() <= 5) return false;

  const std::optional<FoundDate> date_text = find_datetime(t, zone);
  std::optional<Instant> at;
  if (date_text) at = date_text->at;
  if (!at) {
    at = default_instant(default_date, kTextLineDefault.hour, kTextLineDefault.minute,
                         kTextLineDefault.second, clock, zone);
  }

  thread_local std::vector<std::string_view> views;
  thread_local std::string storage;
  split_csv_views(t, delimiter, views, storage);
  const std::span<const std::string_view> fields(views);
  // Fields of a line without quotes are plain pieces of it, cut at a delimiter that is no
  // letter: a word lies inside one field, so one scan of the line finds the kind and the field
  // naming a movement together.
  std::string_view kind;
  MovementField movement;
  const bool letter_delimiter = delimiter < 0x80 && ((delimiter | 0x20) >= 'a' && (delimiter | 0x20) <= 'z');
  if (delimiter < 0x80 && !letter_delimiter && t.find('"') == std::string_view::npos &&
      detail::lowers_like_ascii(t)) {
    const detail::KindAndMovement scan = detail::classify_kind_and_movement(t);
    kind = scan.kind;
    movement.known = true;
    if (scan.first_movement != detail::WordIndex::kNone) {
      const std::string_view before = t.substr(0, scan.first_movement);
      movement.field =
          static_cast<std::size_t>(std::count(before.begin(), before.end(), static_cast<char>(delimiter)));
    }
  } else {
    kind = classify_kind(t);
  }
  std::int64_t amount = 0;
  for_each_field_amount(fields, [&](std::int64_t v) {
    if (v != 0) amount = v;
  });
  if (kind == kKindOther && amount == 0) return false;

  const std::int64_t m = magnitude(amount);
  e.kind = std::string(kind);
  e.amountCents = amount;
  e.depositCents = kind == kKindDeposit ? m : 0;
  e.dispenseCents = kind == kKindStacker || kind == kKindDispenseCash || kind == kKindDispenseChange ? m : 0;
  e.description = line_description(fields, t, date_text.has_value(), movement);
  e.operator_ = line_operator(fields);
  e.occurredAt = instant_text(*at);
  e.businessDate = business_date_for(e.occurredAt, *at);
  const std::string amount_text = std::to_string(amount);
  e.externalId = external_id({source, e.occurredAt, e.kind, amount_text, t});
  e.raw = std::string(t);
  return true;
}

std::optional<EventPayload> parse_text_line(std::string_view line, char32_t delimiter, CivilDate default_date,
                                            std::string_view source, const Clock& clock,
                                            const LocalZone& zone) {
  // Built inside the returned optional, so the record is never moved on the way out.
  std::optional<EventPayload> out(std::in_place);
  if (!parse_text_line_into(*out, line, delimiter, default_date, source, clock, zone)) out.reset();
  return out;
}

}  // namespace mirvek::parse
