// Totals and movements replies turned into records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/local_zone.h"
#include "common/time.h"
#include "config/config.h"
#include "connector/client.h"
#include "parse/payload.h"
#include "support/manual_clock.h"

namespace mirvek::connector {
namespace {

// 2024-05-01T09:10:00Z.
Instant at_utc(int hour, int minute, int second = 0) {
  return utc_instant(LocalDateTime{2024, 5, 1, static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                                   static_cast<unsigned>(second), 0});
}

TEST(SnapshotFromTotals, FiguresByPosition) {
  struct Case {
    std::string reply;
    std::size_t total_index, recycler_index, stacker_index;
    std::int64_t total, recycler, stacker;
  };
  for (const auto& c : std::vector<Case>{
           {"#0#125000#95000#30000#", 1, 2, 3, 125000, 95000, 30000},
           {"#0#0#95000#30000#", 1, 2, 3, 125000, 95000, 30000},  // a zero total is recycler + stacker
           {"#0#125000#95000#30000#", 9, 2, 3, 125000, 95000, 30000},
           {"#0#125000#95000#30000#", 5, 6, 7, 0, 0, 0},
           {"#7#-500#200#", 0, 1, 2, 7, -500, 200},
       }) {
    config::ConnectorConfig settings;
    settings.totalsTotalIndex = c.total_index;
    settings.totalsRecyclerIndex = c.recycler_index;
    settings.totalsStackerIndex = c.stacker_index;
    ManualClock clock(at_utc(9, 10));
    auto snap = snapshot_from_totals(settings, c.reply, clock);
    ASSERT_TRUE(snap) << c.reply;
    EXPECT_EQ(snap->snapshot.totalCents, c.total) << c.reply;
    EXPECT_EQ(snap->snapshot.recyclerCents, c.recycler) << c.reply;
    EXPECT_EQ(snap->snapshot.stackerCents, c.stacker) << c.reply;
    EXPECT_EQ(snap->total, c.total);
    EXPECT_EQ(snap->recycler, c.recycler);
    EXPECT_EQ(snap->stacker, c.stacker);
  }
}

TEST(SnapshotFromTotals, RecordFieldsAndRaw) {
  config::ConnectorConfig settings;
  ManualClock clock(at_utc(9, 10, 5));
  auto snap = snapshot_from_totals(settings, "#0#125000#95000#30000#", clock);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->snapshot.takenAt, "2024-05-01T09:10:05+00:00");
  EXPECT_EQ(snap->snapshot.businessDate, "2024-05-01");
  EXPECT_EQ(snap->snapshot.raw, Json::parse(R"({"response":"#0#125000#95000#30000#"})"));
  EXPECT_EQ(snap->snapshot.externalId,
            parse::external_id({"connector", "2024-05-01T09:", "125000", "95000", "30000"}));
}

// Ids made before must match ids made now: the hour in the id keeps its exact form.
TEST(SnapshotFromTotals, TheIdNamesTheUtcHourInItsFixedForm) {
  struct Case {
    Instant at;
    std::string_view hour;
  };
  for (const auto& c : std::initializer_list<Case>{
           {utc_instant(LocalDateTime{2024, 5, 1, 0, 0, 0, 0}), "2024-05-01T00:"},
           {utc_instant(LocalDateTime{2024, 12, 31, 23, 59, 59, 999999999}), "2024-12-31T23:"},
           {Instant{-1, 0}, "1969-12-31T23:"},
           {utc_instant(LocalDateTime{10000, 1, 1, 7, 0, 0, 0}), "10000-01-01T07:"},
       }) {
    ManualClock clock(c.at);
    auto snap = snapshot_from_totals(config::ConnectorConfig{}, "#0#125000#95000#30000#", clock);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->snapshot.externalId,
              parse::external_id({"connector", c.hour, "125000", "95000", "30000"}))
        << c.hour;
  }
}

TEST(SnapshotFromTotals, NoIntegerGivesNoSnapshot) {
  config::ConnectorConfig settings;
  for (const char* reply : {"", "#OK#", "#ER:UNKNOWN#"}) {
    EXPECT_FALSE(snapshot_from_totals(settings, reply, system_clock())) << reply;
  }
}

TEST(SnapshotFromTotals, IdentifierRepeatsWithinOneUtcHourOnly) {
  config::ConnectorConfig settings;
  const std::string reply = "#0#125000#95000#30000#";
  auto id_at = [&](Instant t) {
    ManualClock clock(t);
    return snapshot_from_totals(settings, reply, clock)->snapshot.externalId;
  };
  EXPECT_EQ(id_at(at_utc(9, 0)), id_at(at_utc(9, 59, 59)));
  EXPECT_NE(id_at(at_utc(9, 59, 59)), id_at(at_utc(10, 0)));
  EXPECT_NE(id_at(at_utc(9, 0)), [&] {
    ManualClock clock(at_utc(9, 0));
    return snapshot_from_totals(settings, "#0#125001#95001#30000#", clock)->snapshot.externalId;
  }());
}

class EventsFromReply : public ::testing::Test {
 protected:
  // Local time two hours ahead of UTC in May.
  std::shared_ptr<const LocalZone> zone_ = LocalZone::named("Europe/Rome");
  ManualClock clock_{at_utc(12, 0)};
  std::vector<parse::EventPayload> events(std::string_view reply) {
    return events_from_reply(reply, clock_, *zone_);
  }
};

TEST_F(EventsFromReply, SemicolonLinesWithDecimalCommasKeepTheirAmounts) {
  // The simulator's movements reply.
  const auto got = events(
      "2024-05-01 10:15:30;DEPOSIT;120,00\r\n"
      "2024-05-01 10:15:30;DISPENSE_CHANGE;35,50\r\n"
      "2024-05-01 10:15:30;STACKER;0,00\r\n");
  struct Want {
    const char* kind;
    std::int64_t amount, deposit, dispense;
  };
  const std::vector<Want> want{
      {"DEPOSIT", 12000, 12000, 0}, {"DISPENSE_CHANGE", 3550, 0, 3550}, {"STACKER", 0, 0, 0}};
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].kind, want[i].kind) << i;
    EXPECT_EQ(got[i].amountCents, want[i].amount) << i;
    EXPECT_EQ(got[i].depositCents, want[i].deposit) << i;
    EXPECT_EQ(got[i].dispenseCents, want[i].dispense) << i;
    EXPECT_EQ(got[i].occurredAt, "2024-05-01T08:15:30+00:00") << i;
  }
}

