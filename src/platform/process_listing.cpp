/*
 * Builds text in the shapes of two Windows command outputs from the Linux /proc tree.
 * process_listing_text walks the numeric entries of /proc, names each process and renders one CSV
 * line per process. tcp_listing_text parses the IPv4 and IPv6 TCP tables, keeps the listening
 * sockets, then matches each socket's inode against the socket links under every /proc/<pid>/fd it
 * can read to fill in the owner PID. Parsing and rendering are separate functions that read no
 * files, so they can be fed fixed text.
 */
#include "platform/process_listing.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

#include "common/fd.h"
#include "common/lines.h"

namespace mirvek::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint32_t> pid_of(const fs::path& entry) {
  const std::string name = entry.filename().string();
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // Only a name that is wholly a decimal number is a process folder: from_chars stops at the first
  // non-digit, so "12x" fails the end check, "self" fails to parse, and a number past 32 bits
  // gives an error.
  if (name.empty() || ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

std::optional<std::string> read_small_file(const fs::path& p) {
  std::string bytes;
  if (read_file_all(p, bytes) != 0) return std::nullopt;
  return bytes;
}

// The program's file name: the executable's name when it can be read (not truncated), else
// the kernel's short name of the process.
std::optional<std::string> process_name(const fs::path& proc_dir) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink(proc_dir / "exe", ec);
  if (!ec) {
    std::string name = exe.filename().string();
    constexpr std::string_view deleted = " (deleted)";
    // The kernel appends " (deleted)" to the link target once the executable file is removed; it
    // is cut off so the bare file name remains.
    if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    if (!name.empty()) return name;
  }
  // Reached when the exe link cannot be read or names nothing; comm ends with a newline, which the
  // loop below strips so no line break reaches the CSV.
  auto comm = read_small_file(proc_dir / "comm");
  if (!comm) return std::nullopt;
  while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\r')) comm->pop_back();
  return comm;
}

// Makes a name fit one quoted CSV field: a double quote becomes a single quote and each control
// byte (below 0x20, or 0x7f) becomes '?', so a"b followed by a newline and c comes out as a'b?c.
// Bytes from 0x80 up pass unchanged, so UTF-8 names stay intact.
std::string listing_safe(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '"')
      c = '\'';
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = '?';
  }
  return out;
}

// Text that does not start with a hex digit, or is too large for 32 bits, leaves v untouched, so
// the result is 0. Example: "1F90" gives 8080.
std::uint32_t hex_word(std::string_view s) {
  std::uint32_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return v;
}

}  // namespace

std::string render_process_listing(const std::vector<ProcessInfo>& processes) {
  std::string out;
  // Each line ends with CRLF and the last three fields are fixed. Example: name "bash", pid 42
  // gives "bash","42","Console","1","0 K".
  for (const auto& p : processes)
    out += fmt::format("\"{}\",\"{}\",\"Console\",\"1\",\"0 K\"\r\n", listing_safe(p.name), p.pid);
  return out;
}

std::string render_tcp_listing(const std::vector<ListeningSocket>& sockets) {
  // Columns are padded left-aligned to 6, 22, 22 and 15 characters, and the PID column is last and
  // unpadded.
  std::string out = "\r\nActive Connections\r\n\r\n";
  out += fmt::format("  {:<6} {:<22} {:<22} {:<15} {}\r\n", "Proto", "Local Address", "Foreign Address",
                     "State", "PID");
  for (const auto& s : sockets) {
    // IPv6 addresses are bracketed before the port, so "::1" with port 8080 gives "[::1]:8080";
    // the foreign address is always the unspecified one of the socket's family.
    const std::string local =
        s.v6 ? fmt::format("[{}]:{}", s.address, s.port) : fmt::format("{}:{}", s.address, s.port);
    const std::string foreign = s.v6 ? "[::]:0" : "0.0.0.0:0";
    out += fmt::format("  {:<6} {:<22} {:<22} {:<15} {}\r\n", "TCP", local, foreign, "LISTENING", s.pid);
  }
  return out;
}

