#pragma once
// SHA-256 of a file's first bytes, taken as the file is read piece by piece: what a file's resume
// point remembers of the bytes before it, so a file rewritten or edited in place is never taken for
// one that only grew.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirvek::logs {

class PrefixHash {
 public:
  PrefixHash();
  ~PrefixHash();
  PrefixHash(PrefixHash&&) noexcept;
  PrefixHash& operator=(PrefixHash&&) noexcept;

  // Starts again from no bytes.
  void reset();
  void add(std::string_view bytes);
  // The digest of the bytes added so far, as 64 lowercase hex digits; more may be added after.
  // Nothing when the digest library failed at any step since the last reset: such a prefix
  // vouches for no file, so no resume can rest on it.
  std::optional<std::string> hex() const;
  std::uint64_t bytes() const { return bytes_; }

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  std::uint64_t bytes_ = 0;
  bool failed_ = false;
};

}  // namespace mirvek::logs
