#include "parse/rows.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>

#include "common/json.h"
#include "common/simd.h"
#include "common/text.h"
#include "common/utf8.h"
#include "parse/kinds_index.h"
#include "parse/text_scan.h"

namespace mirvek::parse {

namespace {

// Default wall-clock times for records without a usable date of their own.
struct WallTime {
  unsigned hour, minute, second;
};
constexpr WallTime kEventRowDefault{12, 0, 0};
constexpr WallTime kSnapshotRowDefault{23, 59, 0};
constexpr WallTime kTextLineDefault{0, 0, 0};

constexpr std::array<std::string_view, 3> kOperatorPrefixes{"op", "user", "utente"};

// The commas of `line` that can separate fields: one with an ASCII digit on each side is the
// decimal comma of an amount such as 707,21, and splitting there would cut the amount in two.
std::size_t separating_commas(std::string_view line) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t n = 0;
  for (std::size_t at = line.find(','); at != std::string_view::npos; at = line.find(',', at + 1)) {
    const bool decimal = at > 0 && at + 1 < line.size() && digit(line[at - 1]) && digit(line[at + 1]);
    if (!decimal) ++n;
  }
  return n;
}

std::vector<std::string> lowered_headers(std::span<const std::string> headers) {
  std::vector<std::string> out;
  out.reserve(headers.size());
  for (const auto& h : headers) out.push_back(to_lower(h));
  return out;
}

std::optional<std::size_t> find_lowered(std::span<const std::string> lowered, AliasTable aliases) {
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    for (const Alias& alias : aliases) {
      const bool hit = alias.whole ? trim_view(lowered[i]) == alias.text
                                   : lowered[i].find(alias.text) != std::string::npos;
      if (hit) return i;
    }
  }
  return std::nullopt;
}

// Views of the fields, for the callers that hold them as strings.
std::vector<std::string_view> field_views(std::span<const std::string> fields) {
  return {fields.begin(), fields.end()};
}

// The field of a column, when the column was found and the row reaches it.
const std::string_view* usable(std::span<const std::string_view> fields, std::optional<std::size_t> column) {
  if (!column || *column >= fields.size()) return nullptr;
  return &fields[*column];
}

std::int64_t amount_of(const std::string_view* field) {
  if (field == nullptr) return 0;
  return parse_amount_cents(*field).value_or(0);
}

