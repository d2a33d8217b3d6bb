#pragma once
// Looking for the Cashlogy Connector on this computer without sending it any command: which
// process runs it, on which TCP ports that process listens, and which of them accepts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"

namespace mirvek::connector {

struct PortProbe {
  std::uint16_t port = 0;
  bool ok = false;
  std::optional<std::string> response;
  std::optional<std::string> error;
};

struct DiscoveryResult {
  std::optional<std::string> process;
  std::vector<std::uint32_t> pids;
  std::vector<std::uint16_t> ports;
  std::optional<std::uint16_t> chosenPort;
  std::vector<PortProbe> examined;
  std::optional<std::string> response;  // always null: the search reads no reply
  std::vector<std::string> notes;
};

}  // namespace mirvek::connector

namespace mirvek {

template <>
struct RecordDescription<connector::PortProbe> {
  using T = connector::PortProbe;
  static constexpr std::string_view name = "PortProbe";
  static constexpr std::tuple fields{field("port", &T::port), field("ok", &T::ok),
                                     field("response", &T::response), field("error", &T::error)};
};

template <>
struct RecordDescription<connector::DiscoveryResult> {
  using T = connector::DiscoveryResult;
  static constexpr std::string_view name = "DiscoveryResult";
  static constexpr std::tuple fields{
      field("process", &T::process),       field("pids", &T::pids),         field("ports", &T::ports),
      field("chosenPort", &T::chosenPort), field("examined", &T::examined), field("response", &T::response),
      field("notes", &T::notes),
  };
};

}  // namespace mirvek

namespace mirvek::connector {

inline constexpr std::string_view kProbeHost = "127.0.0.1";
inline constexpr std::uint16_t kKnownPorts[] = {8092, 8093, 8091, 8090, 15601};
inline constexpr std::string_view kProbeOk = "porta in ascolto · nessun comando inviato";
inline constexpr std::string_view kNoteNoProcess = "Nessun processo CashlogyConnector in esecuzione";
inline constexpr std::string_view kNoteKnownPorts = "Nessuna porta in ascolto trovata: provo le porte note";
inline constexpr std::string_view kNoteClosing =
    "Nessun comando inviato durante la ricerca. Usa «Prova connessione» per una lettura esplicita.";

// One line of the process listing: image name as printed (quotes removed) and PID.
struct ProcessEntry {
  std::string name;
  std::uint32_t pid = 0;
  bool operator==(const ProcessEntry&) const = default;
};

// Reads the output of `tasklist /FO CSV /NH`; lines that are not records are skipped.
std::vector<ProcessEntry> parse_process_listing(std::string_view output);

// True when the lower-cased image name contains "cashlogy" or "connector".
bool is_connector_process(std::string_view image_name);

// Reads the output of `netstat -ano -p tcp`: the ports in state LISTENING whose PID is among
// `pids`, each once, in order of first appearance.
std::vector<std::uint16_t> parse_listening_ports(std::string_view output,
                                                 const std::vector<std::uint32_t>& pids);

// Where the two listings come from. An empty optional means the listing could not be obtained.
struct ListingSource {
  std::function<std::optional<std::string>()> processes;
  std::function<std::optional<std::string>()> tcp_endpoints;
};

// The listings of this machine (from the platform layer).
ListingSource system_listings();

// The whole search; never fails. Each probe connects to 127.0.0.1 within `probe_timeout`
// and closes at once without writing or reading. This process itself is never a candidate.
DiscoveryResult locate_connector(std::chrono::milliseconds probe_timeout, const ListingSource& listings);

// Compact JSON text in declaration order (the reply of the search command).
std::string serialize_discovery_result_compact(const DiscoveryResult& result);
// JSON values whose objects keep their keys in byte order (the diagnostics document).
Json serialize_port_probe_value(const PortProbe& probe);
Json serialize_discovery_result_value(const DiscoveryResult& result);

}  // namespace mirvek::connector
