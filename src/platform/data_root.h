#pragma once
// Where the agent's data folder lives on this platform.
#include <filesystem>
#include <optional>

namespace mirvek::platform {

// PROGRAMDATA when set and valid UTF-8 (even empty, used unchanged); else XDG_DATA_HOME (absolute),
// else $HOME/.local/share; else the executable's folder; else ".".
std::filesystem::path data_root();

// The agent's data folder, <root>/Mirvek/Trevalcor, computed afresh on every call; touches nothing
// on disk. Below the configuration so the application log can find its file without it.
std::filesystem::path data_dir();

// The user's own data folder: XDG_DATA_HOME when absolute, else $HOME/.local/share; none without a home.
std::optional<std::filesystem::path> user_data_home();

}  // namespace mirvek::platform
