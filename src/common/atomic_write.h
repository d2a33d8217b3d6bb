#pragma once
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mirvek {

// The temporary name beside a target: the last extension replaced by "tmp" (config.json ->
// config.tmp, data -> data.tmp, .cfg -> .cfg.tmp).
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Replaces `target` so a reader sees the old or the new content, never a half-written file,
// even after a power cut: the bytes go to `tmp` (O_NOFOLLOW, O_CLOEXEC, created with `mode`),
// which is synced, renamed over the target, and then the folder is synced.
// Error texts are `error_prefix` followed by "create dir: {}", "write: {}" or "replace: {}".
// A target without a parent folder or a name touches nothing and gives `invalid_target_text`,
// or when that is empty invalid_target_message(target).
Status write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& tmp,
                         std::string_view bytes, mode_t mode = 0644, std::string_view error_prefix = "",
                         std::string_view invalid_target_text = "");
// The same for content too large to assemble in memory: `write` puts it into the descriptor of the
// temporary file and returns 0 or the errno of the step that failed.
Status write_file_atomic_with(const std::filesystem::path& target, const std::filesystem::path& tmp,
                              const std::function<int(int fd)>& write, mode_t mode = 0644,
                              std::string_view error_prefix = "", std::string_view invalid_target_text = "");

// "Percorso del file non valido: \"{target}\"", the target as path_text writes it: what a write
// says of a target it cannot place when its caller gives no text of its own.
std::string invalid_target_message(const std::filesystem::path& target);

// The pieces of the above, for a caller that places the file its own way (a link to a free name):
// `write` fills a new `tmp` (opened as a regular file, O_NOFOLLOW, O_CLOEXEC, created with and set
// to `mode`), which is then synced and closed. Returns 0, or the errno of the step that failed;
// once opened, a failed temporary file is removed.
int write_synced_temp(const std::filesystem::path& tmp, const std::function<int(int fd)>& write, mode_t mode);
// Syncs `folder`, making a rename, link or new file in it durable. Returns 0, or the errno of the
// step that failed; a caller that promises nothing on it may ignore it.
int sync_folder(const std::filesystem::path& folder);

}  // namespace mirvek
