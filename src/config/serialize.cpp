// The three written forms of the configuration records, all from their one description.
#include <string>

#include "config/config.h"
#include "config/fields.h"

namespace mirvek::config {

// Defines, for one record type, the three writers declared in config.h. The value form comes from
// record_value, the compact form is appended to a fresh string, and the pretty form comes from
// record_pretty; all three walk the type's description in fields.h.
#define MIRVEK_WRITERS(T)                                      \
  Json serialize_value(const T& c) { return record_value(c); } \
  std::string serialize_compact(const T& c) {                  \
    std::string out;                                           \
    append_record_compact(out, c);                             \
    return out;                                                \
  }                                                            \
  std::string serialize_pretty(const T& c) { return record_pretty(c); }

// One expansion per record. A new record needs its description in fields.h and a line here.
MIRVEK_WRITERS(Config)
MIRVEK_WRITERS(SourceConfig)
MIRVEK_WRITERS(ConnectorConfig)
MIRVEK_WRITERS(LogsConfig)
MIRVEK_WRITERS(DestinationConfig)
MIRVEK_WRITERS(SystemConfig)

#undef MIRVEK_WRITERS

}  // namespace mirvek::config
