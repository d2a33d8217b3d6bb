/*
 * Tests date reading. parse_datetime turns a date text into an Instant, reading wall times in the
 * given zone unless an offset is written. find_date_substring locates the first readable date
 * piece in a line, and find_datetime returns that piece together with what it reads to.
 * default_instant builds a wall-time instant and uses the clock in gaps and overlaps. One test
 * checks that text written by local_time_text reads back in its zone. Most cases use Europe/Rome;
 * others use fixed-offset zones.
 */
#include "parse/dates.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/instant_text.h"
#include "common/time.h"
#include "support/manual_clock.h"

namespace mirvek::parse {
namespace {

// Builds the expected Instant from UTC calendar fields, so each case states its UTC result
// directly.
Instant utc(std::int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0,
            std::uint32_t ns = 0) {
  return utc_instant(LocalDateTime{y, mo, d, h, mi, s, ns});
}

// Uses EXPECT_NE because gtest's fatal ASSERT macros return void and cannot be used in a function
// that returns a value.
std::shared_ptr<const LocalZone> rome() {
  auto z = LocalZone::named("Europe/Rome");
  EXPECT_NE(z, nullptr) << "time-zone database without Europe/Rome";
  return z;
}

// Rome is UTC+2 in May and UTC+1 in January. Date-only texts read as local midnight, so 2024-05-01
// gives 2024-04-30 22:00 UTC. When the year comes last the day comes first: 01/05/2024 is 1 May. A
// lower-case t, surrounding quotes and surrounding spaces are accepted. Fractions beyond nine
// digits are cut, so 1234567891 gives 123456789 ns. Minute 60, second 61, hour 24, zone names,
// impossible days, month 13, years of five digits and signed years are rejected.
TEST(ParseDatetime, PatternsOffsetsAndLocalTimeInRome) {
  auto zone = rome();
  struct Case {
    std::string_view text;
    std::optional<Instant> at;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"2024-05-01T10:15:00+02:00", utc(2024, 5, 1, 8, 15)},
           {"2024-05-01T10:15:00Z", utc(2024, 5, 1, 10, 15)},
           {"2024-05-01t00:30:00-01:30", utc(2024, 5, 1, 2, 0)},
           {"2024-05-01 10:15:00.123456+00:00", utc(2024, 5, 1, 10, 15, 0, 123456000)},
           {"2024-05-01T10:15:00.1234567891+00:00", utc(2024, 5, 1, 10, 15, 0, 123456789)},
           {"\"2024-05-01\"", utc(2024, 4, 30, 22, 0)},
           {"  2024-05-01T10:15:00 ", utc(2024, 5, 1, 8, 15)},
           {"2024-5-1 9:05", utc(2024, 5, 1, 7, 5)},
           {"01/05/2024 10:15", utc(2024, 5, 1, 8, 15)},
           {"1/5/2024", utc(2024, 4, 30, 22, 0)},
           {"01-05-2024 10:15:30", utc(2024, 5, 1, 8, 15, 30)},
           {"15.01.2024 08:00:00", utc(2024, 1, 15, 7, 0)},
           {"2024/01/15 08:00:00", utc(2024, 1, 15, 7, 0)},
           {"2024/01/15", utc(2024, 1, 14, 23, 0)},
           {"2024-01-15 08:00", utc(2024, 1, 15, 7, 0)},
           {"2024-02-29", utc(2024, 2, 28, 23, 0)},
           // A written offset wins over the zone even when the fields are not zero-padded.
           {"2024-5-1T10:15:00+02:00", utc(2024, 5, 1, 8, 15)},
           // Other white space between date and time, or more of it, reads the same.
           {"2024-05-01\t10:15", utc(2024, 5, 1, 8, 15)},
           {"01/05/2024   10:15:30", utc(2024, 5, 1, 8, 15, 30)},
           {"2024-05-01 10:60", std::nullopt},
           {"2024-05-01 10:15:61", std::nullopt},
           {"2024-05-01 10:15:00 CET", std::nullopt},
           {"2023-02-29", std::nullopt},
           {"2024-05-01 24:00", std::nullopt},
           {"2024-13-01", std::nullopt},
           {"31/04/2024", std::nullopt},
           {"10000-01-01", std::nullopt},
           {"+10000-01-01", std::nullopt},
           {"-0001-01-01", std::nullopt},
           {"\"\"", std::nullopt},
           {"", std::nullopt},
           {"12,50", std::nullopt},
       }) {
    EXPECT_EQ(parse_datetime(c.text, *zone), c.at) << c.text;
  }
}

