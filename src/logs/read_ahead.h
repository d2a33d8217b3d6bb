#pragma once
// Small files of a listing opened, read whole and closed on a thread of their own, a few files
// ahead of the folder walk. In a folder of many small files the walk's time goes mostly to those
// three calls per file; made meanwhile, they overlap the parsing and queueing of the files before.
// Used by the folder walk only (reader.cpp).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/result.h"
#include "logs/listing.h"
#include "logs/log_file_read.h"

namespace mirvek::logs {

// Only files this small are read ahead: for larger ones the calls are a small part of the cost.
inline constexpr std::uint64_t kReadAheadFileBytes = 256u << 10;
// How far ahead: files, and bytes held, at most. The bytes are those actually held: a file that grew
// after the listing is read up to a piece, however small it was listed. The thread starts a file
// only while less than this is held, so no more than this and one piece is ever held.
inline constexpr std::size_t kReadAheadFiles = 64;
inline constexpr std::uint64_t kReadAheadBytes = 4u << 20;
// A walk waiting for its file is woken once this many files are ready for it (or nothing more is
// coming), not at each one: a wake costs about as much as reading a small file.
inline constexpr std::size_t kReadAheadWakeFiles = 8;

class ReadAhead {
 public:
  // How the listed file at an index will be read, or nothing when it will not be (left out as
  // unchanged, say). Called on the read-ahead thread: it must read nothing the walk changes.
  using Wanted = std::function<std::optional<PieceCut>(std::size_t)>;

  // Starts reading ahead from the file at `first` of `listing`, which outlives this object.
  ReadAhead(const LogListing& listing, std::size_t first, std::size_t piece_bytes, Wanted wanted);
  // Stops the thread; what it read and nobody took is closed.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The file at `index`, opened as LogFilePieces::open_at opens it and read as far as its first
  // piece, or the error that gave; nothing when it was not read ahead. The walk calls this for
  // every index in turn, files it leaves out included, so the thread never reads what was passed.
  std::optional<Result<LogFilePieces>> take(std::size_t index);

 private:
  struct Slot {
    std::size_t index = 0;
    // Counted against kReadAheadBytes while held: the listed size (and one byte) while it is read,
    // then the bytes its pieces hold.
    std::uint64_t bytes = 0;
    bool done = false;
    std::optional<Result<LogFilePieces>> pieces;
  };
  void run();
  bool window_full() const;
  // Files ready at the front, for the walk to take without waiting.
  std::size_t ready_at_front() const;

  const LogListing& listing_;
  const std::size_t piece_bytes_;
  const Wanted wanted_;
  std::mutex mutex_;
  std::condition_variable ready_;  // a slot is done: for a waiting walk
  std::condition_variable room_;   // the window has room again: for the waiting thread
  std::deque<Slot> slots_;         // in index order
  std::size_t next_;               // the next index the thread looks at
  std::uint64_t held_bytes_ = 0;
  bool walk_waiting_ = false;
  bool thread_waiting_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything above is set
};

}  // namespace mirvek::logs
