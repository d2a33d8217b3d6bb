#pragma once
// Data bound to the current user: AES-256-GCM under a random per-user key kept in
// <user data home>/mirvek/user.key (folder 0700, file 0600).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mirvek::platform {

// The key file's path, or none when the user has no data home.
std::optional<std::filesystem::path> user_key_path();

// Blob = version byte, 12-byte nonce, ciphertext, 16-byte tag. Creates the key on first use.
Result<std::string> protect_for_user(std::string_view plain);
// Fails for another user's key, a missing key, or a damaged or tampered blob. Never creates a key.
Result<std::string> unprotect_for_user(std::string_view blob);

}  // namespace mirvek::platform
