#pragma once
// Start at login through an XDG autostart desktop entry. The entry goes into the machine-wide
// autostart folder when this process may write there, else into the user's; the check reads both,
// the user's entry taking precedence as the XDG rules say.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace mirvek::platform {

struct AutostartPlaces {
  std::filesystem::path machine_dir;  // first entry of XDG_CONFIG_DIRS (default /etc/xdg) + "autostart"
  std::filesystem::path user_dir;     // XDG_CONFIG_HOME (default ~/.config) + "autostart"
};

// The two folders as the current environment names them.
AutostartPlaces autostart_places_from_env();

// The running executable's path (from /proc/self/exe), or an error text.
Result<std::string> current_executable_path();

// One argument of an Exec line, quoted by the desktop-entry rules: in double quotes, with '"', '`',
// '$' and '\' escaped by a backslash, '%' doubled, and then the string-value escapes applied
// ('\' -> "\\", newline -> "\n", tab -> "\t", carriage return -> "\r").
std::string desktop_exec_quote(std::string_view argument);

// The Exec value read back into its arguments (string-value escapes undone, then quoting);
// an error text for a malformed value.
Result<std::vector<std::string>> desktop_exec_split(std::string_view exec_value);

class Autostart {
 public:
  // `entry_name` is the file name of the desktop entry ("mirvek-4-cashlogy.desktop"); `display_name`
  // its Name; `executable` the program started at login, with no extra arguments.
  Autostart(std::string entry_name, std::string display_name, std::string executable, AutostartPlaces places);

  // This program, in the folders the environment names.
  static Autostart for_this_program();

  // Writes the entry (machine-wide folder when writable, else the user's).
  Status enable() const;
  // Removes the entry from every folder that holds it; an absent entry is a success.
  Status disable() const;
  // Whether an entry is in force: the user's entry when there is one, else the machine-wide one;
  // an entry marked Hidden=true or X-GNOME-Autostart-enabled=false is not in force.
  Result<bool> is_enabled() const;

  const AutostartPlaces& places() const { return places_; }
  // The entry's full text.
  std::string entry_text() const;

 private:
  std::string entry_name_;
  std::string display_name_;
  std::string executable_;
  AutostartPlaces places_;
};

}  // namespace mirvek::platform
