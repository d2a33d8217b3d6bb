#include "logs/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>

#include "common/text.h"
#include "config/config.h"
#include "logs/file_bytes.h"
#include "logs/file_reader.h"
#include "logs/listing.h"

namespace mirvek::logs {

namespace fs = std::filesystem;

namespace {

// The reading both entry points share. `hand_over` gets every full part (never, with an unbounded
// `part_records`) and every file's last part. With `reserve_all`, the part is first given room for
// every event the folder can give.
Result<LogsReadCounts> read_folder(const config::LogsConfig& config, const Env& env, LogsReadSizes sizes,
                                   LogsPart& part, std::size_t part_records, bool reserve_all,
                                   LogsState& memory, bool hold_last_line, const HandOver& hand_over) {
  if (!config.enabled) return fail(std::string(kLogsDisabled));
  if (trim_view(config.folder).empty()) return fail(std::string(kLogsFolderMissing));
  const LogListing listing = list_log_entries(config);
  const std::vector<ListedFile>& files = listing.files;
  if (files.empty()) return fail(fmt::format(fmt::runtime(kNoLogFiles), config.folder, config.pattern));

  memory.refresh(env.data_folder);

  LogsReadCounts counts;
  counts.files = files.size();
  const bool skip_unchanged = config.watch && config.skipProcessed;
  // What the state would record of a file: its size and time as the listing read them, just
  // before its contents are read.
  auto mark_of = [](const ListedFile& file) {
    return LogFileMark{state_name_for(file.name), file.size, file.mtime};
  };
  auto plan_of = [&](const LogFileMark& mark) { return memory.plan(mark, skip_unchanged, hold_last_line); };

  if (reserve_all) {
    // Room for every event up front: a list that grows as it fills moves each record (a few
    // hundred bytes) about once more. A first pass over the files to be read gives the bound;
    // it only sizes the list, and anything it cannot read is left to the read below to report.
    std::size_t bound = 0;
    for (const auto& file : files) {
      if (plan_of(mark_of(file)).skip) continue;
      const fs::path path = listing.path_of(file);
      if (resolve_format(path, config.format) == "json") continue;  // elements, not lines
      // Each event comes from a line of its own, and a line shorter than six bytes never gives
      // one. Lines are cut at '\n' in the raw bytes, which decoding keeps one for one.
      bound += count_lines_at_least(path, 6);
    }
    try {
      part.events.reserve(bound);
    } catch (const std::bad_alloc&) {
      // Only a hint: the list grows as needed instead.
    }
  }

  FileReader reader(config, env, sizes, counts, part, part_records, hand_over);
  for (const auto& file : files) {
    LogFileMark mark = mark_of(file);
    const FilePlan plan = plan_of(mark);
    if (plan.skip) {
      ++counts.skipped;
      continue;
    }
    if (Status st = reader.read(listing, file, plan); !st) return fail(std::move(st.error()));
    part.file_end = true;
    part.held_line = reader.held_line();
    if (config.watch && part.held_line == 0) part.commit = mark;
    part.mark = std::move(mark);
    hand_over(part);
    part.file_end = false;
    part.held_line = 0;
    part.commit.reset();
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
