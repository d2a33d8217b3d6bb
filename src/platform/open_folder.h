#pragma once
// Shows a folder in the desktop's file manager.
#include <string>
#include <string_view>

#include "common/result.h"

namespace mirvek::platform {

// The folder that opening `path` shows: the path made absolute and resolved ("." and ".." taken
// out, no trailing separator); a path that names an existing non-folder gives the folder that
// holds it, so nothing is ever run or opened as a document.
// A text with a URL scheme ("https:", "file:", ...) is refused: only local paths are opened.
Result<std::string> folder_to_open(std::string_view path);

// Starts `opener` ("xdg-open", looked up in PATH, never through a shell) with the folder of
// `path` as its only argument, and leaves it running; the child is reaped in the background.
// Fails with the reason the program could not be started.
Status open_folder(std::string_view path, const std::string& opener = "xdg-open");

}  // namespace mirvek::platform