// When the written time falls in a gap or an overlap, local midnight of that day is used. On 31
// March midnight is still winter time (UTC+1), giving 23:00 UTC the day before. On 27 October
// midnight is summer time (UTC+2), giving 22:00 UTC. At 03:00 the offsets are already UTC+2 and
// UTC+1 respectively, hence 01:00 and 02:00 UTC.
TEST(ParseDatetime, GapAndOverlapFallBackToLocalMidnightOfThatDay) {
  auto zone = rome();
  struct Case {
    std::string_view text;
    Instant at;
  };
  for (const auto& c : std::initializer_list<Case>{
           // 31 March 2024: 02:00 to 03:00 does not exist in Rome.
           {"31/03/2024 02:30", utc(2024, 3, 30, 23, 0)},
           {"2024-03-31T02:30:00", utc(2024, 3, 30, 23, 0)},
           {"2024-03-31 02:30:00", utc(2024, 3, 30, 23, 0)},
           // 27 October 2024: 02:00 to 03:00 happens twice; midnight is still summer time.
           {"27/10/2024 02:30", utc(2024, 10, 26, 22, 0)},
           {"2024-10-27 02:30:00", utc(2024, 10, 26, 22, 0)},
           // Just outside the transitions the time itself is kept.
           {"2024-03-31 03:00", utc(2024, 3, 31, 1, 0)},
           {"2024-10-27 03:00", utc(2024, 10, 27, 2, 0)},
       }) {
    EXPECT_EQ(parse_datetime(c.text, *zone), c.at) << c.text;
  }
}

// The resulting UTC instant must lie within years 0000 to 9999. At UTC+1, 0000-01-01 00:30 would
// be 23:30 UTC in year -1, so it gives nothing, while 01:30 gives 00:30 UTC. At UTC-1, 9999-12-31
// 23:30 crosses into year 10000. A written offset is applied first and checked the same way.
TEST(ParseDatetime, InstantsOutsideFourDigitYearsAreNotRead) {
  auto east = LocalZone::fixed(3600);
  auto west = LocalZone::fixed(-3600);
  EXPECT_EQ(parse_datetime("0000-01-01 00:30", *east), std::nullopt);
  EXPECT_EQ(parse_datetime("0000-01-01 01:30", *east), utc(0, 1, 1, 0, 30));
  EXPECT_EQ(parse_datetime("0000-01-01 00:30:00", *east), std::nullopt);
  EXPECT_EQ(parse_datetime("9999-12-31 23:30", *west), std::nullopt);
  EXPECT_EQ(parse_datetime("9999-12-31T23:59:59.999999999+00:00", *west),
            utc(9999, 12, 31, 23, 59, 59, 999999999));
  EXPECT_EQ(parse_datetime("0000-01-01T00:30:00+01:00", *west), std::nullopt);
}

TEST(ParseDatetime, WallTimeIsReadInTheGivenZone) {
  const auto rome = LocalZone::named("Europe/Rome");
  ASSERT_NE(rome, nullptr);
  // In May, 10:00 in Rome is UTC+2, which is 08:00 UTC.
  EXPECT_EQ(parse_datetime("2024-05-01 10:00", *rome), utc(2024, 5, 1, 8, 0));
}

// The piece found is a view into the text. It runs through any time, fraction and offset that
// follow the date. In "12024-05-01" the match starts one character in, at a four-digit year.
// Leading multi-byte characters and spaces are skipped.
TEST(FindDateSubstring, FirstReadableWindowNeverStartsOnWhiteSpace) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> found;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"2024-05-01 10:15:07;DEPOSIT;120,00", "2024-05-01 10:15:07"},
           {"DEPOSIT 2024-05-01 10:15:59", "2024-05-01 10:15:59"},
           {"VERSAMENTO 01/05/2024 120,00", "01/05/2024"},
           {"2024-05-01T10:15:00+02:00 DEPOSIT 10,00", "2024-05-01T10:15:00+02:00"},
           {"x 2024-05-01T10:15:00.250Z;X", "2024-05-01T10:15:00.250Z"},
           {"2024-05-01 10:15:00-05:00;Prelievo", "2024-05-01 10:15:00-05:00"},
           {"12024-05-01", "2024-05-01"},
           {"01-05-2024 Versamento", "01-05-2024"},
           {"Data: 2024/05/01 ok", "2024/05/01"},
           {"\xE2\x82\xAC\xE2\x82\xAC 2024-05-01", "2024-05-01"},
           {"chiusura 31.12.2024 23:59:59 x", "31.12.2024 23:59:59"},
           {"Prelievo 202-05-01 10,00", std::nullopt},  // a year has four digits
           {"no date here 12,00", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(find_date_substring(c.text), c.found) << c.text;
  }
}

