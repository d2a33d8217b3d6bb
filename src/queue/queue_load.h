#pragma once
// Reading queue.jsonl into a queue's index: each record in its first line, what only an interrupted
// write leaves (a line blanked in part, a last line cut short, a run of NUL bytes) dropped and
// counted, any other unreadable line counted and kept aside in queue.broken.txt. It reads and
// reports; the queue (queue.h) decides what to hold and rewrite. Called by the queue's owner, under
// its lock.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/result.h"
#include "queue/queue_index.h"

namespace mirvek::agent {

// The unreadable lines of the latest load that found any, with their line numbers.
inline constexpr std::string_view kQueueBrokenFileName = "queue.broken.txt";
// What is kept of them at most (its header included), whatever the size of the queue.
inline constexpr std::size_t kQueueBrokenCap = std::size_t{16} << 20;

// What a read of the file found.
struct QueueScan {
  bool clean = true;             // the file is in its written form (blank lines apart)
  std::size_t unreadable = 0;    // lines that are not records, nor what a crash leaves
  std::size_t torn_records = 0;  // records cut short by an interrupted write
  std::uint64_t nul_bytes = 0;   // bytes of lines holding NUL runs, counted in records at the end
  std::size_t nul_lines = 0;
  std::string unreadable_text;   // "line N: …" for the first unreadable lines, within the cap
  std::uint64_t file_bytes = 0;  // the bytes read: the file's length
  std::uint64_t live_bytes = 0;  // of them, the lines (with their line feeds) of the records indexed
};

// Opens the queue's file at `path` for reading and writing, or for reading only when it may not be
// written. Only a regular file is opened: a planted link is not followed, and a FIFO or a device
// never holds the caller; either fails. No file there is no failure: `file` is then left closed.
Status open_queue_file(const std::filesystem::path& path, UniqueFd& file);

// Reads the open file `fd` of the queue at `path` from its start into `index`, which is empty:
// a line in the written form is indexed at its place in the file; one in another readable form is
// held in its written form, and the file is then not clean. Fails only when a read fails.
Status scan_queue_file(int fd, const std::filesystem::path& path, QueueIndex& index, QueueScan& scan);

// Logs what a scan of the file at `path` found, with the records cut short and the unreadable
// lines, which replace queue.broken.txt beside it (no more readable than the file `fd` read).
void report_queue_scan(const std::filesystem::path& path, int fd, const QueueScan& scan);

}  // namespace mirvek::agent
