#pragma once
// A growing array of trivially copyable records with storage of its own. One owner; not safe to
// share between threads without the owner's lock.
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "queue/large_pages.h"

namespace mirvek::agent {

// A growing array of plain records. Past a megabyte its storage is mapped pages of its own, grown by
// remapping: never copied while it grows (as a heap block below the allocator's mapping threshold
// would be), and never holding the old and the new copy at once.
template <class T>
class GrowingArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowingArray() = default;
  GrowingArray(GrowingArray&& other) noexcept { *this = std::move(other); }
  GrowingArray& operator=(GrowingArray&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
  }
  GrowingArray(const GrowingArray&) = delete;
  GrowingArray& operator=(const GrowingArray&) = delete;
  ~GrowingArray() { release(); }

  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  T* data() { return data_; }
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    const std::size_t bytes = n * sizeof(T);
    void* grown = nullptr;
    if (!mapped_ && bytes < kMapFrom) {
      grown = std::realloc(static_cast<void*>(data_), bytes);
      if (grown == nullptr) throw std::bad_alloc();
    } else if (!mapped_) {
      grown = ::mmap(nullptr, pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (grown == MAP_FAILED) throw std::bad_alloc();
      if (size_ > 0) std::memcpy(grown, static_cast<const void*>(data_), size_ * sizeof(T));
      std::free(static_cast<void*>(data_));
      mapped_ = true;
    } else {
      grown = ::mremap(static_cast<void*>(data_), pages(capacity_ * sizeof(T)), pages(bytes), MREMAP_MAYMOVE);
      if (grown == MAP_FAILED) throw std::bad_alloc();
    }
    data_ = static_cast<T*>(grown);
    capacity_ = mapped_ ? pages(bytes) / sizeof(T) : n;
    if (mapped_) prefer_large_pages(grown, pages(bytes), LargePageRange::whole_mapping);
  }
  T& emplace_back() {
    if (size_ == capacity_) reserve(std::max<std::size_t>(64, capacity_ * 2));
    return *::new (static_cast<void*>(data_ + size_++)) T();
  }
  // Frees the storage.
  void release() {
    if (mapped_) {
      ::munmap(static_cast<void*>(data_), pages(capacity_ * sizeof(T)));
    } else {
      std::free(static_cast<void*>(data_));
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapped_ = false;
  }

 private:
  static constexpr std::size_t kMapFrom = std::size_t{1} << 20;
  static std::size_t pages(std::size_t bytes) {
    constexpr std::size_t kPage = 4096;
    return (bytes + kPage - 1) / kPage * kPage;
  }
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace mirvek::agent
