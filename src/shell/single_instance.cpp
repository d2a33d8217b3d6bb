/*
 * Decides, before any window exists, whether this launch is the first agent for this user and this
 * data folder or must hand over to a running one. instance_dir picks a folder only this user can
 * enter. claim_instance_in takes an exclusive lock file there and opens a listening socket beside
 * it, then claims the data folder's lock, retrying until a deadline. A launch that finds either
 * lock taken connects to the holder's socket and leaves. The first launch keeps both descriptors
 * and the data lock in its guard, and InstanceServer watches that socket, raising a signal for
 * each same-user connection.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "common/fd.h"
#include "common/os_error.h"
#include "common/product.h"

namespace mirvek::shell {

namespace fs = std::filesystem;

namespace {

constexpr char kLockName[] = "instance.lock";
constexpr char kSocketName[] = "instance.sock";
constexpr char kKnock[] = "show\n";

// lstat does not follow a symlink, so a symlink in place of the folder fails S_ISDIR. The folder
// must belong to this uid and give no group or other permission bits.
bool private_folder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

Result<fs::path> make_private_folder(const fs::path& dir) {
  // EEXIST is not an error here: an existing folder is judged by private_folder just below,
  // whoever made it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("instance folder {}: {}", dir.string(), os_error_text(errno)));
  }
  if (!private_folder(dir))
    return fail(fmt::format("instance folder {}: not a private folder of this user", dir.string()));
  return dir;
}

bool socket_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path must hold the path and its terminating NUL. On Linux, where sun_path has 108 bytes, a
  // 107-character path fits and a 108-character one is refused.
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Returns -1 on any failure. The caller then runs without a hand-over socket rather than failing.
// The socket is nonblocking so that accept_one's loop stops once no connection waits.
int listen_on(const fs::path& path) {
  sockaddr_un addr{};
  if (!socket_address(path, addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());  // left by an instance that ended; we hold the lock, so it is not live
  // Listening starts only after the lock is held, which is what makes the unlink just above
  // harmless.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True only when a connection was made and the send did not fail. A refused or missing socket
// gives false, so the caller tries again.
bool knock(const fs::path& path) {
  sockaddr_un addr{};
  if (!socket_address(path, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in this process; the
  // send just fails.
  if (ok) ok = ::send(fd, kKnock, sizeof kKnock - 1, MSG_NOSIGNAL) >= 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<fs::path> instance_dir() {
  // XDG_RUNTIME_DIR is used only when it is absolute and itself private. Once it is chosen, a
  // failure to make the subfolder is returned as is, with no retry under /tmp.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    if (private_folder(runtime)) return make_private_folder(fs::path(runtime) / kPackageName);
  }
  return make_private_folder(fs::path("/tmp") / fmt::format("{}-{}", kPackageName, ::getuid()));
}

InstanceClaim claim_instance(const fs::path& data_folder, std::chrono::milliseconds wait) {
  return claim_instance_in(instance_dir(), data_folder, wait);
}

InstanceClaim claim_instance_in(const Result<fs::path>& instance_folder, const fs::path& data_folder,
                                std::chrono::milliseconds wait) {
  // The first instance may still be starting: its socket appears shortly after its lock.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const auto step = std::chrono::milliseconds(25);
  // try_once runs at least once even when `wait` is zero, and the loop stops at the first true or
  // once the deadline has passed.
  auto knock_until_deadline = [&](const auto& try_once) {
    while (!try_once() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(step);
  };

  InstanceGuard guard;
  fs::path socket_path;
  // Without a per-user folder the guard stays empty and socket_path stays empty. The data folder's
  // lock below then decides alone.
  if (!instance_folder) {
    fmt::print(stderr, "single instance: {}\n", instance_folder.error());
  } else {
    const fs::path lock_path = *instance_folder / kLockName;
    socket_path = *instance_folder / kSocketName;
    // O_NOFOLLOW refuses a symlink planted at the lock's path; the file is created 0600 when
    // missing.
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
      fmt::print(stderr, "single instance: {}: {}\n", lock_path.string(), os_error_text(errno));
    } else if (try_lock_exclusive(lock_fd) == 0) {
      // The descriptor stays open in the guard for the process's life, because the lock lives only
      // as long as it does.
      guard.lock_fd = lock_fd;
      guard.listen_fd = listen_on(socket_path);
    } else {
      ::close(lock_fd);
      // The result is Later whether or not a knock got through before the deadline.
      knock_until_deadline([&] { return knock(socket_path); });
      return {InstanceRole::Later, {}, {}};
    }
  }
  // Without a per-user guard, this lock alone decides; it is never skipped.
  auto release = [&guard] {
    if (guard.listen_fd >= 0) ::close(guard.listen_fd);
    if (guard.lock_fd >= 0) ::close(guard.lock_fd);
  };
  std::optional<config::DataFolderLock> taken;
  std::string error;
  // Returning true ends the retries: on an error, on getting the lock, or once the holder's noted
  // socket took a knock. False retries every 25 ms until the deadline.
  knock_until_deadline([&] {
    auto claim = config::claim_data_folder(data_folder);
    if (!claim) {
      error = claim.error();
      return true;
    }
    if (claim->lock.held()) {
      taken.emplace(std::move(claim->lock));
      return true;
    }
    // The holder leaves where to reach it; until it has (or when it is another user's), try again.
    return !claim->holder_note.empty() && knock(claim->holder_note);
  });
  // The application goes on without the data folder: it keeps its per-user guard, so a later
  // launch still finds it and hands over.
  if (!error.empty()) return {InstanceRole::Failed, std::move(guard), std::move(error)};
  // The deadline passed with the data folder held elsewhere, so this launch gives up its per-user
  // lock and socket and leaves.
  if (!taken) {
    release();
    return {InstanceRole::Later, {}, {}};
  }
  // Where a later launch finds this one; none without a socket, so no old note leads elsewhere.
  (void)taken->set_note(guard.listen_fd >= 0 ? socket_path.native() : std::string());
  guard.data = std::move(*taken);
  return {InstanceRole::First, std::move(guard), {}};
}

InstanceServer::InstanceServer(int listen_fd, QObject* parent) : QObject(parent), listen_fd_(listen_fd) {
  // With no socket there is no notifier, so secondInstance is never raised.
  if (listen_fd_ < 0) return;
  notifier_ = new QSocketNotifier(listen_fd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { accept_one(); });
}

void InstanceServer::accept_one() {
  for (;;) {
    // Loops until accept4 fails, which on a nonblocking listener such as listen_on makes means
    // that no connection waits. Each connection is closed unread.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED gives the connecting process's uid. A connection from another user is closed
    // without raising the signal.
    const bool same_user =
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    ::close(fd);
    if (same_user) emit secondInstance();
  }
}

}  // namespace mirvek::shell