TEST_F(EventsFromReply, CommaSeparatedLinesInReplyOrder) {
  const auto got = events("2024-05-01 10:00:00,DEPOSIT,120.00\r\n2024-05-01 10:05:00,DISPENSE_CHANGE,35.50");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, "DEPOSIT");
  EXPECT_EQ(got[0].amountCents, 12000);
  EXPECT_EQ(got[0].occurredAt, "2024-05-01T08:00:00+00:00");
  EXPECT_EQ(got[1].kind, "DISPENSE_CHANGE");
  EXPECT_EQ(got[1].amountCents, 3550);
  EXPECT_EQ(got[1].occurredAt, "2024-05-01T08:05:00+00:00");
  // Every event carries the connector source in its identifier.
  EXPECT_EQ(got[0].externalId, parse::external_id({"connector", "2024-05-01T08:00:00+00:00", "DEPOSIT",
                                                   "12000", "2024-05-01 10:00:00,DEPOSIT,120.00"}));
}

TEST_F(EventsFromReply, LinesUnderEightBytesAreNotOffered) {
  // "STACKER" (7 bytes) would be an event of all-zero amounts if offered; "STACKER " trimmed too.
  EXPECT_TRUE(events("STACKER\n  STACKER  \n").empty());
  const auto got = events("STACKER1");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "STACKER");
  // No date of its own: local midnight of today (2024-05-01 in Rome).
  EXPECT_EQ(got[0].occurredAt, "2024-04-30T22:00:00+00:00");
}

TEST_F(EventsFromReply, SegmentsAreReadOnlyWhenNoLineGaveAnEvent) {
  // Both lines are under eight bytes; the piece between the two '#' spans them.
  const auto segments = events("#resto\r\n5,00#");
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].kind, "DISPENSE_CHANGE");
  EXPECT_EQ(segments[0].amountCents, 500);

  // A line gave an event, so the '#' pieces are not looked at (they would add two more).
  const auto lines = events("2024-05-01 10:00:00,DEPOSIT,120.00\n#resto\r\n5,00#");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, "DEPOSIT");
}

TEST_F(EventsFromReply, DecimalCommasDoNotSplitALine) {
  struct Case {
    std::string_view line;
    std::string_view kind;
    std::int64_t amount;
  };
  for (const auto& c : std::initializer_list<Case>{
           // The comma is the only candidate but a decimal one: the line is ';'-split, so 10,50 stays whole.
           {"2024-05-01 10:00:00;Versamento contanti 10,50", "DEPOSIT", 1050},
           {"Prelievo EUR 707,21 operatore=Giulia", "DISPENSE_CASH", 70721},
           // Fields separated by spaces only: the amount shares its one field with the date, so no amount
           // is read, rather than the cents after the comma.
           {"21/08/2024 02:42:49 Prelievo EUR 707,21 operatore=Giulia", "DISPENSE_CASH", 0},
           {"2024-05-01 10:00:00 Versamento contanti 10,50", "DEPOSIT", 0},
       }) {
    const auto got = events(c.line);
    ASSERT_EQ(got.size(), 1u) << c.line;
    EXPECT_EQ(got[0].kind, c.kind) << c.line;
    EXPECT_EQ(got[0].amountCents, c.amount) << c.line;
  }
}

TEST_F(EventsFromReply, HashFramedRepliesAreLeftToTheSegmentPass) {
  // Read as one line, the totals-shaped reply would be one amount of all its digits, and the
  // movement one a DEPOSIT of 0; as segments neither holds a readable movement.
  for (const char* reply :
       {"#0#125000#95000#30000#", "#0#2024-05-01 10:00:00#DEPOSIT#120,00#", "  #0#125000#95000#30000#\r\n"}) {
    EXPECT_TRUE(events(reply).empty()) << reply;
  }
  // A segment that is a movement line of its own is still read, once.
  const auto got = events("#2024-05-01 10:00:00;Versamento;120,00#");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "DEPOSIT");
  EXPECT_EQ(got[0].amountCents, 12000);
  EXPECT_EQ(got[0].raw, Json("2024-05-01 10:00:00;Versamento;120,00"));
  // A '#' inside a line does not frame it.
  const auto inside = events("2024-05-01 10:00:00;Versamento #12;120,00");
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].amountCents, 12000);
}

TEST_F(EventsFromReply, NothingUsable) {
  for (const char* reply : {"", "#ER:UNKNOWN#", "\r\n\r\n", "#0#OK#", "#OK#\r\n#BUSY#"}) {
    EXPECT_TRUE(events(reply).empty()) << reply;
  }
}

}  // namespace
}  // namespace mirvek::connector
