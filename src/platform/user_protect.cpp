/*
 * Seals strings with AES-256-GCM under a random 32-byte key kept in a file of its own below the
 * user's data folder. protect_for_user creates the key on first use and then reads it;
 * unprotect_for_user only reads it, so a missing key makes it fail instead of making a new key
 * that could not open older blobs. A blob is a version byte, a 12-byte nonce, the ciphertext and a
 * 16-byte tag, and the version byte is also fed in as associated data, so changing it makes
 * decryption fail.
 */
#include "platform/user_protect.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "common/atomic_write.h"
#include "common/fd.h"
#include "common/os_error.h"
#include "platform/data_root.h"

namespace mirvek::platform {
namespace {

// Written as each blob's first byte and authenticated as associated data; a blob starting with any
// other byte is refused.
constexpr unsigned char kBlobVersion = 1;
// With these sizes the shortest blob, that of an empty plaintext, is 1 + 12 + 16 = 29 bytes.
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
using Key = std::array<unsigned char, kKeyLen>;

struct CipherCtx {
  // EVP_CIPHER_CTX_new may return null, which both cipher functions check before use; copying is
  // deleted so the context is freed exactly once.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

// Wipes the key from memory however the caller leaves.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { OPENSSL_cleanse(key.data(), key.size()); }
};

Status read_key(const std::filesystem::path& path, Key& out) {
  // O_NOFOLLOW makes the open fail when the key path is a symbolic link, so the checks below apply
  // to the file itself.
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f.valid()) return fail(fmt::format("user key: {}", last_os_error_text()));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail(fmt::format("user key: {}", last_os_error_text()));
  // A key that others can read or change protects nothing, so it is refused rather than used.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail("user key: not a private file of this user");
  }
  // The size is checked first so a truncated or padded file fails at once; the loop then reads
  // exactly 32 bytes, retrying on EINTR, and end of file before that is a short read.
  if (st.st_size != static_cast<off_t>(kKeyLen)) return fail("user key: wrong size");
  std::size_t got = 0;
  while (got < kKeyLen) {
    ssize_t n = ::read(f.get(), out.data() + got, kKeyLen - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("user key: short read");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Creates the key once. link() publishes it only if no key exists yet, so two processes starting
// together agree on one key and a present key is never overwritten.
Status create_key(const std::filesystem::path& path) {
  const auto folder = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  // The key folder is made with mode 0700; a folder that already exists is accepted as it is.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("user key: {}", last_os_error_text()));
  }
  KeyHolder fresh;
  if (RAND_bytes(fresh.key.data(), kKeyLen) != 1) return fail("user key: no random bytes");
  // Eight random bytes, printed as sixteen hex digits beside the PID, name the temporary file.
  std::array<unsigned char, 8> tag{};
  if (RAND_bytes(tag.data(), tag.size()) != 1) return fail("user key: no random bytes");
  // A name of its own per attempt, so concurrent first uses never touch each other's file.
  const auto tmp = folder / fmt::format("user.key.{}.{:02x}.tmp", ::getpid(), fmt::join(tag, ""));
  {
    // O_EXCL with mode 0600 makes a new file only its owner can read, and refuses any file or link
    // already at that name.
    UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f.valid()) return fail(fmt::format("user key: {}", last_os_error_text()));
    Status w;
    if (const int err =
            write_all(f.get(), std::string_view(reinterpret_cast<const char*>(fresh.key.data()), kKeyLen));
        err != 0) {
      w = fail(os_error_text(err));
    }
    // The key reaches the disk before it is published; on a write or flush failure the temporary
    // file is removed.
    if (w && ::fsync(f.get()) != 0) w = fail(last_os_error_text());
    if (!w) {
      ::unlink(tmp.c_str());
      return fail(fmt::format("user key: {}", w.error()));
    }
  }
  const int linked = ::link(tmp.c_str(), path.c_str());
  // errno is saved here because the unlink below may overwrite it.
  const int link_err = errno;
  ::unlink(tmp.c_str());
  // EEXIST means another process published first; that counts as success and read_key then loads
  // that key. The temporary name is removed in every case.
  if (linked != 0 && link_err != EEXIST) return fail(fmt::format("user key: {}", os_error_text(link_err)));
  sync_folder(folder);
  return {};
}

Status obtain_key(Key& out, bool create) {
  auto path = user_key_path();
  if (!path) return fail("user key: no home folder");
  struct stat st {};
  // With create set, a key is made only when lstat reports the path absent; any other lstat
  // failure, or an existing entry, goes straight to read_key, which reports it.
  if (create && ::lstat(path->c_str(), &st) != 0 && errno == ENOENT) {
    if (auto c = create_key(*path); !c) return c;
  }
  return read_key(*path, out);
}

}  // namespace

