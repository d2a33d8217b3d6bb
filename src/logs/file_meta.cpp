/*
 * Fills a FileMeta from a single stat call, which follows links; any failure gives the default,
 * all false and zero.
 */
#include "logs/file_meta.h"

#include <sys/stat.h>

namespace mirvek::logs {

FileMeta file_meta(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {
      true, S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size),
      Instant{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}};
}

}  // namespace mirvek::logs
