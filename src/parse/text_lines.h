#pragma once
// Free text lines (a text log's lines, the Connector's movements reply) as movement events.
// Pure functions of their arguments (the clock and zone only read): safe from any thread, each
// keeping its scratch space per thread; what they return belongs to the caller.
#include <optional>
#include <string_view>

#include "common/local_zone.h"
#include "common/time.h"
#include "parse/dates.h"
#include "parse/payload.h"
#include "parse/sources.h"

namespace mirvek::parse {

// One free text line as an event; `source` (kSourceLogs or kSourceConnector) goes into its
// identifier. None when the line names neither a kind nor an amount.
std::optional<EventPayload> parse_text_line(std::string_view line, char32_t delimiter, CivilDate default_date,
                                            std::string_view source, const Clock& clock,
                                            const LocalZone& zone);
// The same, written into `out` (a default-constructed record); false when the line gives no event.
bool parse_text_line_into(EventPayload& out, std::string_view line, char32_t delimiter,
                          CivilDate default_date, std::string_view source, const Clock& clock,
                          const LocalZone& zone);

}  // namespace mirvek::parse
