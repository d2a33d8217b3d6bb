// CSV log files: the delimiter and header found from the first line, each data line one row.
#include <fmt/format.h>

#include <array>

#include "common/text.h"
#include "config/config.h"
#include "logs/file_reader.h"
#include "parse/csv.h"

namespace mirvek::logs {

namespace {

// A first CSV line holding one of these (lower-cased) is taken for a header line.
constexpr std::array<std::string_view, 14> kHeaderKeywords{
    "data", "date",   "fecha", "importo", "importe", "amount",   "tipo",
    "type", "totale", "total", "stato",   "status",  "recycler", "stacker"};

// True for a first line that names its columns.
bool looks_like_header(std::span<const std::string_view> fields) {
  for (const auto& field : fields) {
    const std::string lowered = to_lower(field);
    for (auto keyword : kHeaderKeywords) {
      if (lowered.find(keyword) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

Status FileReader::csv_rows(const std::string& file_name, parse::CivilDate date) {
  char delimiter = ';';
  bool first = true;
  std::size_t number = 0;
  auto line_fn = [&](std::string_view line, std::uint64_t) {
    count_line(line);
    if (held_back() || is_blank_line(line)) return true;
    if (!first && physical_ < plan_.from_line) {
      ++number;  // queued already: only counted
      return true;
    }
    // The fields are views into the line (or into storage reused from line to line).
    parse::split_csv_views(line, static_cast<unsigned char>(delimiter), field_views_, field_storage_);
    const std::span<const std::string_view> fields(field_views_);
    if (first) {
      first = false;
      // Files of one folder nearly always open on the same line: its columns, found once for
      // the whole file, are then those of the file before.
      CsvHead& head = csv_head_;
      if (!head.known || head.delimiter != delimiter || head.line != line) {
        head.known = false;
        head.header = looks_like_header(fields);
        std::vector<std::string> headers;
        if (head.header && config_.hasHeader) {
          headers.assign(fields.begin(), fields.end());
        } else {
          for (std::size_t i = 1; i <= fields.size(); ++i) headers.push_back(fmt::format("col{}", i));
        }
        head.columns = parse::find_row_columns(headers);
        head.line.assign(line);
        head.delimiter = delimiter;
        head.known = true;
      }
      if (head.header) {
        number = 1;  // the header line (taken or dropped) holds position 1
        return true;
      }
    }
    ++number;
    if (physical_ < plan_.from_line) return true;  // queued already
    ++counts_.rows;
    if (fields.size() < 2) return true;
    row(csv_head_.columns, fields, file_name, number, line, date);
    return true;
  };
  return each_line(delimiter, line_fn);
}

}  // namespace mirvek::logs
