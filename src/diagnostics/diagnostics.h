#pragma once
// The diagnostics package: one JSON file in the data folder describing the program, the machine,
// the configuration without the token, the Connector search, the log preview, the queue and the
// status, as of one moment.
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace mirvek::agent {
class AgentState;
}

namespace mirvek::diagnostics {

inline constexpr std::string_view kErrDataDir = "cartella dati: {}";
inline constexpr std::string_view kErrSerialize = "serialize diagnostica: {}";
inline constexpr std::string_view kErrWrite = "scrittura diagnostica: {}";
inline constexpr std::size_t kPreviewRows = 15;

// The package as a value (keys in ascending byte order at every level).
Json build_diagnostics(agent::AgentState& state);

// Builds the package and writes it as diagnostics-YYYYmmdd-HHMMSS.json (local time); the result is
// the file's full path.
Result<std::string> write_diagnostics_file(agent::AgentState& state);

}  // namespace mirvek::diagnostics
