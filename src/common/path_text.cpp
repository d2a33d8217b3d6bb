/*
 * Gives a path's native form as text for messages, through utf8_lossy.
 */
#include "common/path_text.h"

#include "common/utf8.h"

namespace mirvek {

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace mirvek
