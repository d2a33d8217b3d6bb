#pragma once
// Records the server refuses as too large, set aside beside the queue in queue.too-large.jsonl:
// they stop holding up the records behind them, and are kept whole, as their queue lines, for
// whoever looks after the shop to hand on. Called by the push, without any lock of the state.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace mirvek::agent {

inline constexpr std::string_view kQueueTooLargeFileName = "queue.too-large.jsonl";
inline constexpr std::string_view kQueueTooLargeTempFileName = "queue.too-large.tmp";
// The most the file holds: a record that would take it past this is not set aside (it stays queued).
inline constexpr std::size_t kQueueTooLargeCap = std::size_t{64} << 20;

// Adds the queue line of the record `id` (without its line feed) to queue.too-large.jsonl beside
// `queue_path`, unless a line of that record is there already. The file is rewritten whole
// through queue.too-large.tmp, flushed before the rename, so on success the record is on the
// storage device; on failure the file is as it was. Fails ("queue set aside: {}") when the file
// cannot be read or written, or would pass kQueueTooLargeCap.
Status set_aside_too_large(const std::filesystem::path& queue_path, std::string_view id,
                           std::string_view line);

}  // namespace mirvek::agent
