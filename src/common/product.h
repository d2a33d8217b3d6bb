#pragma once
#include <string_view>

namespace mirvek {

inline constexpr std::string_view kProductName = "Mirvek 4 Cashlogy";
inline constexpr std::string_view kProductVersion = "0.1.16";
// The executable's name, also the name of its per-user folders and of the desktop identity.
inline constexpr std::string_view kPackageName = "mirvek-cashlogy-agent";
// The maker's API base; trimmed and stripped of a trailing '/' before use.
inline constexpr std::string_view kDefaultApiUrl = "https://api.mirvek.it/api/v1";

}  // namespace mirvek
