#include "logs/state_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "common/atomic_write.h"
#include "common/file_bytes.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "logs/json_fields.h"

namespace mirvek::logs {

namespace fs = std::filesystem;

namespace {

// Serialises the write-back of logs-state.json within the process.
std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

Json empty_state() { return Json{{"files", Json::object()}}; }

// The state as stored: anything unreadable, not UTF-8 or not JSON gives the empty state;
// valid JSON is taken as it is, whatever its type.
Json load_state(const fs::path& data_folder) {
  // The agent's own file: a planted link is refused rather than followed.
  auto bytes = read_file_bytes(data_folder / kStateFileName);
  if (!bytes || !is_valid_utf8(*bytes)) return empty_state();
  auto state = parse_log_json(*bytes);
  return state ? std::move(*state) : empty_state();
}

}  // namespace

Status commit_logs_state(const LogsStateUpdate& update, const fs::path& data_folder) {
  std::lock_guard lock(state_mutex());
  // The data folder belongs to the application's setup; a missing one is not made here.
  struct stat st {};
  if (::stat(data_folder.c_str(), &st) != 0) return fail(fmt::format("write: {}", last_os_error_text()));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("write: {}", os_error_text(ENOTDIR)));

  Json state = load_state(data_folder);
  if (!state.is_object()) state = Json::object();
  auto& files = state["files"];
  if (!files.is_object()) files = Json::object();
  for (const auto& mark : update.files) {
    files[mark.name] = Json{{"mtime", mark.mtime}, {"size", mark.size}};
  }
  return write_file_atomic(data_folder / kStateFileName, data_folder / kStateTempName, dump_pretty(state));
}

}  // namespace mirvek::logs
