/*
 * Keeps the token in token.dat. save_token protects it for the current user, hex-encodes the blob
 * and writes it atomically with mode 0600. load_token undoes those steps and returns nullopt when
 * any of them fails. delete_token_file removes the entry, and token_preview shows the token's
 * first characters.
 */
#include "config/token_store.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_bytes.h"
#include "common/os_error.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/utf8.h"
#include "config/data_dir.h"
#include "platform/user_protect.h"

namespace mirvek::config {
namespace {

// Counted in code points by utf8_prefix: "abcdefgh" gives "abcdef…", and a token of six characters
// or fewer is shown whole with the suffix.
constexpr std::size_t kPreviewChars = 6;
constexpr std::string_view kPreviewSuffix = "\u2026";
// token.dat and token.tmp are for this user's eyes only.
constexpr mode_t kTokenFileMode = 0600;

// Clears a secret copy when it goes out of scope.
struct Wiped {
  std::string bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace

// Any platform failure becomes the fixed kProtectError text, and its detail is dropped.
Result<std::string> dpapi_protect(std::string_view plain) {
  auto r = platform::protect_for_user(plain);
  if (!r) return fail(std::string(kProtectError));
  return r;
}

Result<std::string> dpapi_unprotect(std::string_view blob) {
  auto r = platform::unprotect_for_user(blob);
  if (!r) return fail(std::string(kUnprotectError));
  return r;
}

Status save_token(std::string_view token, const std::filesystem::path& data_folder) {
  if (auto made = ensure_data_dir(data_folder); !made) return made;
  auto blob = dpapi_protect(token);
  if (!blob) return fail(std::move(blob.error()));
  return write_atomic(data_folder / kTokenFileName, hex_encode(*blob), kTokenFileMode);
}

std::optional<std::string> load_token(const std::filesystem::path& data_folder) {
  auto text = read_file_bytes(data_folder / kTokenFileName);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string blob;
  // trim_view lets a trailing line feed or surrounding spaces pass around the hex text.
  if (!hex_decode(trim_view(*text), blob)) return std::nullopt;
  auto plain = dpapi_unprotect(blob);
  if (!plain) return std::nullopt;
  // The decrypted buffer is wiped when guard leaves scope, including on the rejecting return. The
  // returned copy belongs to the caller and is not wiped.
  Wiped guard{std::move(*plain)};
  if (!is_valid_utf8(guard.bytes)) return std::nullopt;
  std::string token = guard.bytes;
  return token;
}

Status delete_token_file(const std::filesystem::path& data_folder) {
  const auto path = data_folder / kTokenFileName;
  struct stat st {};
  // lstat does not follow links, so a dangling link named token.dat still counts as present and is
  // unlinked. Any lstat failure, not only absence, counts as done.
  if (::lstat(path.c_str(), &st) != 0) return {};  // nothing to delete
  if (::unlink(path.c_str()) != 0) return fail(fmt::format("remove token: {}", last_os_error_text()));
  return {};
}

std::optional<std::string> token_preview(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  return utf8_prefix(*token, kPreviewChars) + std::string(kPreviewSuffix);
}

}  // namespace mirvek::config
