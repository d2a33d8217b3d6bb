/*
 * Turns a log file's CSV rows or JSON objects into movement events and totals readings. The
 * path-and-headers entry points find the row's columns and the file's byte name once per call,
 * then hand views of the fields to parse_event_row_into or to the RowColumns overload of
 * parse_snapshot_row. Readers that handle many rows can call those two directly, having found the
 * columns once. A missing or unreadable field counts as zero or as absent, and a missing date
 * falls back to the default date at a fixed wall time.
 */
#include "parse/rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "common/instant_text.h"
#include "common/utf8.h"
#include "parse/amounts.h"
#include "parse/kinds.h"
#include "parse/record_fill.h"
#include "parse/text_scan.h"

namespace mirvek::parse {

namespace {

using detail::business_date_for;
using detail::magnitude;
using detail::WallTime;

// Rows without a readable date fall at noon of the default date for events and at 23:59 for
// snapshots.
constexpr WallTime kEventRowDefault{12, 0, 0};
constexpr WallTime kSnapshotRowDefault{23, 59, 0};

// Views of the fields, for the callers that hold them as strings.
std::vector<std::string_view> field_views(std::span<const std::string> fields) {
  // The views point into the caller's strings, so the vector is only valid while `fields` lives.
  return {fields.begin(), fields.end()};
}

// The field of a column, when the column was found and the row reaches it.
const std::string_view* usable(std::span<const std::string_view> fields, std::optional<std::size_t> column) {
  if (!column || *column >= fields.size()) return nullptr;
  return &fields[*column];
}

// An absent field and an unreadable amount both give 0, so later code treats them alike.
std::int64_t amount_of(const std::string_view* field) {
  if (field == nullptr) return 0;
  return parse_amount_cents(*field).value_or(0);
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

// When the field is missing or parse_datetime fails, default_instant places the fallback wall time
// on the default date.
Instant row_instant(const std::string_view* date_field, CivilDate default_date, WallTime fallback,
                    const Clock& clock, const LocalZone& zone) {
  if (date_field != nullptr) {
    if (auto at = parse_datetime(*date_field, zone)) return *at;
  }
  return default_instant(default_date, fallback.hour, fallback.minute, fallback.second, clock, zone);
}

// The kind the raw text names, leaving out the member names of the row's own snapshot columns:
// the text of a JSON object such as {"recycler":95000,"stacker":30000} is a totals reading, and
// its member "stacker" names no movement. Any other member, or a value, still may.
std::string_view raw_kind(std::string_view raw, const RowColumns& cols) {
  const std::string_view kind = classify_kind(raw);
  if (kind == kKindOther || cols.snapshot_members.empty()) return kind;
  // Member names are overwritten with spaces of equal length, so positions found in `raw` still
  // index `rest`.
  std::string rest;
  for (const std::string& name : cols.snapshot_members) {
    for (std::size_t at = raw.find(name); at != std::string_view::npos; at = raw.find(name, at + 1)) {
      // Only a member name, followed by its ':', is left out; the same text as a value stays.
      const std::size_t after = raw.find_first_not_of(" \t\r\n", at + name.size());
      if (after == std::string_view::npos || raw[after] != ':') continue;
      // The copy is made only at the first replacement, so text with no member name costs no
      // allocation.
      if (rest.empty()) rest.assign(raw);
      rest.replace(at, name.size(), name.size(), ' ');
    }
  }
  return rest.empty() ? kind : classify_kind(rest);
}

// The bytes of the path's last component; empty when it has none.
std::string_view last_component(const std::filesystem::path& path) {
  // The path is split on '/' only; empty and "." parts are skipped, so "a/b/" gives "b" and an
  // empty path gives "".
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
  if (last == "..") return {};
  return last;
}

}  // namespace

std::string file_name_text(const std::filesystem::path& path) { return utf8_lossy(last_component(path)); }

std::string file_name_for_ids(std::string_view name) {
  if (is_valid_utf8(name)) return std::string(name);
  std::string text = utf8_lossy(name);
  text += '/';
  // For example, the bytes "a" and 0xff give "a", U+FFFD, then "/61ff".
  for (const unsigned char b : name) fmt::format_to(std::back_inserter(text), "{:02x}", b);
  return text;
}

bool parse_event_row_into(EventPayload& e, const RowColumns& cols, std::span<const std::string_view> fields,
                          std::string_view name, std::size_t line_number, std::string_view raw,
                          CivilDate default_date, const Clock& clock, const LocalZone& zone) {
  const std::string_view* kind_field = usable(fields, cols.kind);
  const std::string_view kind_text =
      kind_field != nullptr ? std::string_view(*kind_field) : std::string_view();
  // The kind column decides first; only when it names nothing is the whole raw text searched, with
  // snapshot member names masked.
  std::string_view kind = classify_kind(kind_text);
  if (kind == kKindOther) kind = raw_kind(raw, cols);
  if (kind == kKindOther) return false;

  const std::int64_t a = amount_of(usable(fields, cols.amount));
  const std::int64_t d = amount_of(usable(fields, cols.deposit));
  const std::int64_t p = amount_of(usable(fields, cols.dispense));
  // Preference is the amount column, then deposit, then dispense; for a=0, d=0, p=-500 the amount
  // is -500 and the row counts as dispense only.
  const std::int64_t amount = a != 0 ? a : d != 0 ? d : p;
  if (amount == 0) return false;
  const bool dispense_only = a == 0 && d == 0;

  const Instant at = row_instant(usable(fields, cols.date), default_date, kEventRowDefault, clock, zone);

  const std::string line = std::to_string(line_number);
  // Name, line number and raw text together make the id, so rereading the same row of the same
  // file gives the same id.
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
  // The dispense column wins when nonzero; otherwise only a negative amount counts as money out.
  e.dispenseCents = p != 0 ? magnitude(p) : (amount < 0 ? magnitude(amount) : 0);
  set_trimmed(e.status, usable(fields, cols.status));
  set_trimmed(e.operator_, usable(fields, cols.operator_));
  // Without a kind column the raw row becomes the description, so it is never left empty on
  // success.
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
  // Identifiers take the name's bytes through file_name_for_ids, not the lossy text, so names that
  // differ only in invalid bytes stay apart.
  if (!parse_event_row_into(*out, find_row_columns(headers), field_views(fields),
                            file_name_for_ids(last_component(path)), line_number, raw, default_date, clock,
                            zone)) {
    out.reset();
  }
  return out;
}

std::optional<SnapshotPayload> parse_snapshot_row(std::span<const std::string> headers,
                                                  std::span<const std::string> fields,
                                                  const std::filesystem::path& path, std::size_t line_number,
                                                  std::string_view raw, CivilDate default_date,
                                                  const Clock& clock, const LocalZone& zone) {
  // The columns are found again on every call; a reader of many rows should use the RowColumns
  // overload.
  return parse_snapshot_row(find_row_columns(headers), field_views(fields),
                            file_name_for_ids(last_component(path)), line_number, raw, default_date, clock,
                            zone);
}

std::optional<SnapshotPayload> parse_snapshot_row(const RowColumns& cols,
                                                  std::span<const std::string_view> fields,
                                                  std::string_view name, std::size_t line_number,
                                                  std::string_view raw, CivilDate default_date,
                                                  const Clock& clock, const LocalZone& zone) {
  const std::int64_t t = amount_of(usable(fields, cols.snapshot_total));
  const std::int64_t r = amount_of(usable(fields, cols.snapshot_recycler));
  const std::int64_t s = amount_of(usable(fields, cols.snapshot_stacker));
  // A row with no nonzero total, recycler or stacker reading is no snapshot.
  if (t == 0 && r == 0 && s == 0) return std::nullopt;

  const Instant at =
      row_instant(usable(fields, cols.snapshot_date), default_date, kSnapshotRowDefault, clock, zone);
  std::optional<SnapshotPayload> out(std::in_place);
  SnapshotPayload& snap = *out;
  const std::string line = std::to_string(line_number);
  // The "snapshot" part keeps this id apart from the event id of the same row.
  snap.externalId = external_id({name, line, raw, "snapshot"});
  snap.takenAt = instant_text(at);
  snap.businessDate = business_date_for(snap.takenAt, at);
  snap.recyclerCents = r;
  snap.stackerCents = s;
  // A zero total is filled with recycler plus stacker, for example 95000 + 30000 = 125000. The sum
  // is taken in unsigned arithmetic so that huge values wrap instead of overflowing signed.
  snap.totalCents =
      t != 0 ? t : static_cast<std::int64_t>(static_cast<std::uint64_t>(r) + static_cast<std::uint64_t>(s));
  snap.raw = std::string(raw);
  return out;
}

}  // namespace mirvek::parse
