#pragma once
// MIRVEK_TEST_SIMULATOR_PORT: the port an end-to-end test gives the built-in simulator of the
// executable it starts (the desktop tests' agent, the command harness), so that no test depends on
// 18092 being free. The shipped executable never reads it.
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace mirvek::testing {

// The port named by the variable; nothing when it is unset or not a port number (1-65535).
inline std::optional<std::uint16_t> simulator_port_from_env() {
  const char* text = std::getenv("MIRVEK_TEST_SIMULATOR_PORT");
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const unsigned long port = std::strtoul(text, &end, 10);
  if (*end == '\0' && port > 0 && port <= 65535) return static_cast<std::uint16_t>(port);
  return std::nullopt;
}

}  // namespace mirvek::testing
