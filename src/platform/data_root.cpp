/*
 * Chooses the folder the agent keeps its data under, trying PROGRAMDATA, then the XDG and home
 * variables, then the running executable's folder, and finally the working directory.
 * user_data_home is also used on its own where only the user's folder will do.
 */
#include "platform/data_root.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "common/utf8.h"

namespace mirvek::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v != '/') return std::nullopt;  // unset, empty or relative: not usable
  return std::filesystem::path(v);
}

std::optional<std::filesystem::path> executable_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Any failure to read /proc/self/exe, or a target without a folder part, yields nothing, so
  // data_root falls back to ".".
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

std::optional<std::filesystem::path> user_data_home() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return xdg;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path data_root() {
  // PROGRAMDATA wins whenever it is set, even empty: the value is taken as it is.
  if (const char* pd = std::getenv("PROGRAMDATA"); pd != nullptr && is_valid_utf8(pd)) {
    return std::filesystem::path(pd);
  }
  // A PROGRAMDATA that is not valid UTF-8 is passed over here and not reported.
  if (auto home = user_data_home()) return *home;
  if (auto exe = executable_folder()) return *exe;
  return std::filesystem::path(".");
}

std::filesystem::path data_dir() { return data_root() / "Mirvek" / "Trevalcor"; }

}  // namespace mirvek::platform
