#pragma once
// Reading a log file's bytes: whole, a bounded prefix, or in pieces cut where no line (or
// character) is split, with the read-error text. No decoding happens here.
// Shared by the log-folder reader and the preview.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/lines.h"
#include "common/result.h"
#include "logs/text_decode.h"

namespace mirvek::logs {

inline constexpr std::string_view kReadError = "lettura {}: {}";

// A path in the quoted form used in read-error messages: double quotes around it, backslashes
// doubled, double quotes and control characters escaped.
std::string quoted_path(const std::filesystem::path& path);

// The whole file as bytes, opened read-only; "lettura <quoted path>: <os error>" on failure.
// Anything but a regular file (after following links) fails as unreadable, without blocking.
Result<std::string> read_log_file(const std::filesystem::path& path);

// The first `max_bytes` bytes of the file at most, opened as read_log_file opens it.
struct LogFilePrefix {
  std::string bytes;
  bool complete = false;  // the whole file: its end was reached within the bound
};
Result<LogFilePrefix> read_log_file_prefix(const std::filesystem::path& path, std::size_t max_bytes);

// Where a piece of a file may end.
enum class PieceCut {
  line_feed,  // just after a line feed
  ascii,      // just after any ASCII byte: enough for text that is not read by lines (JSON)
};

// A log file read in pieces of about `piece_bytes` each, every piece but the last ending just
// after a line feed (or an ASCII character, by `cut`), so no line (or no character) is ever cut
// in two. In a UTF-16 or UTF-32 file (by its byte-order mark) those are whole code units of the
// file's layout (units()): a byte 0A inside another character cuts nothing. A piece is longer only
// when one line (or one run of other characters) is. The file's bytes are never all held at once,
// whatever its size.
class LogFilePieces {
 public:
  // Opens the file `name` of the open folder `dir_fd`, found by name inside it, so the folder's
  // path is not walked again; `folder` (kept by the caller for as long as the pieces live)
  // names it in error texts, which read as they would for `folder / name`. `listed_size` is the
  // size a listing just read for it as a regular file: the file's kind is asked again only when
  // the bytes read disagree with it, and no more than that size and one byte is ever read before
  // it is, so a FIFO or device swapped in meanwhile is refused as read_log_file refuses it (same
  // words), without blocking. "lettura <quoted path>: <os error>" on failure.
  static Result<LogFilePieces> open_at(int dir_fd, const std::filesystem::path& folder, std::string_view name,
                                       std::uint64_t listed_size, std::size_t piece_bytes,
                                       PieceCut cut = PieceCut::line_feed);

  // The next piece, valid until the next call; empty once the file is read to its end.
  // A failed read gives the same error text as open.
  Result<std::string_view> next();
  // True once the last piece has been handed out: a file whose first piece ends here was read
  // in one piece.
  bool at_end() const { return eof_ && taken_ == filled_; }
  // Bytes handed out so far.
  std::uint64_t offset() const { return offset_; }
  // Where its pieces end.
  PieceCut cut() const { return cut_; }
  // How the file's characters lie in its bytes, by its first bytes: known once a piece was read.
  TextUnits units() const { return units_; }
  // Bytes of memory its buffer holds.
  std::size_t held_bytes() const { return buf_.capacity(); }
  // Starts again from the first byte, handing out at most `limit` bytes from then on.
  Status rewind(std::uint64_t limit);

  // Reads the first piece now without handing it out: the next call to next() gives it. True when
  // that piece is the whole file, which is then closed at once, its bytes kept here.
  Result<bool> read_first_piece();

 private:
  LogFilePieces(UniqueFd file, std::uint64_t size, std::size_t piece_bytes, PieceCut cut);
  std::string error_text(int err) const;
  // 0 once the open file is known to be a regular file, else the error number that refuses it.
  int check_kind();

  // The file's path for error texts is `*folder_ / name_`.
  const std::filesystem::path* folder_ = nullptr;
  std::string name_;
  UniqueFd file_;
  std::size_t piece_bytes_;
  PieceCut cut_;
  TextUnits units_ = TextUnits::bytes;
  bool units_known_ = false;
  std::string buf_;  // bytes read: [taken_, filled_) are not handed out yet
  std::size_t taken_ = 0;
  std::size_t filled_ = 0;
  bool eof_ = false;
  std::uint64_t offset_ = 0;
  std::uint64_t left_;  // bytes still allowed to be read
  // The size the file had when opened, and the bytes read since it was opened or rewound: a read
  // that comes short exactly there is the file's end, without one more read to see it.
  std::uint64_t size_at_open_ = 0;
  std::uint64_t read_ = 0;
  bool checked_ = false;  // the open file's kind was read from the file itself
  // Read whole ahead and closed: its bytes stay at the front of buf_, however far they were handed out.
  bool whole_ = false;
  std::size_t whole_size_ = 0;
};

// How many lines of the file (cut at each line feed, carriage returns counted as bytes) hold at
// least `length` bytes; 0 for a file that cannot be opened, the lines seen so far when a read
// fails. Reads in small blocks, holding no copy of the file.
std::size_t count_lines_at_least(const std::filesystem::path& path, std::size_t length);

}  // namespace mirvek::logs