std::vector<ListeningSocket> parse_proc_net_tcp(std::string_view table, bool v6) {
  std::vector<ListeningSocket> out;
  // A line with fewer than ten fields, not in state 0A, or with an address of unexpected length
  // returns before push_back and adds nothing.
  for_each_line(table, [&](std::string_view line, std::uint64_t number) {
    if (number == 1) return true;  // column titles
    std::istringstream fields{std::string(line)};
    // Ten fields are read so that the inode, the tenth column, is reached; the local field looks
    // like "0100007F:1F90", address and port in hex.
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode))
      return true;
    if (state != "0A") return true;  // TCP_LISTEN
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos) return true;
    const std::string_view hex_addr = std::string_view(local).substr(0, colon);
    ListeningSocket s;
    s.v6 = v6;
    s.port = static_cast<std::uint16_t>(hex_word(std::string_view(local).substr(colon + 1)));
    // An inode that does not parse stays 0.
    std::from_chars(inode.data(), inode.data() + inode.size(), s.inode);
    // The kernel prints each 32-bit word of the address in host byte order.
    char text[INET6_ADDRSTRLEN] = {};
    // Example on a little-endian host: "0100007F" parses to 0x0100007F, whose bytes in memory are
    // 7F 00 00 01, and inet_ntop prints 127.0.0.1.
    if (!v6 && hex_addr.size() == 8) {
      const std::uint32_t w = hex_word(hex_addr);
      in_addr a{};
      std::memcpy(&a.s_addr, &w, 4);
      if (!::inet_ntop(AF_INET, &a, text, sizeof text)) return true;
    } else if (v6 && hex_addr.size() == 32) {
      in6_addr a{};
      // Each of the four 8-digit groups is one word copied back in host order into successive
      // 4-byte slices, which puts the bytes back in network order as inet_ntop expects.
      for (int i = 0; i < 4; ++i) {
        const std::uint32_t w = hex_word(hex_addr.substr(static_cast<std::size_t>(i) * 8, 8));
        std::memcpy(reinterpret_cast<unsigned char*>(&a) + i * 4, &w, 4);
      }
      if (!::inet_ntop(AF_INET6, &a, text, sizeof text)) return true;
    } else {
      return true;
    }
    s.address = text;
    out.push_back(std::move(s));
    return true;
  });
  return out;
}

namespace {

// Socket inode -> owning PID, from the descriptors this process may look at.
std::map<std::uint64_t, std::uint32_t> socket_owners() {
  std::map<std::uint64_t, std::uint32_t> owners;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = pid_of(it->path());
    if (!pid) continue;
    // An fd folder that cannot be opened, as for another user's process or one that has just
    // ended, ends only this inner loop; the walk over /proc goes on.
    std::error_code fd_ec;
    for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd->path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
      std::uint64_t inode = 0;
      // A link reads like "socket:[12345]": the digits lie between the 8-character prefix and the
      // closing bracket.
      const char* first = target.data() + 8;
      const char* last = target.data() + target.size() - 1;
      // emplace keeps the first PID found for an inode, so a socket held by several processes is
      // credited to the first one in /proc order.
      if (std::from_chars(first, last, inode).ec == std::errc()) owners.emplace(inode, *pid);
    }
  }
  return owners;
}

}  // namespace

std::uint32_t own_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<std::string> process_listing_text() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return fail(fmt::format("/proc: {}", ec.message()));
  std::vector<ProcessInfo> processes;
  // Only failing to open /proc is an error; an error partway through ends the loop and the
  // processes gathered so far are still rendered.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto pid = pid_of(it->path());
    if (!pid) continue;
    // A process may end while the folder is read; it is simply left out.
    if (auto name = process_name(it->path())) processes.push_back({std::move(*name), *pid});
  }
  return render_process_listing(processes);
}

Result<std::string> tcp_listing_text() {
  const auto v4 = read_small_file("/proc/net/tcp");
  const auto v6 = read_small_file("/proc/net/tcp6");
  // Either table alone is enough, so a host without /proc/net/tcp6 still lists its IPv4 sockets.
  if (!v4 && !v6) return fail("/proc/net/tcp: not readable");
  std::vector<ListeningSocket> sockets;
  if (v4) sockets = parse_proc_net_tcp(*v4, false);
  if (v6) {
    auto more = parse_proc_net_tcp(*v6, true);
    sockets.insert(sockets.end(), more.begin(), more.end());
  }
  // Sockets whose inode has no visible owner keep pid 0.
  const auto owners = socket_owners();
  for (auto& s : sockets) {
    if (auto found = owners.find(s.inode); found != owners.end()) s.pid = found->second;
  }
  return render_tcp_listing(sockets);
}

}  // namespace mirvek::platform
