#include "logs/read_ahead.h"

#include <algorithm>
#include <utility>

namespace mirvek::logs {

ReadAhead::ReadAhead(const LogListing& listing, std::size_t first, std::size_t piece_bytes, Wanted wanted)
    : listing_(listing), piece_bytes_(piece_bytes), wanted_(std::move(wanted)), next_(first) {
  thread_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  room_.notify_one();
  thread_.join();
}

bool ReadAhead::window_full() const {
  return slots_.size() >= kReadAheadFiles || held_bytes_ >= kReadAheadBytes;
}

std::size_t ReadAhead::ready_at_front() const {
  std::size_t ready = 0;
  while (ready < slots_.size() && slots_[ready].done) ++ready;
  return ready;
}

void ReadAhead::run() {
  try {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        while (!stopping_ && window_full()) {
          thread_waiting_ = true;
          room_.wait(lock);
          thread_waiting_ = false;
        }
        if (stopping_ || next_ >= listing_.files.size()) {
          // Nothing more is coming: a walk waiting for a batch takes what is ready.
          if (walk_waiting_) ready_.notify_one();
          return;
        }
        index = next_++;
        const std::uint64_t size = listing_.files[index].size;
        if (size > kReadAheadFileBytes) continue;
        // Held from now on, so the walk waits for this file rather than read it a second time.
        slots_.push_back(Slot{index, size + 1, false, std::nullopt});
        held_bytes_ += size + 1;
      }
      const ListedFile& file = listing_.files[index];
      std::optional<Result<LogFilePieces>> got;
      std::uint64_t held = 0;
      if (const std::optional<PieceCut> cut = wanted_(index)) {
        auto pieces = LogFilePieces::open_at(listing_.dir.get(), listing_.folder, file.name, file.size,
                                             piece_bytes_, *cut);
        if (pieces) {
          if (auto whole = pieces->read_first_piece(); !whole) pieces = fail(std::move(whole.error()));
        }
        if (pieces) held = pieces->held_bytes();
        got = std::move(pieces);
      }
      std::unique_lock lock(mutex_);
      const auto slot =
          std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.index == index; });
      // A file the walk has passed meanwhile is dropped (closed below, outside the lock).
      if (slot == slots_.end()) {
        lock.unlock();
        continue;
      }
      slot->pieces = std::move(got);
      slot->done = true;
      held_bytes_ = held_bytes_ - slot->bytes + held;
      slot->bytes = held;
      if (walk_waiting_ &&
          (ready_at_front() >= kReadAheadWakeFiles || next_ >= listing_.files.size() || window_full())) {
        ready_.notify_one();
      }
    }
  } catch (...) {
    // Out of memory or threads: the walk reads the rest itself.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Slot& slot : slots_) slot.done = true;
    ready_.notify_one();
  }
}

std::optional<Result<LogFilePieces>> ReadAhead::take(std::size_t index) {
  std::optional<Result<LogFilePieces>> out;
  std::deque<Slot> passed;  // closed outside the lock
  {
    std::unique_lock lock(mutex_);
    next_ = std::max(next_, index + 1);
    while (!slots_.empty() && slots_.front().index <= index) {
      Slot& front = slots_.front();
      if (front.index == index) {
        while (!front.done) {
          walk_waiting_ = true;
          ready_.wait(lock);
          walk_waiting_ = false;
        }
        out = std::move(front.pieces);
      }
      held_bytes_ -= front.bytes;
      passed.push_back(std::move(front));
      slots_.pop_front();
    }
    // Woken only once half the window is free, not once per file.
    if (thread_waiting_ && slots_.size() <= kReadAheadFiles / 2 && held_bytes_ <= kReadAheadBytes / 2) {
      room_.notify_one();
    }
  }
  return out;
}

}  // namespace mirvek::logs
