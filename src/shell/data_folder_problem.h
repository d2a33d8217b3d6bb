#pragma once
// The operator's words for a data folder the agent could not take at start (its lock file could
// not be used, or the folder could not be made). The application then runs without it: the window
// and the tray come up and the page shows this text, but nothing is read, sent or saved.
#include <filesystem>
#include <string>
#include <string_view>

namespace mirvek::shell {

// One Italian text naming the folder and why it cannot be used. `system_text` is the error met
// when the folder was claimed; it is told as it is only when the folder shows no plainer reason.
std::string data_folder_problem_text(const std::filesystem::path& folder, std::string_view system_text);

}  // namespace mirvek::shell
