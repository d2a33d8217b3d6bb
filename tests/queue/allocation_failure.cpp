// Replaces the plain forms of operator new and delete of this test binary (malloc and free, as the
// library's own do) so a test can make one allocation of its thread fail for real.
#include "allocation_failure.h"

#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t t_countdown = 0;  // 0: not armed
thread_local bool t_failed = false;

void* allocate(std::size_t size) {
  if (t_countdown != 0 && --t_countdown == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocate_nothrow(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace mirvek::testing {

FailAllocation::FailAllocation(std::size_t nth) {
  t_failed = false;
  t_countdown = nth;
}

FailAllocation::~FailAllocation() { t_countdown = 0; }

bool FailAllocation::failed() const { return t_failed; }

}  // namespace mirvek::testing
