#pragma once
// Sample records for the tests: a deposit and a totals snapshot, made the one way every test makes
// them, so that a field added to a record is filled in one place.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "parse/payload.h"

namespace mirvek::testing {

// A deposit of `cents` at `at` (an instant text "YYYY-MM-DDTHH:MM:SS+00:00"), its business date the
// day of `at`.
inline parse::EventPayload sample_deposit(parse::IdText id, std::string_view at, std::int64_t cents,
                                          parse::RawValue raw) {
  parse::EventPayload e;
  e.externalId = std::move(id);
  e.occurredAt = at;
  e.businessDate = std::string(at.substr(0, 10));
  e.kind = "DEPOSIT";
  e.depositCents = cents;
  e.amountCents = cents;
  e.raw = std::move(raw);
  return e;
}

// A snapshot of `total_cents` at `at`, its business date the day of `at`.
inline parse::SnapshotPayload sample_snapshot(parse::IdText id, std::string_view at, std::int64_t total_cents,
                                              parse::RawValue raw) {
  parse::SnapshotPayload s;
  s.externalId = std::move(id);
  s.takenAt = at;
  s.businessDate = std::string(at.substr(0, 10));
  s.totalCents = total_cents;
  s.raw = std::move(raw);
  return s;
}

// The Connector's totals reply "#0#125000#95000#30000#" as a snapshot: 950 EUR in the recycler and
// 300 EUR in the stacker.
inline parse::SnapshotPayload sample_totals_snapshot(parse::IdText id, std::string_view at) {
  parse::SnapshotPayload s =
      sample_snapshot(std::move(id), at, 125000, Json{{"response", "#0#125000#95000#30000#"}});
  s.recyclerCents = 95000;
  s.stackerCents = 30000;
  return s;
}

}  // namespace mirvek::testing
