#pragma once
// One part of the shared state behind its own lock. The only ways in are a short locked section and a
// copy, and a section may not open another part's section: no thread ever holds two parts at once, so
// there is no lock order to get wrong.
#include <mutex>
#include <utility>

namespace mirvek::agent {

namespace detail {
// Stops the process when a thread that already holds a part asks for another one. That is a
// programming error which could deadlock later; it must never ship.
void enter_part_section();
void leave_part_section() noexcept;
// Stops the process when the calling thread holds a part: a lock taken outside the parts (the
// push's turn) must never wait while a part is held.
void check_no_part_held();

struct PartSection {
  PartSection() { enter_part_section(); }
  ~PartSection() { leave_part_section(); }
  PartSection(const PartSection&) = delete;
  PartSection& operator=(const PartSection&) = delete;
};
}  // namespace detail

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Runs `fn(T&)` under the lock and returns what it returns. Keep it short: no network, no other part.
  template <class F>
  decltype(auto) with(F&& fn) {
    detail::PartSection section;
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }
  template <class F>
  decltype(auto) with(F&& fn) const {
    detail::PartSection section;
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(static_cast<const T&>(value_));
  }

  T copy() const {
    return with([](const T& v) { return v; });
  }
  void replace(T value) {
    with([&](T& v) { v = std::move(value); });
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace mirvek::agent
