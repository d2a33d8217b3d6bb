#include "logs/file_reader.h"

#include <algorithm>

#include "config/config.h"

namespace mirvek::logs {

Status FileReader::read(const LogListing& listing, const ListedFile& file, const FilePlan& plan,
                        std::optional<Result<LogFilePieces>> read_ahead) {
  listing_ = &listing;
  file_ = &file;
  plan_ = plan;
  read_ahead_ = std::move(read_ahead);
  checkpoint_.reset();
  const parse::CivilDate date = default_row_date(config_.importFrom, file, zone_);
  // A JSON document is one value: read whole at each change.
  if (file.format == LogFormat::json) plan_.resume.reset();
  if (plan_.resume) plan_.from_line = std::max(plan_.from_line, plan_.resume->lines + 1);
  Status st = read_rows(date);
  if (!st || !resume_failed_) return st;
  // Rewritten or edited before the point it was read to: nothing of it was taken, all of it is.
  plan_ = plan;
  plan_.resume.reset();
  read_ahead_.reset();
  return read_rows(date);
}

Status FileReader::read_rows(parse::CivilDate date) {
  physical_ = 0;
  held_line_ = 0;
  tail_line_ = 0;
  read_end_ = 0;
  tail_end_ = nullptr;
  prefix_.reset();
  prefix_lines_ = 0;
  resume_checked_ = false;
  resume_failed_ = false;
  const ListedFile& file = *file_;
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

bool FileReader::track_prefix(std::string_view piece, bool at_end, TextUnits units) {
  // Without `watch` nothing is remembered (and nothing resumes): no checkpoint to take.
  if (file_->format == LogFormat::json || !config_.watch) return true;
  std::string_view covered = piece;
  if (at_end) covered = piece.substr(0, through_last_line_feed(piece, units));
  if (plan_.resume && !resume_checked_) {
    // The bytes before the resume point must be those read before; the point itself must follow a
    // line feed, so it can never lie in an unfinished last line. A digest that cannot be had
    // vouches for nothing.
    const std::uint64_t to_point = plan_.resume->bytes - prefix_.bytes();
    if (to_point <= covered.size()) {
      const std::string_view before = covered.substr(0, static_cast<std::size_t>(to_point));
      prefix_.add(before);
      prefix_lines_ += count_line_feeds(before, units);
      const std::optional<std::string> digest = prefix_.hex();
      if (prefix_lines_ != plan_.resume->lines || !digest || *digest != plan_.resume->sha256) {
        resume_failed_ = true;
        return false;
      }
      resume_checked_ = true;
      covered.remove_prefix(before.size());
    } else if (to_point <= piece.size()) {
      resume_failed_ = true;
      return false;
    }
  }
  prefix_.add(covered);
  prefix_lines_ += count_line_feeds(covered, units);
  return true;
}

Status FileReader::end_of_pieces() {
  if (plan_.resume && !resume_checked_) {
    resume_failed_ = true;  // shorter than when it was read: nothing of it was taken
    return {};
  }
  // A file whose digest cannot be had keeps no checkpoint: it is read whole at its next change.
  if (!config_.watch || prefix_lines_ == 0) return {};
  if (std::optional<std::string> digest = prefix_.hex())
    checkpoint_ = LogCheckpoint{prefix_lines_, prefix_.bytes(), std::move(*digest)};
  return {};
}

void FileReader::mark_tail(std::string_view text) {
  tail_end_ = text.empty() || text.back() == '\n' ? nullptr : text.data() + text.size();
}

void FileReader::count_line(std::string_view line) {
  ++physical_;
  if (!plan_.hold_last_line || tail_end_ == nullptr || line.data() + line.size() != tail_end_) return;
  if (is_blank_line(line)) return;
  const bool as_listed = read_end_ == file_->size;
  if (as_listed) tail_line_ = physical_;
  if (!as_listed || !plan_.last_line_counts) held_line_ = physical_;
}

}  // namespace mirvek::logs
