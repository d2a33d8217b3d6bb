/*
 * Keeps a running SHA-256 of bytes fed in order, with a count of those bytes and a flag set when
 * any OpenSSL step fails. Ctx owns the OpenSSL context, reset starts it again, add feeds it, and
 * hex finishes a copy so that feeding can go on afterwards.
 */
#include "logs/prefix_hash.h"

#include <openssl/evp.h>

#include <array>
#include <new>

#include "common/sha256.h"

namespace mirvek::logs {

struct PrefixHash::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  Ctx() {
    // Failing here means a PrefixHash never holds a null context.
    if (md == nullptr) throw std::bad_alloc();
  }
  ~Ctx() { EVP_MD_CTX_free(md); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
};

PrefixHash::PrefixHash() : ctx_(std::make_unique<Ctx>()) { reset(); }
PrefixHash::~PrefixHash() = default;
PrefixHash::PrefixHash(PrefixHash&&) noexcept = default;
PrefixHash& PrefixHash::operator=(PrefixHash&&) noexcept = default;

void PrefixHash::reset() {
  // Assigned rather than OR'd, so a reset clears an earlier failure only when the new init
  // succeeds.
  failed_ = EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1;
  bytes_ = 0;
}

void PrefixHash::add(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) failed_ = true;
  // The count grows even after a failed update; hex() is what refuses.
  bytes_ += bytes.size();
}

std::optional<std::string> PrefixHash::hex() const {
  if (failed_) return std::nullopt;
  // The digest of a copy: the running hash goes on.
  Ctx copy;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_MD_CTX_copy_ex(copy.md, ctx_->md) != 1 ||
      EVP_DigestFinal_ex(copy.md, digest.data(), &length) != 1 || length != 32) {
    return std::nullopt;
  }
  // 32 bytes at two hex digits each make 64 characters.
  std::string out(64, '0');
  hex_lower_32(digest.data(), out.data());
  return out;
}

}  // namespace mirvek::logs
