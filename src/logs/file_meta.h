#pragma once
// What the listing and the preview ask of a file before reading it.
#include <cstdint>
#include <filesystem>

#include "common/time.h"

namespace mirvek::logs {

// Size and modification time of a file (following links); `readable` false when stat fails.
struct FileMeta {
  bool readable = false;
  bool regular = false;
  std::uint64_t size = 0;
  Instant modified;
};
FileMeta file_meta(const std::filesystem::path& path);

}  // namespace mirvek::logs
