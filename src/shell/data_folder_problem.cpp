#include "shell/data_folder_problem.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/path_text.h"
#include "config/data_lock.h"

namespace mirvek::shell {

namespace fs = std::filesystem;

namespace {

// What stands at `path` when it is not a regular file or folder, in words; "" for those two or
// nothing at all.
std::string odd_kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return "un collegamento";
  if (S_ISFIFO(st.st_mode)) return "una FIFO";
  if (S_ISSOCK(st.st_mode)) return "un socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "un dispositivo";
  return {};
}

std::string reason(const fs::path& folder, std::string_view system_text) {
  // A file (or anything but a folder) where the folder or one of the folders above it should be.
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      if (S_ISLNK(st.st_mode) && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) break;
      return fmt::format("{} non è una cartella", path_text(p));
    }
    if (p == p.parent_path()) break;
  }
  const fs::path lock = folder / config::kDataLockName;
  struct stat st {};
  if (::lstat(lock.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return fmt::format("al posto del file {} c’è una cartella", config::kDataLockName);
    if (const std::string kind = odd_kind(lock); !kind.empty())
      return fmt::format("al posto del file {} c’è {}", config::kDataLockName, kind);
  }
  return std::string(system_text);
}

}  // namespace

std::string data_folder_problem_text(const fs::path& folder, std::string_view system_text) {
  return fmt::format(
      "La cartella dati {} non è utilizzabile: {}. Finché resta così l’agente non legge la cassa, non "
      "invia dati e non salva impostazioni. Correggi la cartella, poi esci dall’app e riavviala.",
      path_text(folder), reason(folder, system_text));
}

}  // namespace mirvek::shell
