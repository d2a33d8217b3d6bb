#pragma once
// Rows of a log file (CSV rows, JSON objects) as the records they report: movements and totals
// readings. Pure functions of their arguments (the clock and zone only read): safe from any
// thread; what they return belongs to the caller.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/local_zone.h"
#include "common/time.h"
#include "parse/columns.h"
#include "parse/dates.h"
#include "parse/payload.h"

namespace mirvek::parse {

// The last component of `path` as text (invalid sequences replaced by U+FFFD); "" when none.
// It names the file in the identifiers of the records read from it.
std::string file_name_text(const std::filesystem::path& path);

// The name of a file (its bytes, without a folder) as it goes into the identifiers of the records
// read from it. A valid UTF-8 name goes in as it is. A name that is not valid UTF-8 would lose its
// odd bytes in its text, so two such files could give rows the same identifiers: it goes in as its
// text (each invalid sequence as U+FFFD) followed by "/" and the lowercase hexadecimal digits of all
// its bytes. No file name holds a "/", so this never meets the name of another file.
std::string file_name_for_ids(std::string_view name);

// One CSV row or JSON object of a log file as an event; none when it names no kind or no amount.
std::optional<EventPayload> parse_event_row(std::span<const std::string> headers,
                                            std::span<const std::string> fields,
                                            const std::filesystem::path& path, std::size_t line_number,
                                            std::string_view raw, CivilDate default_date, const Clock& clock,
                                            const LocalZone& zone);

// The same, written into `out` (a default-constructed record) for a reader that keeps records in
// a list of its own and found the columns and the file's name (file_name_for_ids) once; false when
// the row gives no event, `out` then holding nothing of use.
bool parse_event_row_into(EventPayload& out, const RowColumns& columns,
                          std::span<const std::string_view> fields, std::string_view file_name,
                          std::size_t line_number, std::string_view raw, CivilDate default_date,
                          const Clock& clock, const LocalZone& zone);

// The same row as a totals reading; none when total, recycler and stacker are all zero or absent.
std::optional<SnapshotPayload> parse_snapshot_row(std::span<const std::string> headers,
                                                  std::span<const std::string> fields,
                                                  const std::filesystem::path& path, std::size_t line_number,
                                                  std::string_view raw, CivilDate default_date,
                                                  const Clock& clock, const LocalZone& zone);
std::optional<SnapshotPayload> parse_snapshot_row(const RowColumns& columns,
                                                  std::span<const std::string_view> fields,
                                                  std::string_view file_name, std::size_t line_number,
                                                  std::string_view raw, CivilDate default_date,
                                                  const Clock& clock, const LocalZone& zone);

}  // namespace mirvek::parse
