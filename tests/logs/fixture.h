#pragma once
// Log folders built at test time: files with chosen contents and modification times.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/result.h"
#include "logs/log_file_read.h"
#include "support/test_support.h"

namespace mirvek::logs::testing {

inline void set_mtime(const std::filesystem::path& p, std::int64_t secs, long nanos = 0) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(secs);
  times[0].tv_nsec = nanos;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + p.string());
}

// Writes a file and gives it a modification time, so the listing order is known.
inline std::filesystem::path put_file(const std::filesystem::path& p, std::string_view bytes,
                                      std::int64_t mtime) {
  mirvek::testing::write_file(p, bytes);
  set_mtime(p, mtime);
  return p;
}

// Every piece of a file read in pieces, joined, or the first error.
inline Result<std::string> read_all_pieces(Result<LogFilePieces> pieces) {
  if (!pieces) return fail(std::move(pieces.error()));
  std::string all;
  for (;;) {
    auto piece = pieces->next();
    if (!piece) return fail(std::move(piece.error()));
    if (piece->empty()) return all;
    all += *piece;
  }
}

}  // namespace mirvek::logs::testing

namespace mirvek::logs {
// The names every log test uses unqualified.
namespace fs = std::filesystem;
using mirvek::testing::TempDir;
using testing::put_file;
using testing::read_all_pieces;
using testing::set_mtime;
}  // namespace mirvek::logs
