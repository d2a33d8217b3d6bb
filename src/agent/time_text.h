#pragma once
// The agent's own time texts: RFC 3339 written in UTC with +00:00, and read back strictly.
#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"

namespace mirvek::agent {

// "2026-03-05T07:04:09+00:00", with a fraction of 3, 6 or 9 digits only when it is not zero.
std::string utc_text(Instant t);

// An RFC 3339 date-time: "T", "t" or a blank between date and time, an optional fraction, and the
// offset Z, z or +hh:mm / -hh:mm. Anything else, or an impossible date or time, gives nothing.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace mirvek::agent