std::int64_t magnitude(std::int64_t v) {
  // |INT64_MIN| does not exist; amounts saturate at +-INT64_MAX, so this only guards odd callers.
  if (v == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
  return v < 0 ? -v : v;
}

// Sets `out` to the trimmed field, or to none when the field is missing or blank.
void set_trimmed(std::optional<std::string>& out, const std::string_view* field) {
  const std::string_view t = field == nullptr ? std::string_view() : detail::quick_trim(*field);
  if (t.empty()) {
    out.reset();
  } else {
    out.emplace(t);
  }
}

// The business date of `at` given its instant text: the text's first ten characters whenever the
// year has four digits, as both are written from the same calendar fields.
std::string business_date_for(std::string_view instant, Instant at) {
  if (instant.size() >= 10 && instant[0] >= '0' && instant[0] <= '9' && instant[4] == '-' &&
      instant[7] == '-') {
    return std::string(instant.substr(0, 10));
  }
  return business_date_text(at);
}

Instant row_instant(const std::string_view* date_field, CivilDate default_date, WallTime fallback,
                    const Clock& clock, const LocalZone& zone) {
  if (date_field != nullptr) {
    if (auto at = parse_datetime(*date_field, zone)) return *at;
  }
  return default_instant(default_date, fallback.hour, fallback.minute, fallback.second, clock, zone);
}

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

// Position of the first byte equal to `a` or `b` at or after `from`; line.size() when none.
std::size_t find_byte(std::string_view line, std::size_t from, char a, char b) {
  std::size_t i = from;
  for (; i + simd::kBlockBytes <= line.size(); i += simd::kBlockBytes) {
    const simd::Block chunk = simd::load(line.data() + i);
    if (const simd::Mask mask = simd::equal(chunk, a) | simd::equal(chunk, b); mask != 0) {
      return i + simd::first_of(mask);
    }
  }
  for (; i < line.size(); ++i) {
    if (line[i] == a || line[i] == b) return i;
  }
  return line.size();
}

// Position of the first '=' or ':' in `s` at or after `from`; npos when none.
std::size_t find_sign(std::string_view s, std::size_t from) {
  const std::size_t at = find_byte(s, from, '=', ':');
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

// The kind the raw text names, leaving out the member names of the row's own snapshot columns:
// the text of a JSON object such as {"recycler":95000,"stacker":30000} is a totals reading, and
// its member "stacker" names no movement. Any other member, or a value, still may.
std::string_view raw_kind(std::string_view raw, const RowColumns& cols) {
  const std::string_view kind = classify_kind(raw);
  if (kind == kKindOther || cols.snapshot_members.empty()) return kind;
  std::string rest;
  for (const std::string& name : cols.snapshot_members) {
    for (std::size_t at = raw.find(name); at != std::string_view::npos; at = raw.find(name, at + 1)) {
      // Only a member name, followed by its ':', is left out; the same text as a value stays.
      const std::size_t after = raw.find_first_not_of(" \t\r\n", at + name.size());
      if (after == std::string_view::npos || raw[after] != ':') continue;
      if (rest.empty()) rest.assign(raw);
      rest.replace(at, name.size(), name.size(), ' ');
    }
  }
  return rest.empty() ? kind : classify_kind(rest);
}

}  // namespace

char detect_delimiter(std::string_view text, std::string_view setting) {
  if (setting == ",") return ',';
  if (setting == ";") return ';';
  if (setting == "|") return '|';
  if (setting == "\\t" || setting == "tab") return '\t';
  std::string_view first = text.substr(0, text.find('\n'));
  if (first.ends_with('\r') && first.size() < text.size()) first.remove_suffix(1);
  static constexpr char kCandidates[] = {';', ',', '\t', '|'};
  char best = ';';
  std::size_t best_count = 0;
  for (char c : kCandidates) {
    const auto n = c == ',' ? separating_commas(first)
                            : static_cast<std::size_t>(std::count(first.begin(), first.end(), c));
    // ">=" lets a tie go to the later candidate.
    if (n > 0 && n >= best_count) {
      best = c;
      best_count = n;
    }
  }
  return best;
}

std::size_t split_csv_views(std::string_view line, char32_t delimiter, std::vector<std::string_view>& views,
                            std::string& storage) {
  views.clear();
  storage.clear();
  // Quoted pieces never add up to more than the line, so the storage never moves under the
  // views taken into it.
  storage.reserve(line.size());
  bool in_quotes = false;
  std::size_t field_start = 0;  // where the current field's text begins in `storage`
  auto end_field = [&] {
    views.push_back(detail::quick_trim(std::string_view(storage).substr(field_start)));
    field_start = storage.size();
  };
  if (delimiter < 0x80) {
    // Quote and delimiter are single bytes that never occur inside a multi-byte sequence.
    const char delim = static_cast<char>(delimiter);
    bool pieced = false;  // the field has quotes: its pieces are joined in `storage`
    for (std::size_t pos = 0;;) {
      const std::size_t stop = in_quotes ? find_byte(line, pos, '"', '"') : find_byte(line, pos, '"', delim);
      const std::string_view piece = line.substr(pos, stop - pos);
      if (stop < line.size() && line[stop] == '"') {
        storage.append(piece);
        pieced = true;
        in_quotes = !in_quotes;
      } else if (!pieced) {
        views.push_back(detail::quick_trim(piece));
      } else {
        storage.append(piece);
        end_field();
        pieced = false;
      }
      if (stop >= line.size()) break;
      pos = stop + 1;
    }
    return views.size();
  }
  for (std::size_t pos = 0; pos < line.size();) {
    const std::size_t start = pos;
    const char32_t cp = decode_utf8_at(line, pos);
    const bool valid = !(cp == 0xFFFD && pos - start == 1);
    if (cp == U'"') {
      in_quotes = !in_quotes;
    } else if (valid && cp == delimiter && !in_quotes) {
      end_field();
    } else {
      storage.append(line.substr(start, pos - start));
    }
  }
  end_field();
  return views.size();
}

std::vector<std::string> split_csv_line(std::string_view line, char32_t delimiter) {
  std::vector<std::string_view> views;
  std::string storage;
  split_csv_views(line, delimiter, views, storage);
  return {views.begin(), views.end()};
}

RowColumns find_row_columns(std::span<const std::string> headers) {
  const std::vector<std::string> lowered = lowered_headers(headers);
  RowColumns c;
  c.kind = find_lowered(lowered, kKindAliases);
  c.date = find_lowered(lowered, kEventDateAliases);
  c.amount = find_lowered(lowered, kAmountAliases);
  c.deposit = find_lowered(lowered, kDepositAliases);
  c.dispense = find_lowered(lowered, kDispenseAliases);
  c.status = find_lowered(lowered, kStatusAliases);
  c.operator_ = find_lowered(lowered, kOperatorAliases);
  c.snapshot_total = find_lowered(lowered, kSnapshotTotalAliases);
  c.snapshot_recycler = find_lowered(lowered, kRecyclerAliases);
  c.snapshot_stacker = find_lowered(lowered, kStackerAliases);
  c.snapshot_date = find_lowered(lowered, kSnapshotDateAliases);
  for (const RowColumns::Column& col : {c.snapshot_total, c.snapshot_recycler, c.snapshot_stacker}) {
    if (col) c.snapshot_members.push_back(dump_compact(Json(headers[*col])));
  }
  return c;
}

std::optional<std::size_t> find_column(std::span<const std::string> headers, AliasTable aliases) {
  return find_lowered(lowered_headers(headers), aliases);
}

std::vector<std::size_t> amount_columns(const RowColumns& c) {
  std::vector<std::size_t> out;
  for (const RowColumns::Column& col :
       {c.amount, c.deposit, c.dispense, c.snapshot_total, c.snapshot_recycler, c.snapshot_stacker}) {
    if (col) out.push_back(*col);
  }
  return out;
}

std::string file_name_text(const std::filesystem::path& path) {
  std::string_view s = path.native();
  std::string_view last;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t slash = s.find('/', i);
    if (slash == std::string_view::npos) slash = s.size();
    const std::string_view part = s.substr(i, slash - i);
    if (!part.empty() && part != ".") last = part;
    i = slash + 1;
  }
  if (last.empty() || last == "..") return {};
  return utf8_lossy(last);
}

