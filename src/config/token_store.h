#pragma once
// The device token at rest: token.dat holds the lowercase hex of the user-protected token bytes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mirvek::config {

inline constexpr std::string_view kTokenFileName = "token.dat";
inline constexpr std::string_view kProtectError = "Cifratura DPAPI non riuscita";
inline constexpr std::string_view kUnprotectError = "Decifratura DPAPI non riuscita";

// Stores the token unchanged in `data_folder` (trimming and length checks are the caller's).
Status save_token(std::string_view token, const std::filesystem::path& data_folder);

// The token stored in `data_folder`, or nothing on any failure (missing, not hex, another user's,
// damaged).
std::optional<std::string> load_token(const std::filesystem::path& data_folder);

// Removes token.dat from `data_folder`; an absent file is a success. "remove token: {}" on failure.
Status delete_token_file(const std::filesystem::path& data_folder);

// The first 6 characters followed by "…"; nothing for nothing.
std::optional<std::string> token_preview(const std::optional<std::string>& token);

// Protection bound to the current user (the names are the system's own; on Linux the per-user
// AES-256-GCM key stands behind them).
Result<std::string> dpapi_protect(std::string_view plain);
Result<std::string> dpapi_unprotect(std::string_view blob);

}  // namespace mirvek::config
