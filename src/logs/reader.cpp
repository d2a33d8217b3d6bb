#include "logs/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <system_error>

#include "common/text.h"
#include "config/config.h"
#include "logs/file_reader.h"
#include "logs/listing.h"
#include "logs/log_file_read.h"
#include "logs/read_ahead.h"

namespace mirvek::logs {

namespace fs = std::filesystem;

namespace {

// Which listed files are read, as the state plans them at the start of a read: what the state
// would record of each (its size and time as the listing read them), and each plan, for the
// reservation and the read-ahead. Each file's plan is asked again just before it is read: another
// cycle may have handed it over meanwhile.
struct FolderPlan {
  std::vector<LogFileMark> marks;
  std::vector<FilePlan> plans;
  std::size_t first_read = 0;  // the first file to be read; the number of files when none is
  std::size_t to_read = 0;
};

FolderPlan plan_folder(const std::vector<ListedFile>& files, const LogsState& memory, bool skip_unchanged,
                       bool hold_last_line, Instant listed, Instant wall) {
  FolderPlan folder;
  folder.marks.reserve(files.size());
  folder.plans.reserve(files.size());
  folder.first_read = files.size();
  for (const auto& file : files) {
    folder.marks.push_back(LogFileMark{file.id_name, file.size, file.mtime});
    folder.plans.push_back(memory.plan(folder.marks.back(), skip_unchanged, hold_last_line, listed, wall));
    if (folder.plans.back().skip) continue;
    if (folder.to_read++ == 0) folder.first_read = folder.plans.size() - 1;
  }
  return folder;
}

// Room for every event up front: a list that grows as it fills moves each record (a few hundred
// bytes) about once more. A first pass over the files to be read gives the bound; it only sizes
// the list, and anything it cannot read is left to the read itself to report.
void reserve_every_event(const LogListing& listing, const FolderPlan& folder, LogsPart& part) {
  std::size_t bound = 0;
  for (std::size_t i = 0; i < listing.files.size(); ++i) {
    if (folder.plans[i].skip) continue;
    if (listing.files[i].format == LogFormat::json) continue;  // elements, not lines
    // Each event comes from a line of its own, and a line shorter than six bytes never gives
    // one. Lines are cut at '\n' in the raw bytes, which decoding keeps one for one.
    bound += count_lines_at_least(listing.path_of(listing.files[i]), 6);
  }
  try {
    part.events.reserve(bound);
  } catch (const std::bad_alloc&) {
    // Only a hint: the list grows as needed instead.
  }
}

// With more than one file to read, those after the first are opened and read ahead on a thread of
// their own, started in `ahead`; a folder where nothing changed, or only one file, never starts it.
// `folder` outlives `ahead`'s thread.
void start_read_ahead(const LogListing& listing, const FolderPlan& folder, std::size_t piece_bytes,
                      std::optional<ReadAhead>& ahead) {
  if (folder.to_read <= 1) return;
  try {
    ahead.emplace(listing, folder.first_read + 1, piece_bytes, [&](std::size_t i) -> std::optional<PieceCut> {
      if (folder.plans[i].skip) return std::nullopt;
      return listing.files[i].format == LogFormat::json ? PieceCut::ascii : PieceCut::line_feed;
    });
  } catch (const std::system_error&) {
    // No thread to be had: every file is read in turn.
  }
}

// Hands over the last part of a file read, with what the state is to know of it; the part is left
// ready for the next file.
void hand_over_file_end(const config::LogsConfig& config, const FileReader& reader, LogFileMark mark,
                        Instant seen_at, LogsPart& part, const HandOver& hand_over) {
  part.file_end = true;
  part.held_line = reader.held_line();
  part.tail_line = reader.tail_line();
  part.seen_at = seen_at;
  if (config.watch && part.held_line == 0) part.commit = mark;
  if (config.watch) part.checkpoint = reader.checkpoint();
  part.mark = std::move(mark);
  hand_over(part);
  part.file_end = false;
  part.held_line = 0;
  part.tail_line = 0;
  part.commit.reset();
  part.checkpoint.reset();
}

// The reading both entry points share. `hand_over` gets every full part (never, with an unbounded
// `part_records`) and every file's last part. With `reserve_all`, the part is first given room for
// every event the folder can give.
Result<LogsReadCounts> read_folder(const config::LogsConfig& config, const Env& env, LogsReadSizes sizes,
                                   LogsPart& part, std::size_t part_records, bool reserve_all,
                                   LogsState& memory, bool hold_last_line, const HandOver& hand_over) {
  if (!config.enabled) return fail(std::string(kLogsDisabled));
  if (trim_view(config.folder).empty()) return fail(std::string(kLogsFolderMissing));
  // The steady clock just before and just after the listing: a file's look is taken as settled
  // from the one and as first seen at the other, so the time it counts as unchanged is never
  // longer than it was.
  const Instant listed = env.steady.now();
  const LogListing listing = list_log_entries(config);
  const Instant seen_at = env.steady.now();
  const Instant wall = env.wall.now();
  const std::vector<ListedFile>& files = listing.files;
  if (files.empty()) return fail(fmt::format(fmt::runtime(kNoLogFiles), config.folder, config.pattern));

  memory.refresh(env.data_folder);
  LogsReadCounts counts;
  counts.files = files.size();
  const bool skip_unchanged = config.watch && config.skipProcessed;
  FolderPlan folder = plan_folder(files, memory, skip_unchanged, hold_last_line, listed, wall);
  if (reserve_all) reserve_every_event(listing, folder, part);
  std::optional<ReadAhead> ahead;
  start_read_ahead(listing, folder, sizes.piece_bytes, ahead);

  FileReader reader(config, env, sizes, counts, part, part_records, hand_over);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Asked again rather than taken from folder.plans[i]: those, made before any file was read, only
    // choose what is read ahead. By now the state may have moved (a cycle running beside this one
    // has handed this file over, or a commit of this walk or of that cycle has written it), and the
    // file is read by the plan the state gives now.
    const FilePlan plan = memory.plan(folder.marks[i], skip_unchanged, hold_last_line, listed, wall);
    std::optional<Result<LogFilePieces>> read_ahead = ahead ? ahead->take(i) : std::nullopt;
    if (plan.skip) {
      ++counts.skipped;
      continue;
    }
    if (Status st = reader.read(listing, files[i], plan, std::move(read_ahead)); !st)
      return fail(std::move(st.error()));
    if (part.stop) break;
    hand_over_file_end(config, reader, std::move(folder.marks[i]), seen_at, part, hand_over);
    if (part.stop) break;
  }
  return counts;
}

}  // namespace

