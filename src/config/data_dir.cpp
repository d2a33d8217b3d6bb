/*
 * Makes the data folder with its parents and replaces files in it atomically, each through the
 * temporary sibling that temp_path_for derives. Failures are worded in the configuration's own
 * text.
 */
#include "config/data_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/atomic_write.h"
#include "common/os_error.h"
#include "common/path_text.h"

namespace mirvek::config {

namespace {

// The configuration's own wording, kept for its files alone; other targets name themselves.
constexpr std::string_view kInvalidConfigPathText = "Percorso di configurazione non valido";

}  // namespace

Status ensure_data_dir(const std::filesystem::path& data_folder) {
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  // create_directories succeeds on a folder that already exists; only a set error code counts as
  // failure.
  if (ec)
    return fail(fmt::format("Impossibile creare {}: {}", path_text(data_folder), os_error_text(ec.value())));
  return {};
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return write_file_atomic(path, temp_path_for(path), bytes, mode, "", kInvalidConfigPathText);
}

}  // namespace mirvek::config
