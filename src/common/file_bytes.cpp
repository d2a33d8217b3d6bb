/*
 * Gives the whole file as a Result, with its final link refused, or the errno of the open or read
 * as text.
 */
#include "common/file_bytes.h"

#include "common/fd.h"
#include "common/os_error.h"

namespace mirvek {

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::string bytes;
  if (const int err = read_file_all(path, bytes); err != 0) return fail(os_error_text(err));
  return bytes;
}

}  // namespace mirvek
