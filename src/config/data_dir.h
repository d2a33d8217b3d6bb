#pragma once
// The data folder and the atomic replacement of the files kept in it.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/data_root.h"

namespace mirvek::config {

// <root>/Mirvek/Trevalcor (see platform::data_dir).
using platform::data_dir;

// Creates `data_folder` with its parents; "Impossibile creare {}: {}" on failure.
Status ensure_data_dir(const std::filesystem::path& data_folder);

// Replaces one of the configuration's files (config.json, token.dat) through its temporary sibling
// (config.json -> config.tmp), synced to disk. Errors: "Percorso di configurazione non valido" (a
// path without a folder or a name), "create dir: {}", "write: {}", "replace: {}".
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

}  // namespace mirvek::config
