#pragma once
// The running processes and the listening TCP sockets of this machine, read from /proc and
// written as text in the shapes of `tasklist /FO CSV /NH` and `netstat -ano -p tcp`, so the
// Connector search parses them with its own parsers. Nothing runs through a shell.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace mirvek::platform {

struct ProcessInfo {
  std::string name;  // the program's file name
  std::uint32_t pid = 0;
};

struct ListeningSocket {
  std::string address;  // "127.0.0.1" or "::1" (no brackets)
  bool v6 = false;
  std::uint16_t port = 0;
  std::uint64_t inode = 0;
  std::uint32_t pid = 0;  // 0 when the owner is not visible to this process
};

// Every process of /proc as tasklist CSV lines, one per process:
// "name","pid","Console","1","0 K". Quotes and control characters in a name are replaced so a
// name can never be read as more than one field or line.
Result<std::string> process_listing_text();

// The listening TCP sockets of /proc/net/tcp and /proc/net/tcp6, with their owning PIDs, as
// netstat prints them (a title, a header line, then one "TCP" line per socket).
Result<std::string> tcp_listing_text();

// This process's own id, as the process listing writes it.
std::uint32_t own_process_id();

// The pieces, for tests.
std::string render_process_listing(const std::vector<ProcessInfo>& processes);
std::string render_tcp_listing(const std::vector<ListeningSocket>& sockets);
// The sockets in state LISTEN of one /proc/net/tcp or tcp6 table (pid left 0).
std::vector<ListeningSocket> parse_proc_net_tcp(std::string_view table, bool v6);

}  // namespace mirvek::platform
