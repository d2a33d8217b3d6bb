#pragma once
// The one place that asks the kernel for large (2 MiB) pages.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace mirvek::agent {

// Which part of the memory gets the advice.
enum class LargePageRange {
  // `data` begins a mapping of its own, `bytes` long: the whole mapping gets it, so it stays one
  // mapping that can still be remapped as a whole.
  whole_mapping,
  // Memory inside a mapping that is not ours (the allocator's): only the whole 2 MiB pages that
  // lie inside it get it, so nothing around it changes.
  aligned_inside,
};

// Asks for large pages under memory about to be filled: filling it then takes a page fault per
// 2 MiB, not per 4 KiB, and random probes into it miss the address cache less. Only a hint; a
// system without the advice ignores it.
inline void prefer_large_pages(void* data, std::size_t bytes, LargePageRange range) {
#if defined(MADV_HUGEPAGE)
  if (range == LargePageRange::whole_mapping) {
    ::madvise(data, bytes, MADV_HUGEPAGE);
    return;
  }
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kLarge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
  (void)range;
#endif
}

}  // namespace mirvek::agent
