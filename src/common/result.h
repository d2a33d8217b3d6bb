#pragma once
#include <expected>
#include <string>

namespace mirvek {

// Every operation that can fail returns its value or a human-readable error text ("context: cause").
template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace mirvek
