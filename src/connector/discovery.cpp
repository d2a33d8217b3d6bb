/*
 * Finds the Connector from two text listings without sending it any command. locate_connector
 * keeps the PIDs of matching image names other than its own. It feeds them to
 * parse_listening_ports over the TCP listing, falls back to kKnownPorts when no port is found,
 * then opens and closes a connection to each port. Listings come through ListingSource, and a
 * missing listing reads as empty text.
 */
#include "connector/discovery.h"

#include <algorithm>
#include <charconv>

#include "common/lines.h"
#include "common/text.h"
#include "common/utf8.h"
#include "connector/socket.h"
#include "platform/process_listing.h"

namespace mirvek::connector {

namespace {

// The output's lines: split at LF, a CR just before the LF dropped, a last line without LF kept.
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line, std::uint64_t) {
    lines.push_back(line);
    return true;
  });
  return lines;
}

// Strips every leading and trailing double quote, not just one pair: ""x"" becomes x.
std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Unsigned decimal: digits only, one optional leading '+', no overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  // from_chars accepts no sign, so '+' is removed first, and a lone "+" then fails as empty.
  // Out-of-range values and trailing characters also fail: "70000" as uint16_t gives nothing, and
  // so does "12a".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Tokens separated by runs of Unicode white space; no empty tokens.
std::vector<std::string_view> white_space_tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0, token_start = std::string_view::npos;
  while (pos < line.size()) {
    const std::size_t at = pos;
    // decode_utf8_at moves pos past one code point while at keeps its start, so token bounds fall
    // on character boundaries.
    const char32_t cp = decode_utf8_at(line, pos);
    if (is_white_space(cp)) {
      if (token_start != std::string_view::npos) tokens.push_back(line.substr(token_start, at - token_start));
      token_start = std::string_view::npos;
    } else if (token_start == std::string_view::npos) {
      token_start = at;
    }
  }
  if (token_start != std::string_view::npos) tokens.push_back(line.substr(token_start));
  return tokens;
}

PortProbe probe_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  PortProbe probe;
  probe.port = port;
  // Success means only that the connection opened; the response is the fixed note, never anything
  // from the peer.
  auto conn = open_connection(kProbeHost, port, timeout);
  if (conn) {
    // Nothing is written or read: the connection is closed as it goes out of scope.
    probe.ok = true;
    probe.response = std::string(kProbeOk);
  } else {
    probe.error = std::move(conn.error());
  }
  return probe;
}

}  // namespace

std::vector<ProcessEntry> parse_process_listing(std::string_view output) {
  const std::string text = utf8_lossy(output);
  std::vector<ProcessEntry> entries;
  for (std::string_view line : output_lines(text)) {
    // With the outer quotes gone, the CSV line "a","1","x" splits at each "," into a, 1 and x.
    // pieces[1] is the PID.
    line = trim_quotes(trim_view(line));
    if (line.empty()) continue;
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
      const std::size_t sep = line.find("\",\"", start);
      if (sep == std::string_view::npos) {
        pieces.push_back(line.substr(start));
        break;
      }
      pieces.push_back(line.substr(start, sep - start));
      start = sep + 3;
    }
    // Lines with fewer than two columns or a non-numeric PID, such as blank lines, are skipped.
    if (pieces.size() < 2) continue;
    const auto pid = parse_unsigned<std::uint32_t>(trim_quotes(pieces[1]));
    if (!pid) continue;
    entries.push_back({std::string(trim_quotes(pieces[0])), *pid});
  }
  return entries;
}

bool is_connector_process(std::string_view image_name) {
  const std::string lowered = to_lower(image_name);
  return lowered.find("cashlogy") != std::string::npos || lowered.find("connector") != std::string::npos;
}

std::vector<std::uint16_t> parse_listening_ports(std::string_view output,
                                                 const std::vector<std::uint32_t>& pids) {
  const std::string text = utf8_lossy(output);
  std::vector<std::uint16_t> ports;
  for (std::string_view line : output_lines(text)) {
    const auto tokens = white_space_tokens(line);
    if (tokens.size() < 5) continue;
    if (!equals_ascii_nocase(tokens[3], "listening")) continue;
    const auto pid = parse_unsigned<std::uint32_t>(tokens[4]);
    if (!pid || std::find(pids.begin(), pids.end(), *pid) == pids.end()) continue;
    std::string_view local = tokens[1];
    // The port follows the last colon, so the IPv6 form [::]:8092 also gives 8092.
    const std::size_t colon = local.rfind(':');
    if (colon != std::string_view::npos) local = local.substr(colon + 1);
    const auto port = parse_unsigned<std::uint16_t>(local);
    if (!port) continue;
    // The linear check keeps first-appearance order, and IPv4 and IPv6 rows for the same port
    // count once.
    if (std::find(ports.begin(), ports.end(), *port) == ports.end()) ports.push_back(*port);
  }
  return ports;
}

ListingSource system_listings() {
  // Adapts a platform call that returns Result to the optional form of ListingSource, dropping the
  // error text.
  auto wrap = [](Result<std::string> (*list)()) {
    return [list]() -> std::optional<std::string> {
      auto text = list();
      if (!text) return std::nullopt;
      return std::move(*text);
    };
  };
  return {wrap(&platform::process_listing_text), wrap(&platform::tcp_listing_text)};
}

DiscoveryResult locate_connector(std::chrono::milliseconds probe_timeout, const ListingSource& listings) {
  DiscoveryResult result;

  const auto processes = listings.processes ? listings.processes() : std::nullopt;
  // The agent's own executable is named after the machine ("cashlogy"): it is never the
  // Connector, and the ports it listens on (the simulator's among them) are not the Connector's.
  const std::uint32_t self = platform::own_process_id();
  // process keeps the first matching name only, while pids gathers every match, so several
  // processes can contribute ports.
  for (const ProcessEntry& entry : parse_process_listing(processes.value_or(""))) {
    if (entry.pid == self || !is_connector_process(entry.name)) continue;
    if (!result.process) result.process = entry.name;
    result.pids.push_back(entry.pid);
  }

  const auto endpoints = listings.tcp_endpoints ? listings.tcp_endpoints() : std::nullopt;
  result.ports = parse_listening_ports(endpoints.value_or(""), result.pids);

  if (!result.process) result.notes.emplace_back(kNoteNoProcess);
  if (result.ports.empty()) {
    result.notes.emplace_back(kNoteKnownPorts);
    result.ports.assign(std::begin(kKnownPorts), std::end(kKnownPorts));
  }

  // Every port is probed even after one accepts. chosenPort is the first that accepted, and
  // examined lists all probes in order.
  for (const std::uint16_t port : result.ports) {
    PortProbe probe = probe_port(port, probe_timeout);
    if (probe.ok && !result.chosenPort) result.chosenPort = port;
    result.examined.push_back(std::move(probe));
  }

  if (result.chosenPort) result.notes.emplace_back(kNoteClosing);
  return result;
}

std::string serialize_discovery_result_compact(const DiscoveryResult& result) {
  return record_compact(result);
}
Json serialize_port_probe_value(const PortProbe& probe) { return record_value(probe); }
Json serialize_discovery_result_value(const DiscoveryResult& result) { return record_value(result); }

}  // namespace mirvek::connector
