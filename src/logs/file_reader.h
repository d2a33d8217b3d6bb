#pragma once
// One log file read into records, by its format (CSV, JSON, text lines), into the part the folder
// walk hands over. One reader serves a whole call, file after file, on one thread. Each format's
// reading lives in a file of its own (csv_reader.cpp, json_reader.cpp, text_reader.cpp).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/env.h"
#include "common/result.h"
#include "common/utf8.h"
#include "config/config.h"
#include "logs/listing.h"
#include "logs/log_file_read.h"
#include "logs/log_state.h"
#include "logs/prefix_hash.h"
#include "logs/reader.h"
#include "logs/text_decode.h"
#include "parse/csv.h"
#include "parse/rows.h"

namespace mirvek::logs {

// Where a part goes: handed to the caller and emptied (read_logs_each), or kept growing
// (read_logs, whose parts never fill).
using HandOver = std::function<void(LogsPart&)>;

class FileReader {
 public:
  FileReader(const config::LogsConfig& config, const Env& env, LogsReadSizes sizes, LogsReadCounts& counts,
             LogsPart& part, std::size_t part_records, const HandOver& hand_over)
      : config_(config),
        sizes_(sizes),
        clock_(env.wall),
        zone_(env.zone),
        counts_(counts),
        part_(part),
        part_records_(part_records),
        hand_over_(hand_over) {}

  // Reads the file of `listing` as `plan` says; held_line() then tells whether its last line was
  // held back. `read_ahead`: the file as ReadAhead opened it, when it did.
  Status read(const LogListing& listing, const ListedFile& file, const FilePlan& plan,
              std::optional<Result<LogFilePieces>> read_ahead = std::nullopt);

  std::uint64_t held_line() const { return held_line_; }
  // The physical line of an unfinished last line read at the listed size, held or not; 0 when none.
  std::uint64_t tail_line() const { return tail_line_; }
  // How far the file just read was read, up to its last line feed, for a line file read to its end;
  // none for a JSON document (one value: read whole at each change) or a file without a line feed.
  const std::optional<LogCheckpoint>& checkpoint() const { return checkpoint_; }

 private:
  bool part_full() const { return part_.snapshots.size() + part_.events.size() >= part_records_; }

  // Called just before a record is added, so a part is handed over only when another record of
  // the same file follows it.
  void make_room() {
    if (part_full()) hand_over_(part_);
  }

  // The sink takes no more: nothing more of the file is read or kept.
  bool stopped() const { return part_.stop; }

  // Adds the event `fill` writes, or counts the row as skipped when it gives none. While the part
  // has room the event is written where it stays, never moved; a full list is not grown for a
  // row that may give nothing.
  template <class Fill>
  void add_event(Fill&& fill) {
    if (stopped()) return;
    auto& events = part_.events;
    if (events.size() < events.capacity() && !part_full()) {
      if (!fill(events.emplace_back())) {
        events.pop_back();
        ++counts_.skipped;
      }
      return;
    }
    parse::EventPayload event;
    if (fill(event)) {
      make_room();
      if (!stopped()) part_.events.push_back(std::move(event));
    } else {
      ++counts_.skipped;
    }
  }

  void row(const parse::RowColumns& columns, std::span<const std::string_view> fields,
           std::string_view file_name, std::size_t number, std::string_view raw, parse::CivilDate date);

  // Calls fn(text, first) for each decoded piece of a CSV or text file, in order. The pieces
  // end after line feeds (whole units of a UTF-16 or UTF-32 file), so they give the same lines as
  // the whole text would, and each line decodes on its own (decode_text_view).
  template <class Fn>
  Status each_piece(Fn&& fn) {
    auto pieces = open_pieces(PieceCut::line_feed);
    if (!pieces) return fail(std::move(pieces.error()));
    std::string storage;
    for (bool is_first = true; !stopped(); is_first = false) {
      auto piece = pieces->next();
      if (!piece) return fail(std::move(piece.error()));
      if (piece->empty() && !is_first) return end_of_pieces();
      const TextUnits units = pieces->units();
      if (!track_prefix(*piece, pieces->at_end(), units)) return {};
      read_end_ = pieces->offset();
      fn(decode_text_view(*piece, config_.encoding, storage, units, is_first), is_first);
      if (pieces->at_end()) return end_of_pieces();
    }
    return {};
  }

