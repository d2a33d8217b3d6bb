#include "applog/applog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "common/fd.h"
#include "common/instant_text.h"
#include "common/local_zone.h"
#include "common/text.h"
#include "common/time.h"
#include "common/utf8.h"

namespace mirvek::applog {
namespace {

// The bound surroundings and whether the folder has been made for them.
std::mutex g_bind_mutex;
std::shared_ptr<const Env> g_env;
bool g_folder_made = false;

std::atomic<TEST_LineSink> g_test_sink{nullptr};

// The bound surroundings, and the log file with its folder made on the first call after a bind
// (a failure shows up as failed appends). Empty path: no file.
std::shared_ptr<const Env> bound_env(std::filesystem::path& file) {
  std::lock_guard lock(g_bind_mutex);
  if (!g_env) return nullptr;
  file = g_env->data_folder / kLogFileName;
  if (!g_folder_made) {
    std::error_code ec;
    std::filesystem::create_directories(g_env->data_folder, ec);
    g_folder_made = true;
  }
  return g_env;
}

// True for what must not reach the file raw: C0 controls but tab, DEL, the C1 controls (NEL among
// them) and the line and paragraph separators.
bool must_escape(char32_t cp) {
  return (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// A byte that may begin one of those: below 0x20, DEL, the lead byte of U+0080..U+009F (0xC2) or
// of U+2028/U+2029 (0xE2). Text without any is copied as it is.
bool may_start_escape(unsigned char b) {
  return (b < 0x20 && b != '\t') || b == 0x7F || b == 0xC2 || b == 0xE2;
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && !may_start_escape(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos == text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out.reserve(text.size() + 16);
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = decode_utf8_at(text, pos);
    if (!must_escape(cp)) {
      out.append(text, start, pos - start);  // invalid bytes too stay as they are
    } else {
      append_control_escape(out, cp);
    }
  }
  return out;
}

std::string format_log_line(const Clock& clock, const LocalZone& zone, std::string_view level,
                            std::string_view message) {
  return fmt::format("[{}] {} {}\n", local_time_text(zone.to_local(clock.now())), escape_log_text(level),
                     escape_log_text(message));
}

void bind_log(std::shared_ptr<const Env> env) {
  std::lock_guard lock(g_bind_mutex);
  g_env = std::move(env);
  g_folder_made = false;
}

void write_log_line(std::string_view level, std::string_view message) {
  std::filesystem::path path;
  const std::shared_ptr<const Env> env = bound_env(path);
  // Unbound, the time is still the computer's: a line is never dropped for want of surroundings.
  const std::string line = env ? format_log_line(env->wall, env->zone, level, message)
                               : format_log_line(system_clock(), LocalZone::current(), level, message);
  if (const TEST_LineSink sink = g_test_sink.load(std::memory_order_acquire))
    sink(std::string_view(line).substr(0, line.size() - 1));
  // A log line that cannot be written is dropped: logging never fails the caller.
  (void)write_all(STDOUT_FILENO, line);
  if (path.empty()) return;
  // One open, one append, one close per line: O_APPEND puts each whole line at the current end,
  // so lines of different threads never interleave. Only a regular file is appended to: a planted
  // link is not followed, and a FIFO or device in its place neither blocks the open nor gets the line.
  UniqueFd file;
  if (open_regular_file(path, FinalLink::refuse, file, O_WRONLY | O_APPEND | O_CREAT) == 0) {
    (void)write_all(file.get(), line);
  }
}

std::filesystem::path log_path() {
  std::lock_guard lock(g_bind_mutex);
  return g_env ? g_env->data_folder / kLogFileName : std::filesystem::path();
}

void TEST_set_line_sink(TEST_LineSink sink) { g_test_sink.store(sink, std::memory_order_release); }

}  // namespace mirvek::applog
