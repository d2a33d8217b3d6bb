/*
 * Finds, once per header list, which column holds each field the row parsers read. Headers are
 * lower-cased once, then find_lowered scans them in header order against an alias table, the first
 * header hitting any alias winning. find_row_columns fills a RowColumns this way and records the
 * JSON-quoted names of the snapshot columns; amount_columns lists the positions found for
 * amount-bearing fields.
 */
#include "parse/columns.h"

#include "common/json_read.h"
#include "common/json_write.h"
#include "common/text.h"

namespace mirvek::parse {

namespace {

std::vector<std::string> lowered_headers(std::span<const std::string> headers) {
  std::vector<std::string> out;
  out.reserve(headers.size());
  for (const auto& h : headers) out.push_back(to_lower(h));
  return out;
}

std::optional<std::size_t> find_lowered(std::span<const std::string> lowered, AliasTable aliases) {
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    for (const Alias& alias : aliases) {
      // Example: header " TS " lowers to " ts ", trims to "ts" and hits the whole alias;
      // "deposits" holds "ts" but is no hit for it.
      const bool hit = alias.whole ? trim_view(lowered[i]) == alias.text
                                   : lowered[i].find(alias.text) != std::string::npos;
      if (hit) return i;
    }
  }
  return std::nullopt;
}

}  // namespace

RowColumns find_row_columns(std::span<const std::string> headers) {
  const std::vector<std::string> lowered = lowered_headers(headers);
  RowColumns c;
  c.kind = find_lowered(lowered, kKindAliases);
  c.date = find_lowered(lowered, kEventDateAliases);
  c.amount = find_lowered(lowered, kAmountAliases);
  c.deposit = find_lowered(lowered, kDepositAliases);
  c.dispense = find_lowered(lowered, kDispenseAliases);
  c.status = find_lowered(lowered, kStatusAliases);
  c.operator_ = find_lowered(lowered, kOperatorAliases);
  c.snapshot_total = find_lowered(lowered, kSnapshotTotalAliases);
  c.snapshot_recycler = find_lowered(lowered, kRecyclerAliases);
  c.snapshot_stacker = find_lowered(lowered, kStackerAliases);
  c.snapshot_date = find_lowered(lowered, kSnapshotDateAliases);
  for (const RowColumns::Column& col : {c.snapshot_total, c.snapshot_recycler, c.snapshot_stacker}) {
    // Uses the header as written, not the lowered copy, so the name matches the row's raw JSON
    // text.
    if (col) c.snapshot_members.push_back(dump_compact(Json(headers[*col])));
  }
  return c;
}

std::optional<std::size_t> find_column(std::span<const std::string> headers, AliasTable aliases) {
  return find_lowered(lowered_headers(headers), aliases);
}

std::vector<std::size_t> amount_columns(const RowColumns& c) {
  std::vector<std::size_t> out;
  // A header hitting both the amount and snapshot-total tables (such as "total") is listed twice.
  for (const RowColumns::Column& col :
       {c.amount, c.deposit, c.dispense, c.snapshot_total, c.snapshot_recycler, c.snapshot_stacker}) {
    if (col) out.push_back(*col);
  }
  return out;
}

}  // namespace mirvek::parse