  // Hashes a raw piece up to its last line feed (all of it but for the file's last piece), and
  // checks the planned resume point when the piece reaches it. False when the file does not begin
  // as it did there, or when its digest cannot be had: nothing of it is taken, and it is read
  // again whole.
  bool track_prefix(std::string_view piece, bool at_end, TextUnits units);
  // The file's pieces are all read: sets the checkpoint, or, when the file ended before the
  // planned resume point, has it read again whole.
  Status end_of_pieces();
  // Reads the file by its format, as plan_ says.
  Status read_rows(parse::CivilDate date);

  // Calls line_fn(line, offset) for each line of a CSV or text file, with `delimiter` set first
  // from the file's first line, which alone decides it (the first piece holds that whole line).
  template <class LineFn>
  Status each_line(char& delimiter, LineFn&& line_fn) {
    return each_piece([&](std::string_view text, bool first_piece) {
      if (first_piece) delimiter = parse::detect_delimiter(text, config_.delimiter);
      mark_tail(text);
      for_each_line(text, [&](std::string_view line, std::uint64_t number) {
        return line_fn(line, number) && !stopped();
      });
    });
  }

  // The file being read, opened inside its folder, or as it was read ahead when that was with the
  // same cut.
  Result<LogFilePieces> open_pieces(PieceCut cut) {
    std::optional<Result<LogFilePieces>> ahead = std::exchange(read_ahead_, std::nullopt);
    if (ahead && (!*ahead || (*ahead)->cut() == cut)) return std::move(*ahead);
    return LogFilePieces::open_at(listing_->dir.get(), listing_->folder, file_->name, file_->size,
                                  sizes_.piece_bytes, cut);
  }

  // Each format's reading of the file being read; `file_name`: its name as its records' identifiers
  // take it (parse::file_name_for_ids).
  Status csv_rows(const std::string& file_name, parse::CivilDate date);
  Status json_rows(const std::string& file_name, parse::CivilDate date);
  Status text_lines(parse::CivilDate date);

  // Pieces end just after line feeds, except the file's last: text that does not end with one
  // ends in the file's last line, without its line feed.
  void mark_tail(std::string_view text);

  // Counts the physical line, every line of the file in order, before anything is decided about
  // it; notes it when it is a last line without a line feed (see held_back).
  void count_line(std::string_view line);
  // Whether the line counted last must not give a record yet: a last line without a line feed
  // whose writer may not have finished it, or read when the file was not at its listed size (it
  // changed since the listing, so the plan made for that size says nothing of this line).
  bool held_back() const { return held_line_ != 0 && held_line_ == physical_; }

  const config::LogsConfig& config_;
  LogsReadSizes sizes_;
  const Clock& clock_;
  const LocalZone& zone_;
  LogsReadCounts& counts_;
  LogsPart& part_;
  const std::size_t part_records_;
  const HandOver& hand_over_;
  std::vector<std::string_view> field_views_;
  std::string field_storage_;
  // A CSV file's first line and what it tells: whether it names the columns, and the columns.
  struct CsvHead {
    bool known = false;
    std::string line;
    char delimiter = ';';
    bool header = false;
    parse::RowColumns columns;
  };
  CsvHead csv_head_;                     // of the last CSV file read
  const LogListing* listing_ = nullptr;  // of the file being read
  const ListedFile* file_ = nullptr;
  FilePlan plan_;
  std::optional<Result<LogFilePieces>> read_ahead_;  // of the file being read, until it is opened
  std::uint64_t physical_ = 0;                       // lines of the file so far, blank ones included
  std::uint64_t held_line_ = 0;
  std::uint64_t tail_line_ = 0;
  std::uint64_t read_end_ = 0;  // bytes of the file read up to the end of the piece being read
  const char* tail_end_ = nullptr;
  // The bytes of the file read so far up to a line feed, and the line feeds among them.
  PrefixHash prefix_;
  std::uint64_t prefix_lines_ = 0;
  bool resume_checked_ = false;  // the planned resume point was reached and matched
  bool resume_failed_ = false;   // it did not: the file is read again whole
  std::optional<LogCheckpoint> checkpoint_;
};

}  // namespace mirvek::logs
