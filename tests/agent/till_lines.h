#pragma once
// A till's log as the log-road tests write it: movement n is a deposit of n euros, one second after
// the one before, so the amounts the server receives name the lines that reached it.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mirvek::agent::testing {

inline std::string till_line(int n) {
  return fmt::format("2024-05-03 {:02}:{:02}:{:02};Versamento;{},00\n", 8 + n / 3600, n / 60 % 60, n % 60, n);
}

// The lines of movements [from, to).
inline std::string till_lines(int from, int to) {
  std::string out;
  for (int n = from; n < to; ++n) out += till_line(n);
  return out;
}

// The amounts, in cents, of movements [from, to).
inline std::vector<std::int64_t> cents_of(int from, int to) {
  std::vector<std::int64_t> out;
  for (int n = from; n < to; ++n) out.push_back(std::int64_t{n} * 100);
  return out;
}

}  // namespace mirvek::agent::testing
