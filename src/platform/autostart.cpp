/*
 * Keeps an XDG autostart desktop entry for the program in a machine-wide folder or in the user's
 * folder. Autostart::enable writes the entry machine-wide when that folder can be written and then
 * deletes the user's copy; otherwise it writes the entry to the user folder. Autostart::disable
 * deletes entries, or, when the machine-wide one must stay, writes a user entry carrying
 * Hidden=true. Autostart::is_enabled lets a present user entry decide and reads the machine-wide
 * one only when the user entry is absent. desktop_exec_quote builds the Exec value, and
 * desktop_exec_split reads it back into arguments.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/atomic_write.h"
#include "common/lines.h"
#include "common/os_error.h"
#include "common/product.h"
#include "common/text.h"

namespace mirvek::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntryFileName = "mirvek-4-cashlogy.desktop";
// Reading stops once the text passes this size, so at most this plus one 4096-byte buffer is held.
constexpr std::size_t kMaxEntryBytes = 1 << 20;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// True when this process could create or replace files in `dir`, creating it when missing.
bool folder_writable(const fs::path& dir) {
  // Walks up to the nearest path that exists, so a missing folder counts as creatable when its
  // closest existing ancestor is a writable, searchable directory. For example, a missing
  // /etc/xdg/autostart is judged by /etc/xdg.
  fs::path p = dir;
  while (true) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    // A status error is treated like a missing path, and the walk goes on to the parent.
    if (!ec && fs::exists(st)) {
      return fs::is_directory(st) && ::access(p.c_str(), W_OK | X_OK) == 0;
    }
    // At the root, or when a relative path runs out of parents, no existing ancestor was found.
    if (!p.has_parent_path() || p.parent_path() == p) return false;
    p = p.parent_path();
  }
}

enum class EntryState { Absent, InForce, Disabled };

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads one entry: absent, in force, or switched off by Hidden / X-GNOME-Autostart-enabled.
Result<EntryState> read_entry(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A missing file, or a non-directory somewhere in the path, means there is no entry rather
    // than a failure.
    if (err == ENOENT || err == ENOTDIR) return EntryState::Absent;
    return fail(fmt::format("lettura {}: {}", file.string(), os_error_text(err)));
  }
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("lettura {}: {}", file.string(), os_error_text(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxEntryBytes) break;  // an entry is a few lines; the rest cannot matter
  }
  ::close(fd);

  bool in_main_group = false;
  // Starts in force. Any Hidden=true or X-GNOME-Autostart-enabled=false in the main group makes it
  // Disabled, and no later line sets it back.
  EntryState state = EntryState::InForce;
  for_each_line(text, [&](std::string_view line, std::uint64_t) {
    const std::string_view l = trim_blanks(line);
    if (l.empty() || l.front() == '#') return true;
    if (l.front() == '[') {
      // Each group header switches the flag, so keys under other groups such as actions are
      // ignored.
      in_main_group = (l == "[Desktop Entry]");
      return true;
    }
    if (!in_main_group) return true;
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) return true;
    const std::string_view key = trim_blanks(l.substr(0, eq));
    // Only the value is lowered, so "Hidden=TRUE" counts but "hidden=true" does not.
    const std::string value = ascii_lower(trim_blanks(l.substr(eq + 1)));
    if (key == "Hidden" && value == "true") state = EntryState::Disabled;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") state = EntryState::Disabled;
    return true;
  });
  return state;
}

Status remove_entry(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  // A file that is already gone counts as removed.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return fail(fmt::format("rimozione {}: {}", file.string(), os_error_text(ec.value())));
  }
  return {};
}

Status write_entry(const fs::path& dir, std::string_view entry_name, std::string_view text) {
  // The atomic write makes the folder when it is missing.
  const fs::path target = dir / entry_name;
  return write_file_atomic(target, temp_path_for(target), text, 0644);
}

// The string-value escapes of a desktop entry.
std::string escape_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

AutostartPlaces autostart_places_from_env() {
  AutostartPlaces places;
  std::string dirs = env_or_empty("XDG_CONFIG_DIRS");
  // Takes the text before the first ':'; with no ':' find gives npos and the whole string is kept.
  // An empty or relative first entry falls back to /etc/xdg.
  std::string first = dirs.substr(0, dirs.find(':'));
  if (first.empty() || first.front() != '/') first = "/etc/xdg";
  places.machine_dir = fs::path(first) / "autostart";

  std::string home_cfg = env_or_empty("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored. Without HOME the folder becomes "./.config/autostart".
  if (home_cfg.empty() || home_cfg.front() != '/') {
    const std::string home = env_or_empty("HOME");
    home_cfg = (home.empty() ? std::string(".") : home) + "/.config";
  }
  places.user_dir = fs::path(home_cfg) / "autostart";
  return places;
}

Result<std::string> current_executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("percorso del programma: {}", os_error_text(ec.value())));
  return p.string();
}

std::string desktop_exec_quote(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return escape_value(quoted);
}

namespace {

// An Exec value with the string-value escapes (\s \n \t \r \\) undone.
Result<std::string> unescape_string_value(std::string_view value) {
  std::string v;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\') {
      v += c;
      continue;
    }
    // A backslash as the last character has nothing to escape.
    if (++i == value.size()) return fail("Exec: '\\' finale");
    switch (value[i]) {
      case 's':
        v += ' ';
        break;
      case 'n':
        v += '\n';
        break;
      case 't':
        v += '\t';
        break;
      case 'r':
        v += '\r';
        break;
      case '\\':
        v += '\\';
        break;
      default:
        return fail(fmt::format("Exec: escape sconosciuto \\{}", value[i]));
    }
  }
  return v;
}

bool exec_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// A "%%" at `i` - 1 (the '%' just read): `i` moves past the second '%'; any other field code fails.
Status field_code(std::string_view v, std::size_t& i) {
  // Only "%%" is accepted; field codes such as %f or %u are refused.
  if (i == v.size() || v[i] != '%') return fail("Exec: codice di campo non atteso");
  ++i;
  return {};
}

// The quoted argument opening at `i` (on its '"'), into `arg`; `i` moves past its closing quote.
Status quoted_argument(std::string_view v, std::size_t& i, std::string& arg) {
  ++i;
  while (i < v.size()) {
    const char c = v[i++];
    if (c == '"') {
      // The closing quote must be followed by a blank or the end, so "a"b fails.
      if (i < v.size() && !exec_blank(v[i])) return fail("Exec: testo dopo le virgolette");
      return {};
    }
    if (c == '\\') {
      if (i == v.size()) return fail("Exec: virgolette non chiuse");
      const char n = v[i++];
      if (n != '"' && n != '`' && n != '$' && n != '\\')
        return fail("Exec: escape non ammesso tra virgolette");
      arg += n;
    } else if (c == '%') {
      if (auto code = field_code(v, i); !code) return code;
      arg += '%';
    } else if (c == '`' || c == '$') {
      return fail("Exec: carattere riservato non protetto");
    } else {
      arg += c;
    }
  }
  return fail("Exec: virgolette non chiuse");
}

// The unquoted argument at `i`, into `arg`; `i` moves to the blank after it.
Status plain_argument(std::string_view v, std::size_t& i, std::string& arg) {
  // The blanks are in the set, but the loop stops at a blank before checking it, so only the other
  // characters can trigger the failure.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  while (i < v.size() && !exec_blank(v[i])) {
    const char c = v[i++];
    if (kReserved.find(c) != std::string_view::npos) return fail("Exec: carattere riservato non protetto");
    if (c == '%') {
      // field_code consumes the second '%', and the line below adds just one, so "%%" yields "%".
      if (auto code = field_code(v, i); !code) return code;
    }
    arg += c;
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> desktop_exec_split(std::string_view exec_value) {
  const auto v = unescape_string_value(exec_value);
  if (!v) return fail(v.error());
  std::vector<std::string> args;
  std::size_t i = 0;
  // Blank runs between arguments are skipped, so an empty or all-blank value gives an empty list.
  while (i < v->size()) {
    if (exec_blank((*v)[i])) {
      ++i;
      continue;
    }
    std::string arg;
    const Status read = (*v)[i] == '"' ? quoted_argument(*v, i, arg) : plain_argument(*v, i, arg);
    if (!read) return fail(read.error());
    args.push_back(std::move(arg));
  }
  return args;
}

Autostart::Autostart(std::string entry_name, std::string display_name, std::string executable,
                     AutostartPlaces places)
    : entry_name_(std::move(entry_name)),
      display_name_(std::move(display_name)),
      executable_(std::move(executable)),
      places_(std::move(places)) {}

Autostart Autostart::for_this_program() {
  // Without /proc the entry still names the program; the check does not depend on it.
  std::string exe = current_executable_path().value_or(std::string(kProductName));
  return Autostart(std::string(kEntryFileName), std::string(kProductName), std::move(exe),
                   autostart_places_from_env());
}

std::string Autostart::entry_text() const {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      escape_value(display_name_), desktop_exec_quote(executable_));
}

Status Autostart::enable() const {
  const std::string text = entry_text();
  // If the machine-wide write fails, control falls through to the user-folder write. If the write
  // succeeds, the result is that of deleting the user copy.
  if (folder_writable(places_.machine_dir)) {
    if (auto st = write_entry(places_.machine_dir, entry_name_, text); st) {
      // A user's entry takes precedence and could switch the machine-wide one off.
      return remove_entry(places_.user_dir / entry_name_);
    }
  }
  return write_entry(places_.user_dir, entry_name_, text);
}

Status Autostart::disable() const {
  const fs::path machine_entry = places_.machine_dir / entry_name_;
  auto machine = read_entry(machine_entry);
  bool machine_left = false;
  // A read error is treated like a present entry, and so is a Disabled one, so removal is tried in
  // both cases. The entry is left when the folder can't be written or the removal fails.
  if (!machine || *machine != EntryState::Absent) {
    machine_left = !(folder_writable(places_.machine_dir) && remove_entry(machine_entry));
  }
  // With no machine-wide entry left, deleting the user copy is enough to switch autostart off.
  if (!machine_left) return remove_entry(places_.user_dir / entry_name_);
  // The machine-wide entry stays: a hidden user's entry of the same name switches it off.
  return write_entry(places_.user_dir, entry_name_, entry_text() + "Hidden=true\n");
}

Result<bool> Autostart::is_enabled() const {
  auto user = read_entry(places_.user_dir / entry_name_);
  if (!user) return fail(user.error());
  // A user entry that is present decides alone, whether in force or disabled.
  if (*user != EntryState::Absent) return *user == EntryState::InForce;
  auto machine = read_entry(places_.machine_dir / entry_name_);
  if (!machine) return fail(machine.error());
  return *machine == EntryState::InForce;
}

}  // namespace mirvek::platform