bool parse_event_row_into(EventPayload& e, const RowColumns& cols, std::span<const std::string_view> fields,
                          std::string_view name, std::size_t line_number, std::string_view raw,
                          CivilDate default_date, const Clock& clock, const LocalZone& zone) {
  const std::string_view* kind_field = usable(fields, cols.kind);
  const std::string_view kind_text =
      kind_field != nullptr ? std::string_view(*kind_field) : std::string_view();
  std::string_view kind = classify_kind(kind_text);
  if (kind == kKindOther) kind = raw_kind(raw, cols);
  if (kind == kKindOther) return false;

  const std::int64_t a = amount_of(usable(fields, cols.amount));
  const std::int64_t d = amount_of(usable(fields, cols.deposit));
  const std::int64_t p = amount_of(usable(fields, cols.dispense));
  const std::int64_t amount = a != 0 ? a : d != 0 ? d : p;
  if (amount == 0) return false;
  const bool dispense_only = a == 0 && d == 0;

  const Instant at = row_instant(usable(fields, cols.date), default_date, kEventRowDefault, clock, zone);

  const std::string line = std::to_string(line_number);
  e.externalId = external_id({name, line, raw});
  e.occurredAt = instant_text(at);
  e.businessDate = business_date_for(e.occurredAt, at);
  e.kind = std::string(kind);
  e.amountCents = amount;
  // Money that only left the machine brought nothing in.
  if (d != 0) {
    e.depositCents = magnitude(d);
  } else if (dispense_only) {
    e.depositCents = 0;
  } else {
    e.depositCents = std::max<std::int64_t>(amount, 0);
  }
  e.dispenseCents = p != 0 ? magnitude(p) : (amount < 0 ? magnitude(amount) : 0);
  set_trimmed(e.status, usable(fields, cols.status));
  set_trimmed(e.operator_, usable(fields, cols.operator_));
  set_trimmed(e.description, kind_field);
  if (!e.description) e.description.emplace(raw);
  e.raw = std::string(raw);
  return true;
}

std::optional<EventPayload> parse_event_row(std::span<const std::string> headers,
                                            std::span<const std::string> fields,
                                            const std::filesystem::path& path, std::size_t line_number,
                                            std::string_view raw, CivilDate default_date, const Clock& clock,
                                            const LocalZone& zone) {
  // Built inside the returned optional, so the record is never moved on the way out.
  std::optional<EventPayload> out(std::in_place);
  if (!parse_event_row_into(*out, find_row_columns(headers), field_views(fields), file_name_text(path),
                            line_number, raw, default_date, clock, zone)) {
    out.reset();
  }
  return out;
}

std::optional<SnapshotPayload> parse_snapshot_row(std::span<const std::string> headers,
                                                  std::span<const std::string> fields,
                                                  const std::filesystem::path& path, std::size_t line_number,
                                                  std::string_view raw, CivilDate default_date,
                                                  const Clock& clock, const LocalZone& zone) {
  return parse_snapshot_row(find_row_columns(headers), field_views(fields), file_name_text(path), line_number,
                            raw, default_date, clock, zone);
}

std::optional<SnapshotPayload> parse_snapshot_row(const RowColumns& cols,
                                                  std::span<const std::string_view> fields,
                                                  std::string_view name, std::size_t line_number,
                                                  std::string_view raw, CivilDate default_date,
                                                  const Clock& clock, const LocalZone& zone) {
  const std::int64_t t = amount_of(usable(fields, cols.snapshot_total));
  const std::int64_t r = amount_of(usable(fields, cols.snapshot_recycler));
  const std::int64_t s = amount_of(usable(fields, cols.snapshot_stacker));
  if (t == 0 && r == 0 && s == 0) return std::nullopt;

  const Instant at =
      row_instant(usable(fields, cols.snapshot_date), default_date, kSnapshotRowDefault, clock, zone);
  std::optional<SnapshotPayload> out(std::in_place);
  SnapshotPayload& snap = *out;
  const std::string line = std::to_string(line_number);
  snap.externalId = external_id({name, line, raw, "snapshot"});
  snap.takenAt = instant_text(at);
  snap.businessDate = business_date_for(snap.takenAt, at);
  snap.recyclerCents = r;
  snap.stackerCents = s;
  snap.totalCents =
      t != 0 ? t : static_cast<std::int64_t>(static_cast<std::uint64_t>(r) + static_cast<std::uint64_t>(s));
  snap.raw = std::string(raw);
  return out;
}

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
