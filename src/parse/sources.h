#pragma once
// The source tags: which road a record came by. They go into the text-line identifiers and the
// agent's status, so their text never changes.
#include <string_view>

namespace mirvek::parse {

inline constexpr std::string_view kSourceLogs = "logs";
inline constexpr std::string_view kSourceConnector = "connector";

}  // namespace mirvek::parse
