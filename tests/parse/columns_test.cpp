/*
 * Checks that find_column returns the index of the first header that matches an alias table, and
 * no index when none matches. The matching follows header order, not the order of the table. The
 * short alias "ts" counts only when it is the whole header after trimming, in any case.
 */
#include "parse/columns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mirvek::parse {
namespace {

using Strings = std::vector<std::string>;

TEST(FindColumn, HeaderOrderDecidesAndShortTsMatchesOnlyWhole) {
  struct Case {
    Strings headers;
    AliasTable table;
    std::optional<std::size_t> column;
  };
  // Each case pairs a header list and a table with the expected column. With Importo first and
  // TOTALE second, index 0 wins because headers are scanned in order. Ústate and an empty header
  // list both give no column.
  for (const auto& c : std::initializer_list<Case>{
           {{"Deposits", "Date"}, kEventDateAliases, 1},  // "ts" inside Deposits is no date
           {{"Deposits", " TS "}, kEventDateAliases, 1},
           {{"Amount", "Timestamp"}, kEventDateAliases, 1},
           {{"Status", "Importo"}, kEventDateAliases, std::nullopt},
           {{"Importo", "Tipo"}, kKindAliases, 1},
           {{"Descripción", "Importe"}, kAmountAliases, 1},
           {{"TOTALE", "Importo"}, kAmountAliases, 0},  // header order, not alias order
           {{"Total_Efectivo"}, kSnapshotTotalAliases, 0},
           {{"Ústate"}, kStatusAliases, std::nullopt},
           {{}, kKindAliases, std::nullopt},
       }) {
    // The first header labels a failing case. The check for an empty list keeps front() from being
    // called on no headers.
    EXPECT_EQ(find_column(c.headers, c.table), c.column) << (c.headers.empty() ? "" : c.headers.front());
  }
}

}  // namespace
}  // namespace mirvek::parse