Result<LogsReadResult> read_logs(const config::LogsConfig& config, const Env& env, LogsReadSizes sizes) {
  // One part that never fills: every record is written where it is returned.
  LogsPart all;
  LogsStateUpdate update;
  LogsState memory;
  auto counts = read_folder(config, env, sizes, all, std::numeric_limits<std::size_t>::max(), true, memory,
                            false, [&](LogsPart& part) {
                              if (part.commit) update.files.push_back(std::move(*part.commit));
                            });
  if (!counts) return fail(std::move(counts.error()));
  LogsReadResult result;
  result.snapshots = std::move(all.snapshots);
  result.events = std::move(all.events);
  // Many lines gave no event: hand back no large unused room.
  if (result.events.capacity() - result.events.size() > result.events.size() / 4 + 1024) {
    result.events.shrink_to_fit();
  }
  static_cast<LogsReadCounts&>(result) = std::move(*counts);
  if (!update.files.empty()) result.state_update = std::move(update);
  return result;
}

Result<LogsReadCounts> read_logs_each(const config::LogsConfig& config, const Env& env, const LogsSink& sink,
                                      LogsReadSizes sizes, LogsState* memory) {
  LogsPart part;
  const std::size_t part_records = std::max<std::size_t>(sizes.part_records, 1);
  LogsState own;
  LogsState& state = memory != nullptr ? *memory : own;
  return read_folder(config, env, sizes, part, part_records, false, state, memory != nullptr,
                     [&](LogsPart& p) {
                       sink(p);
                       p.snapshots.clear();
                       p.events.clear();
                     });
}

}  // namespace mirvek::logs
