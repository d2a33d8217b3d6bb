#include "logs/file_reader.h"

#include "config/config.h"

namespace mirvek::logs {

namespace fs = std::filesystem;

Status FileReader::read(const LogListing& listing, const ListedFile& file, const FilePlan& plan,
                        std::optional<Result<LogFilePieces>> read_ahead) {
  listing_ = &listing;
  file_ = &file;
  plan_ = plan;
  read_ahead_ = std::move(read_ahead);
  physical_ = 0;
  held_line_ = 0;
  tail_line_ = 0;
  read_end_ = 0;
  tail_end_ = nullptr;
  const parse::CivilDate date = default_row_date(config_.importFrom, file, zone_);
  switch (file.format) {
    case LogFormat::json:
      return json_rows(file.id_name, date);
    case LogFormat::csv:
      return csv_rows(file.id_name, date);
    case LogFormat::text:
      break;
  }
  return text_lines(date);
}

void FileReader::row(const parse::RowColumns& columns, std::span<const std::string_view> fields,
                     std::string_view file_name, std::size_t number, std::string_view raw,
                     parse::CivilDate date) {
  if (auto snap = parse::parse_snapshot_row(columns, fields, file_name, number, raw, date, clock_, zone_)) {
    make_room();
    if (stopped()) return;
    part_.snapshots.push_back(std::move(*snap));
  }
  add_event([&](parse::EventPayload& event) {
    return parse::parse_event_row_into(event, columns, fields, file_name, number, raw, date, clock_, zone_);
  });
}

void FileReader::mark_tail(std::string_view text) {
  tail_end_ = text.empty() || text.back() == '\n' ? nullptr : text.data() + text.size();
}

bool FileReader::held_back(std::string_view line) {
  ++physical_;
  if (!plan_.hold_last_line || tail_end_ == nullptr || line.data() + line.size() != tail_end_) return false;
  if (is_blank_line(line)) return false;
  const bool as_listed = read_end_ == file_->size;
  if (as_listed) tail_line_ = physical_;
  if (as_listed && plan_.last_line_counts) return false;
  held_line_ = physical_;
  return true;
}

}  // namespace mirvek::logs
