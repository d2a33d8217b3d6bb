/*
 * Implements the shared test helpers. Guards save the prior state in their constructor and restore
 * it in their destructor; this covers a temporary folder, an environment variable and a file-size
 * limit. The rest are whole-file read and write, a SHA-256 hex digest, a UTF-8 character count and
 * an open-descriptor count. A watchdog unblocks work stuck on FIFOs that have no peer.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include "common/sha256.h"
#include "common/utf8.h"

namespace mirvek::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "mirvek-test-XXXXXX").string();
  // mkdtemp replaces the X's in place with the created folder's name, so `templ` holds the final
  // path afterwards.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // Every error goes into `ec` and is ignored, since a destructor must not throw.
  std::error_code ec;
  // Make read-only folders left by a test removable again.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is saved first. A variable that was unset before is unset again rather than left
  // empty.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  // Opening and writing failures both show up in the stream state checked after the write.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Reads /proc/self/fd. The iterator holds a descriptor of its own while counting, so compare
// counts between calls rather than reading one on its own.
std::size_t open_fd_count() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

FileSizeCap::FileSizeCap(rlim_t bytes) {
  ::getrlimit(RLIMIT_FSIZE, &before_);
  // SIGXFSZ is ignored before the limit is lowered, so a write past the cap returns EFBIG instead
  // of killing the process.
  old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  rlimit capped = before_;
  capped.rlim_cur = bytes;
  // Only the soft limit changes; asking for more than the hard limit fails and leaves ok() false.
  ok_ = ::setrlimit(RLIMIT_FSIZE, &capped) == 0;
}

FileSizeCap::~FileSizeCap() {
  ::setrlimit(RLIMIT_FSIZE, &before_);
  ::signal(SIGXFSZ, old_handler_);
}

// The first wait covers the normal case. After that, every 50 ms each FIFO is opened read-write
// and non-blocking, which gives a blocked opener its peer. It is then drained and closed.
bool finishes_without_fifo_peer(const std::function<void()>& work, const std::vector<fs::path>& fifos,
                                std::chrono::seconds limit) {
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  // A writer let through may write after the other end is closed again: an error, not the end of
  // the test process.
  ::signal(SIGPIPE, SIG_IGN);
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    for (const auto& fifo : fifos) {
      const int end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (end < 0) continue;
      char buf[4096];
      while (::read(end, buf, sizeof buf) > 0) {
      }
      ::close(end);
    }
  }
  // Rethrows any exception `work` raised.
  done.get();
  return false;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  // `count` rises once per decode_utf8_at call, which moves `pos` past one character.
  for (std::size_t pos = 0; pos < text.size(); ++count) decode_utf8_at(text, pos);
  return count;
}

}  // namespace mirvek::testing
