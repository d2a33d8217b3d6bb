#pragma once
// Shared helpers for the test binaries: fresh temporary folders, environment overrides, file I/O.
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvek::testing {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);

// Lowercase hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// Counts whole characters (code points) of valid UTF-8; an invalid byte counts as one.
std::size_t utf8_length(std::string_view text);

// Number of open file descriptors of this process.
std::size_t open_fd_count();

// Caps the size any file of this process may grow to, so a write past it fails for real (EFBIG),
// as on a full disk; SIGXFSZ is ignored meanwhile so the failure comes back as an error.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes);
  ~FileSizeCap();
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit before_{};
  void (*old_handler_)(int) = nullptr;
  bool ok_ = false;
};

// Runs `work`, which must not wait on the FIFOs at `fifos`, on a thread of its own. When it has not
// finished within `limit`, the FIFOs' other ends are opened (and drained) until it does, so the
// test can end, and the answer is false.
bool finishes_without_fifo_peer(const std::function<void()>& work,
                                const std::vector<std::filesystem::path>& fifos,
                                std::chrono::seconds limit = std::chrono::seconds(20));

}  // namespace mirvek::testing
