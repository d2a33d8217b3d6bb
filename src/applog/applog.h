#pragma once
// The application log: agent.log in the data folder, one line per call, also on standard output.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/env.h"

namespace mirvek::applog {

inline constexpr std::string_view kLogFileName = "agent.log";
inline constexpr std::string_view kInfo = "INFO";
inline constexpr std::string_view kError = "ERROR";

// Takes the log's place and time from `env`, the application's surroundings: the file is
// agent.log in its data folder (the folder is made at the first line after the bind), the time
// its wall clock in its zone. Until the first bind, and after a bind to null, lines reach
// standard output (and a test's sink) only. The application binds once, at start; tests bind
// their own surroundings.
void bind_log(std::shared_ptr<const Env> env);

// "[%Y-%m-%d %H:%M:%S] <level> <message>\n" in local time. Never reports a failure; any thread.
// Level and message pass through escape_log_text, so no caller can break or forge a line.
void write_log_line(std::string_view level, std::string_view message);

// The text with every control character except tab written visibly: CR as \r, LF as \n, NUL as
// \0, any other (C0, DEL, C1 with NEL, U+2028, U+2029) as \u{hex}. Bytes that are not valid
// UTF-8 are kept as they are.
std::string escape_log_text(std::string_view text);

// The line for a given local time, as written by write_log_line.
std::string format_log_line(const Clock& clock, const LocalZone& zone, std::string_view level,
                            std::string_view message);

// The file of the bound surroundings, else empty.
std::filesystem::path log_path();

// ---- For tests (tests/support/log_capture.h). ----

// While set, every line written is also handed to `sink`, without its line feed, on the writing
// thread. Unset in the application: one atomic load per line, no lock.
using TEST_LineSink = void (*)(std::string_view line);
void TEST_set_line_sink(TEST_LineSink sink);

}  // namespace mirvek::applog
