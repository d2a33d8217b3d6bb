#pragma once
// Keeps the application log's lines for a test, through the log writer's test sink. Header only:
// the binaries that use it link the log writer's library.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "applog/applog.h"

namespace mirvek::applog {

// While alive, every line written is also kept here (without its line feed). Captures may nest and
// live on several threads; the sink is set while at least one is alive.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lock(mutex());
    live().push_back(this);
    if (live().size() == 1) TEST_set_line_sink(&keep_line);
  }
  ~LogCapture() {
    std::lock_guard lock(mutex());
    std::erase(live(), this);
    if (live().empty()) TEST_set_line_sink(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex());
    return lines_;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<LogCapture*>& live() {
    static std::vector<LogCapture*> captures;
    return captures;
  }
  // A writer may still hold this sink just after the last capture unset it: it then finds none.
  static void keep_line(std::string_view line) {
    std::lock_guard lock(mutex());
    for (LogCapture* c : live()) c->lines_.emplace_back(line);
  }

  std::vector<std::string> lines_;
};

}  // namespace mirvek::applog