// Each found piece must be parseable by parse_datetime, and it gives the instant written in the
// line: the +02:00 and +00:00 offsets differ by two hours.
TEST(FindDateSubstring, FoundPieceReadsToTheWrittenTime) {
  auto zone = rome();
  struct Case {
    std::string_view line;
    Instant at;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"DEPOSIT 2024-05-01 10:15:59", utc(2024, 5, 1, 8, 15, 59)},
           {"VERSAMENTO 01/05/2024 120,00", utc(2024, 4, 30, 22, 0)},
           {"2024-05-01T10:15:00+02:00 DEPOSIT 10,00", utc(2024, 5, 1, 8, 15)},
           {"2024-05-01T10:15:00+00:00 DEPOSIT 10,00", utc(2024, 5, 1, 10, 15)},
       }) {
    const auto piece = find_date_substring(c.line);
    ASSERT_TRUE(piece) << c.line;
    EXPECT_EQ(parse_datetime(*piece, *zone), c.at) << c.line;
  }
}

// find_datetime must agree with the two separate calls. Its text equals the substring found, and
// its at equals parse_datetime of that text. So at can be empty while text is present, as with an
// impossible day or an instant before year 0.
TEST(FindDatetime, GivesThePieceAndWhatItReadsTo) {
  auto zone = rome();
  auto east = LocalZone::fixed(3600);
  for (std::string_view line : {
           "2024-05-01 10:15:07;DEPOSIT;120,00",
           "2024-05-01 10:15:07",
           "2024-03-31 02:30:00 Versamento 5,00",  // gap: local midnight
           "2024-10-27 02:30:00 Versamento 5,00",  // overlap: local midnight
           "2024-02-30 10:00:00 Versamento",       // no such day: another reading
           "2024-05-01 24:00:00 Versamento",
           "2024-05-01 10:15:60 x",
           "2024-05-01 10:15:07.250Z;X",  // the longer notation wins
           "2024-05-01 10:15:07+02:00 Prelievo",
           "2024-05-01 10:15:07-05:00",
           "2024-05-01 10:15:07.x",
           "2024-05-01 10:15:07Tx",
           "0000-01-01 00:30:00 Rettifica",
           "DEPOSIT 2024-05-01 10:15:59",
           "VERSAMENTO 01/05/2024 120,00",
           "no date here 12,00",
       }) {
    // Both zones are checked, because the piece found does not depend on the zone but the instant
    // it reads to does.
    for (const LocalZone* z : {zone.get(), east.get()}) {
      const auto found = find_datetime(line, *z);
      const auto piece = find_date_substring(line);
      ASSERT_EQ(found.has_value(), piece.has_value()) << line;
      if (!piece) continue;
      EXPECT_EQ(found->text, *piece) << line;
      EXPECT_EQ(found->at, parse_datetime(*piece, *z)) << line;
    }
  }
  EXPECT_EQ(find_datetime("2024-03-31 02:30:00 x", *zone)->at, utc(2024, 3, 30, 23, 0));
  EXPECT_EQ(find_datetime("2024-05-01 10:15:07.250Z;X", *zone)->text, "2024-05-01 10:15:07.250Z");
  // At UTC+1 this local time falls in year -1 UTC, so the piece is found but reads to no instant.
  EXPECT_EQ(find_datetime("0000-01-01 00:30:00 x", *east)->at, std::nullopt);
}

// One format constant drives the writer and names the reader's pattern: what is written in a zone
// reads back, in that zone, to the second it was written from.
TEST(InstantText, TheLocalTimeWrittenReadsBackInItsZone) {
  auto zone = rome();
  // The cases cover the end of a year, a leap day, a July date and an instant with half a second.
  for (const Instant at : {utc(2024, 5, 1, 8, 15, 7), utc(2024, 12, 31, 23, 0, 0), utc(2024, 2, 29, 0, 0, 59),
                           utc(2026, 7, 1, 22, 0, 0), utc(1999, 1, 1, 12, 0, 0, 500000000)}) {
    const std::string text = local_time_text(zone->to_local(at));
    // The written text holds whole seconds, so the expected instant drops the nanoseconds: the
    // 1999 case comes back with 0 ns.
    EXPECT_EQ(parse_datetime(text, *zone), (Instant{at.secs, 0})) << text;
  }
}

// A noon wall time in Rome in May gives 10:00 UTC. At 02:30 in the spring gap and in the autumn
// overlap there is no single instant, so the clock's own time is returned exactly, nanoseconds
// included.
TEST(DefaultInstant, WallTimeInZoneOrTheClockInGapsAndOverlaps) {
  auto zone = rome();
  const ManualClock clock(Instant{1714550400, 250});
  EXPECT_EQ(default_instant({2024, 5, 1}, 12, 0, 0, clock, *zone), utc(2024, 5, 1, 10, 0));
  EXPECT_EQ(default_instant({2024, 3, 31}, 2, 30, 0, clock, *zone), clock.now());
  EXPECT_EQ(default_instant({2024, 10, 27}, 2, 30, 0, clock, *zone), clock.now());
}

}  // namespace
}  // namespace mirvek::parse