std::optional<std::filesystem::path> user_key_path() {
  auto home = user_data_home();
  if (!home) return std::nullopt;
  // Always below the user's own data folder, even when data_root points elsewhere through
  // PROGRAMDATA.
  return *home / "mirvek" / "user.key";
}

Result<std::string> protect_for_user(std::string_view plain) {
  KeyHolder k;
  if (auto s = obtain_key(k.key, true); !s) return fail(s.error());
  std::array<unsigned char, kNonceLen> nonce{};
  // A fresh random nonce for every call, since GCM must not reuse a nonce under one key.
  if (RAND_bytes(nonce.data(), kNonceLen) != 1) return fail("protect: no random bytes");

  CipherCtx c;
  const unsigned char aad = kBlobVersion;
  // Example: a 5-byte plaintext gives a 1 + 12 + 5 + 16 = 34-byte blob.
  std::string out(1 + kNonceLen + plain.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  o[0] = kBlobVersion;
  std::copy(nonce.begin(), nonce.end(), o + 1);
  int len = 0;
  int total = 0;
  // The cipher is chosen first without key, the nonce length is set to 12, then key and nonce are
  // given; the version byte goes in as associated data with a null output before any plaintext.
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, k.key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, &aad, 1) != 1 ||
      EVP_EncryptUpdate(c.ctx, o + 1 + kNonceLen, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return fail("protect: cipher failed");
  }
  total = len;
  // GCM adds no padding, so Final writes nothing more and the tag lands in the string's last 16
  // bytes.
  if (EVP_EncryptFinal_ex(c.ctx, o + 1 + kNonceLen + total, &len) != 1) return fail("protect: cipher failed");
  total += len;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, o + 1 + kNonceLen + total) != 1) {
    return fail("protect: cipher failed");
  }
  return out;
}

Result<std::string> unprotect_for_user(std::string_view blob) {
  // Anything shorter than 29 bytes or with another first byte is refused before the key file is
  // read.
  if (blob.size() < 1 + kNonceLen + kTagLen || static_cast<unsigned char>(blob[0]) != kBlobVersion) {
    return fail("unprotect: not a protected blob");
  }
  KeyHolder k;
  // create is false: with no key file, this fails instead of making a new key.
  if (auto s = obtain_key(k.key, false); !s) return fail(s.error());
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  // Example: a 34-byte blob holds 34 - 1 - 12 - 16 = 5 bytes of ciphertext, and the tag is its
  // last 16 bytes.
  const std::size_t ct_len = blob.size() - 1 - kNonceLen - kTagLen;
  std::array<unsigned char, kTagLen> tag{};
  std::copy(b + 1 + kNonceLen + ct_len, b + blob.size(), tag.begin());

  CipherCtx c;
  const unsigned char aad = kBlobVersion;
  std::string out(ct_len, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The expected tag is set before Final, which compares it with the tag computed over the version
  // byte and ciphertext.
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, k.key.data(), b + 1) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, &aad, 1) != 1 ||
      EVP_DecryptUpdate(c.ctx, o, &len, b + 1 + kNonceLen, static_cast<int>(ct_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1) {
    // Partly decrypted bytes are wiped before the failure is returned.
    OPENSSL_cleanse(out.data(), out.size());
    return fail("unprotect: cipher failed");
  }
  const int total = len;
  // A wrong key, or any changed byte of version, nonce, ciphertext or tag, fails here.
  if (EVP_DecryptFinal_ex(c.ctx, o + total, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail("unprotect: authentication failed");
  }
  // Only once the tag checks out is the output trimmed to the bytes written and returned.
  out.resize(static_cast<std::size_t>(total + len));
  return out;
}

}  // namespace mirvek::platform
