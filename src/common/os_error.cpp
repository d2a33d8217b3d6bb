#include "common/os_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace mirvek {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace mirvek
