#pragma once
// Allocation failures on demand, for this test binary only: its operator new counts the calling
// thread's allocations while armed and throws std::bad_alloc at the one chosen.

#include <cstddef>

namespace mirvek::testing {

// While alive, the `nth` allocation of this thread through operator new (1 for the next) throws
// std::bad_alloc; later ones succeed again.
class FailAllocation {
 public:
  explicit FailAllocation(std::size_t nth);
  ~FailAllocation();
  FailAllocation(const FailAllocation&) = delete;
  FailAllocation& operator=(const FailAllocation&) = delete;
  // Whether the chosen allocation came (and failed).
  bool failed() const;
};

}  // namespace mirvek::testing
