// config.json: load with repairs, save unchanged, the command rule and the diagnostics summary.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "applog/applog.h"
#include "common/fd.h"
#include "common/os_error.h"
#include "common/text.h"
#include "common/utf8.h"
#include "config/config.h"
#include "config/data_dir.h"
#include "config/token_store.h"

namespace mirvek::config {
namespace {

// A command must start with one of these six three-byte prefixes. Because the minimum is three
// bytes, a bare prefix such as "#T#" passes: it starts with a prefix and also ends in '#'.
constexpr std::string_view kCommandPrefixes[] = {"#T#", "#S#", "#E#", "#F#", "#G#", "#I#"};
constexpr std::size_t kCommandMinBytes = 3;
constexpr std::size_t kCommandMaxBytes = 32;

// Walks the text one code point at a time, so multi-byte white space counts as well as ASCII.
// decode_utf8_at moves at least one byte per call, even on invalid bytes, so the loop always ends.
bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_white_space(decode_utf8_at(text, pos))) return true;
  }
  return false;
}

// Callers name T explicitly so that the literal bounds take the field's own type. std::clamp needs
// lo to be no greater than hi.
template <class T>
T clamp_to(T v, T lo, T hi) {
  return std::clamp(v, lo, hi);
}

}  // namespace

// The bounds count bytes, not characters, and apply after trimming. Example: "  #S#2# " trims to
// "#S#2#" (five bytes, prefix "#S#", final '#'), which passes and is returned trimmed. "#S# 2#"
// holds a space and "#X#1#" has no known prefix, so both give the fallback.
std::string sanitize_command(std::string_view value, std::string_view fallback) {
  const std::string_view t = trim_view(value);
  const bool passes =
      t.size() >= kCommandMinBytes && t.size() <= kCommandMaxBytes &&
      std::ranges::any_of(kCommandPrefixes, [&](std::string_view p) { return t.starts_with(p); }) &&
      t.back() == '#' && !has_white_space(t);
  return std::string(passes ? t : fallback);
}

// Each command falls back to its own slot's default, so a bad commandEvents becomes "#E#1#". The
// numbers are clamped rather than reset: pollIntervalSecs 0 becomes 2 and 7200 becomes 3600. Port,
// the totals indices and the other records are left as decoded.
void repair_loaded_config(Config& c) {
  const ConnectorConfig defaults;
  auto& k = c.source.connector;
  k.commandTotals = sanitize_command(k.commandTotals, defaults.commandTotals);
  k.commandStatus = sanitize_command(k.commandStatus, defaults.commandStatus);
  k.commandEvents = sanitize_command(k.commandEvents, defaults.commandEvents);
  k.commandClosure = sanitize_command(k.commandClosure, defaults.commandClosure);
  k.pollIntervalSecs = clamp_to<std::uint64_t>(k.pollIntervalSecs, 2, 3600);
  k.connectTimeoutMs = clamp_to<std::uint64_t>(k.connectTimeoutMs, 200, 60000);
  k.responseTimeoutMs = clamp_to<std::uint64_t>(k.responseTimeoutMs, 200, 60000);
  k.maxAttempts = clamp_to<std::uint32_t>(k.maxAttempts, 1, 10);
  k.backoffMs = clamp_to<std::uint64_t>(k.backoffMs, 50, 60000);
}

Config load_config(const std::filesystem::path& data_folder) {
  const auto path = data_folder / kConfigFileName;
  // Only a regular file is read, never through a final link, and never blocking (a FIFO).
  struct stat st {};
  std::string bytes;
  if (const int err = read_file_all(path, bytes, FinalLink::refuse, &st); err != 0) {
    // Absent, or not even inspectable: the defaults, silently. A refusal that may concern the
    // entry itself (its permissions, a link in its place) is told apart by inspecting the entry.
    const bool absent = err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG ||
                        ((err == EACCES || err == ELOOP) && ::lstat(path.c_str(), &st) != 0);
    // Example: if the error is EACCES and lstat still sees the entry, the file itself is refused
    // and the error is logged. If the error is EACCES and lstat fails too, the path cannot be
    // reached and counts as absent.
    if (!absent)
      applog::write_log_line(applog::kError, fmt::format("lettura config: {}", os_error_text(err)));
    return Config{};
  }
  // Both failure paths return the defaults without repair; the defaults already keep the command
  // rule and every clamp range.
  auto decoded = config_from_text(bytes);
  if (!decoded) {
    applog::write_log_line(applog::kError, fmt::format("config non valida: {}", decoded.error()));
    // Kept aside for inspection, never more readable than the file it copies; a failed copy
    // changes nothing for the agent.
    (void)write_atomic(data_folder / kBrokenConfigFileName, bytes, st.st_mode & 0666);
    return Config{};
  }
  repair_loaded_config(*decoded);
  return std::move(*decoded);
}

// The folder is made first because config.tmp is created beside config.json. No repair is applied,
// so out-of-rule values are saved as given and are repaired only on the next load.
Status write_config_file(const Config& c, const std::filesystem::path& data_folder) {
  if (auto made = ensure_data_dir(data_folder); !made) return made;
  return write_atomic(data_folder / kConfigFileName, serialize_pretty(c));
}

// Builds a fixed selection under fixed keys rather than the full value form; only system is
// written whole. hasToken is true only when load_token fully reads, decodes and unprotects
// token.dat, so a file that is present but unreadable reports false.
Json config_summary(const Config& c, const std::filesystem::path& data_folder) {
  const auto& k = c.source.connector;
  const auto& l = c.source.logs;
  const auto& d = c.destination;
  Json commands = {{"totals", k.commandTotals},
                   {"status", k.commandStatus},
                   {"events", k.commandEvents},
                   {"closure", k.commandClosure}};
  Json connector = {
      {"enabled", k.enabled},           {"host", k.host},       {"port", static_cast<std::uint64_t>(k.port)},
      {"autoDiscover", k.autoDiscover}, {"profile", k.profile}, {"pollIntervalSecs", k.pollIntervalSecs},
      {"commands", std::move(commands)}};
  Json logs = {{"enabled", l.enabled},
               {"folder", l.folder},
               {"pattern", l.pattern},
               {"format", l.format},
               {"mode", l.mode}};
  Json destination = {{"apiUrl", d.apiUrl},
                      {"companyId", d.companyId},
                      {"storeId", d.storeId},
                      {"deviceName", d.deviceName},
                      {"pushIntervalSecs", d.pushIntervalSecs},
                      {"hasToken", load_token(data_folder).has_value()}};
  return Json{{"schemaVersion", static_cast<std::uint64_t>(c.schemaVersion)},
              {"configured", c.configured},
              {"source",
               {{"priority", c.source.priority.text()},
                {"connector", std::move(connector)},
                {"logs", std::move(logs)}}},
              {"destination", std::move(destination)},
              {"system", serialize_value(c.system)}};
}

}  // namespace mirvek::config
