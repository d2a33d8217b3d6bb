#include "platform/open_folder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/os_error.h"

extern char** environ;

namespace mirvek::platform {
namespace fs = std::filesystem;

namespace {

// "scheme:" as a URL starts (RFC 3986): a letter, then letters, digits, '+', '-' or '.'.
bool has_url_scheme(std::string_view text) {
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')))
    return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return true;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return false;
}

}  // namespace

Result<std::string> folder_to_open(std::string_view path) {
  if (path.empty()) return fail("percorso vuoto");
  if (path.find('\0') != std::string_view::npos) return fail("percorso non valido");
  if (has_url_scheme(path)) return fail("non è un percorso locale");
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(path)), ec);
  if (ec) return fail(os_error_text(ec.value()));
  // Resolved first: "run.sh/." or "run.sh/" must not slip past the test below as a path that
  // does not exist, and then reach the opener, which would take it for the file itself.
  abs = abs.lexically_normal();
  while (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  auto st = fs::status(abs, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) {
    // A file (a program, a document): show the folder that holds it instead of opening it.
    abs = abs.parent_path();
  }
  return abs.string();
}

Status open_folder(std::string_view path, const std::string& opener) {
  auto folder = folder_to_open(path);
  if (!folder) return fail(folder.error());

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child gets no input, and the default SIGPIPE and SIGXFSZ actions this process has switched off.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::string arg0 = opener;
  std::string arg1 = *folder;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, opener.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));

  // Left running; a detached thread only collects its exit so no zombie stays behind.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the child is reaped when this process ends; the folder still opens.
  }
  return {};
}

}  // namespace mirvek::platform
