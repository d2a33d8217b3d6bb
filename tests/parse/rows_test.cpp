/*
 * Tests how single rows and log lines become payloads. parse_event_row and parse_snapshot_row read
 * a header list with its fields. parse_text_line reads a free-text line split on a delimiter.
 * file_name_text and file_name_for_ids turn a file path into the name used in identifiers. The
 * RowsTest fixture fixes the business day, a manual clock and the Rome zone, so default times and
 * clock fallbacks can be checked exactly.
 */
#include "parse/rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "parse/kinds.h"
#include "parse/text_lines.h"
#include "support/manual_clock.h"

namespace mirvek::parse {
namespace {

using Strings = std::vector<std::string>;

// Builds the expected UTC Instant from calendar fields, with nanoseconds always zero.
Instant utc(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
  return utc_instant(LocalDateTime{y, mo, d, h, mi, s, 0});
}

class RowsTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp stops the test before any wrapper dereferences a null zone.
  void SetUp() override {
    zone_ = LocalZone::named("Europe/Rome");
    ASSERT_NE(zone_, nullptr);
  }
  std::optional<EventPayload> event(const Strings& headers, const Strings& fields, std::string_view raw,
                                    const std::filesystem::path& path = "/var/log/cash.csv",
                                    std::size_t line = 2) {
    return parse_event_row(headers, fields, path, line, raw, kDay, clock_, *zone_);
  }
  // The file name and line are fixed here, so only the headers, fields, raw text and line vary
  // between snapshot cases.
  std::optional<SnapshotPayload> snapshot(const Strings& headers, const Strings& fields, std::string_view raw,
                                          std::size_t line = 2) {
    return parse_snapshot_row(headers, fields, "/var/log/cash.csv", line, raw, kDay, clock_, *zone_);
  }
  std::optional<EventPayload> text(std::string_view line, char32_t delimiter = U';',
                                   std::string_view source = kSourceLogs) {
    return parse_text_line(line, delimiter, kDay, source, clock_, *zone_);
  }

  // The day used when a row or line has no readable date.
  static constexpr CivilDate kDay{2024, 5, 1};
  // A fixed clock makes any fallback to the clock's time show up as a known value.
  ManualClock clock_{Instant{1714900000, 123000000}};
  std::shared_ptr<const LocalZone> zone_;
};

// A trailing slash or "." is skipped to reach the last real component, while ".." and the root
// give an empty name. A byte that is not valid UTF-8 becomes U+FFFD in the text.
TEST(FileNameText, LastComponentOnly) {
  struct Case {
    std::string_view path;
    std::string_view name;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"/var/log/cash.csv", "cash.csv"},
           {"cash.csv", "cash.csv"},
           {"/a/b/", "b"},
           {"/a/./", "a"},
           {"/", ""},
           {"", ""},
           {"/a/..", ""},
           {"/x/\xff.csv", "\xEF\xBF\xBD.csv"},
       }) {
    EXPECT_EQ(file_name_text(std::filesystem::path(std::string(c.path))), c.name) << c.path;
  }
}

// A name that is not valid UTF-8 keeps its bytes apart in the identifiers; a valid one goes in as
// it is, whatever it holds.
TEST(FileNameForIds, ValidNamesAsTheyAreOthersWithTheirBytes) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  // A name with an invalid byte becomes its U+FFFD form, then "/", then the lower-case hex of its
  // original bytes. This keeps names that differ only in such bytes apart: the \xE8 and \xE0 cases
  // differ. A valid name that already holds U+FFFD stays unchanged.
  for (const auto& c : std::initializer_list<Case>{
           {"cassa.csv", "cassa.csv"},
           {"caff\xC3\xA8 \xEF\xBF\xBD.log", "caff\xC3\xA8 \xEF\xBF\xBD.log"},
           {"", ""},
           {"cassa_\xE8.csv", "cassa_\xEF\xBF\xBD.csv/63617373615fe82e637376"},
           {"cassa_\xE0.csv", "cassa_\xEF\xBF\xBD.csv/63617373615fe02e637376"},
           {"\xC3", "\xEF\xBF\xBD/c3"},
       }) {
    EXPECT_EQ(file_name_for_ids(c.name), c.text) << c.name;
  }
  // The whole-path builders take the same form.
  const std::vector<std::string> headers{"Data", "Importo", "Tipo"};
  const std::vector<std::string> fields{"2024-05-03 09:00:00", "120,00", "Versamento"};
  const ManualClock clock{Instant{1714900000, 0}};
  const auto zone = LocalZone::fixed(0);
  const std::string raw = "2024-05-03 09:00:00;120,00;Versamento";
  // The row is read in a UTC zone. value() throws if no event comes back, which fails the test.
  auto id_of = [&](const std::string& path) {
    return parse_event_row(headers, fields, std::filesystem::path(path), 2, raw, CivilDate{2024, 5, 3}, clock,
                           *zone)
        .value()
        .externalId.str();
  };
  // The two identifiers differ, because the invalid name carries its original bytes into the
  // digest input.
  EXPECT_EQ(id_of("/logs/cassa.csv"), "f8c8ff33ea5642491d5c91e8cd97787367204ebb8f75f5709c5e301f6d8593c5");
  EXPECT_EQ(id_of("/logs/cassa_\xE8.csv"),
            "593b06456d03c4a4d8058303290f6aa8e894b35f65b1c00e014c459b89f017aa");
}

// Each case checks the kind, the signed amount, the deposited and dispensed magnitudes, and the
// description. A negative amount is dispensed while amountCents stays negative: -20,00 gives -2000
// amount and 2000 dispensed. When the kind column reads as other ("X") or is blank, the kind comes
// from the raw text. A blank kind column also makes the description the raw text. In JSON rows a
// member name such as deposito counts as a kind word.
TEST_F(RowsTest, EventRowKindsAmountsAndDirections) {
  struct Case {
    std::string_view what;
    Strings headers, fields;
    std::string_view raw;
    std::string_view kind;
    std::int64_t amount, deposit, dispense;
    std::string_view description;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"deposit",
            {"Data", "Tipo", "Importo"},
            {"2024-05-01 10:00", "Versamento", "50,00"},
            "2024-05-01 10:00;Versamento;50,00",
            kKindDeposit,
            5000,
            5000,
            0,
            "Versamento"},
           // Only the dispense column holds money: nothing came in.
           {"dispense only",
            {"Tipo", "Erogato"},
            {"Prelievo", "20,00"},
            "Prelievo;20,00",
            kKindDispenseCash,
            2000,
            0,
            2000,
            "Prelievo"},
           {"negative amount",
            {"Tipo", "Importo"},
            {"Prelievo", "-20,00"},
            "Prelievo;-20,00",
            kKindDispenseCash,
            -2000,
            0,
            2000,
            "Prelievo"},
           {"deposit and dispense columns",
            {"Tipo", "Importo", "Deposito", "Erogato"},
            {"Cambio", "", "30,00", "20,00"},
            "Cambio;;30,00;20,00",
            kKindDispenseChange,
            3000,
            3000,
            2000,
            "Cambio"},
           {"negative deposit column",
            {"Tipo", "Deposito"},
            {"Rettifica", "-4,00"},
            "Rettifica;-4,00",
            kKindAdjust,
            -400,
            400,
            400,
            "Rettifica"},
           {"kind from raw",
            {"Tipo", "Importo"},
            {"X", "5,00"},
            "X;5,00;versamento",
            kKindDeposit,
            500,
            500,
            0,
            "X"},
           {"kind column blank",
            {"Tipo", "Importo"},
            {"  ", "5,00"},
            "  ;5,00;Entrada",
            kKindDeposit,
            500,
            500,
            0,
            "  ;5,00;Entrada"},
           {"json member name",
            {"deposito"},
            {"5,00"},
            R"({"deposito":"5,00"})",
            kKindDeposit,
            500,
            500,
            0,
            R"({"deposito":"5,00"})"},
           // A totals reading's own member names name no movement; another member, a value or the
           // kind column still does.
           {"json snapshot row with a movement member",
            {"Totale", "nota", "stacker"},
            {"50", "versamento", "300"},
            R"({"Totale":50,"nota":"versamento","stacker":300})",
            kKindDeposit,
            5000,
            5000,
            0,
            R"({"Totale":50,"nota":"versamento","stacker":300})"},
           {"json snapshot column name as a value",
            {"Totale", "nota"},
            {"50", "stacker"},
            R"({"Totale":50,"nota":"stacker"})",
            kKindStacker,
            5000,
            5000,
            0,
            R"({"Totale":50,"nota":"stacker"})"},
           {"json snapshot row with a kind column",
            {"Tipo", "Totale", "stacker"},
            {"Stacker", "50", "300"},
            R"({"Tipo":"Stacker","Totale":50,"stacker":300})",
            kKindStacker,
            5000,
            5000,
            0,
            "Stacker"},
           // A trailing "-" leaves one or two decimals decimal.
           {"trailing minus",
            {"Tipo", "Importo"},
            {"Versamento", "12,5-"},
            "Versamento;12,5-",
            kKindDeposit,
            1250,
            1250,
            0,
            "Versamento"},
           {"trailing minus, dispense only",
            {"Tipo", "Erogato"},
            {"Prelievo", "20,50-"},
            "Prelievo;20,50-",
            kKindDispenseCash,
            2050,
            0,
            2050,
            "Prelievo"},
       }) {
    const auto e = event(c.headers, c.fields, c.raw);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->kind, c.kind) << c.what;
    EXPECT_EQ(e->amountCents, c.amount) << c.what;
    EXPECT_EQ(e->depositCents, c.deposit) << c.what;
    EXPECT_EQ(e->dispenseCents, c.dispense) << c.what;
    EXPECT_EQ(e->description, c.description) << c.what;
    // The raw member is the row text as a JSON string, not the fields.
    EXPECT_EQ(e->raw, Json(std::string(c.raw))) << c.what;
    // An event row's identifier digests the file name, the line number as text, and the raw row.
    EXPECT_EQ(e->externalId, external_id({"cash.csv", "2", c.raw})) << c.what;
  }
}

// There is no event when the kind stays other, when the amount is zero, when the row lacks the
// amount field, or when the row holds only totals readings, as CSV or JSON. An empty row gives
// nothing too.
TEST_F(RowsTest, EventRowWithoutKindOrAmountGivesNothing) {
  struct Case {
    Strings headers, fields;
    std::string_view raw;
  };
  for (const auto& c : std::initializer_list<Case>{
           {{"Tipo", "Importo"}, {"Nota", "5,00"}, "Nota;5,00"},
           {{"Tipo", "Importo"}, {"Versamento", "0,00"}, "Versamento;0,00"},
           {{"Tipo", "Importo"}, {"Versamento"}, "Versamento"},  // row shorter than its headers
           {{"Totale", "Recycler", "Stacker"}, {"0", "950,00", "300,00"}, "0;950,00;300,00"},
           // A JSON totals reading: its member "stacker" is the snapshot's, and "Totale" no movement's
           // amount.
           {{"Totale", "recycler", "stacker"},
            {"1250.12", "950,00", "300"},
            R"({"Totale":1250.129,"recycler":"950,00","stacker":300})"},
           {{"stacker", "Totale"}, {"300", "5"}, R"({ "stacker" : 300, "Totale": 5 })"},
           {{}, {}, ""},
       }) {
    EXPECT_FALSE(event(c.headers, c.fields, c.raw)) << c.raw;
  }
}

// occurredAt is the UTC text of the instant, and businessDate is its UTC date, which can be the
// day before: 00:30+02:00 is 22:30 UTC on 30 April. Status and operator are trimmed, and blank
// ones become nullopt. An unreadable date falls back to kDay at local noon, 12:00 in Rome, which
// is 10:00 UTC.
TEST_F(RowsTest, EventRowTimesStatusAndOperator) {
  const Strings headers{"Data", "Tipo", "Importo", "Stato", "Operatore"};
  struct Case {
    Strings fields;
    std::string_view occurred, business;
    std::optional<std::string> status, operator_;
  };
  for (const auto& c : std::initializer_list<Case>{
           {{"2024-05-01 10:00", "Versamento", "1", " OK ", " Mario "},
            "2024-05-01T08:00:00+00:00",
            "2024-05-01",
            "OK",
            "Mario"},
           // A written offset is converted; shortly after local midnight the UTC date is the day before.
           {{"2024-05-01T00:30:00+02:00", "Versamento", "1", "", "  "},
            "2024-04-30T22:30:00+00:00",
            "2024-04-30",
            std::nullopt,
            std::nullopt},
           // Unreadable date: the default date at noon local.
           {{"ieri", "Versamento", "1"},
            "2024-05-01T10:00:00+00:00",
            "2024-05-01",
            std::nullopt,
            std::nullopt},
       }) {
    const auto e = event(headers, c.fields, "r");
    ASSERT_TRUE(e) << c.fields[0];
    EXPECT_EQ(e->occurredAt, c.occurred) << c.fields[0];
    EXPECT_EQ(e->businessDate, c.business) << c.fields[0];
    EXPECT_EQ(e->status, c.status) << c.fields[0];
    EXPECT_EQ(e->operator_, c.operator_) << c.fields[0];
  }
}

// The folder is not part of the identifier, but the file name and the line are. A snapshot from
// the same row adds a fourth part, "snapshot", so it never shares an event's identifier.
TEST_F(RowsTest, RowIdentifiersDependOnFileLineAndRecordKind) {
  const Strings headers{"Tipo", "Totale", "Recycler", "Stacker"};
  const Strings fields{"Versamento", "10,00", "6,00", "4,00"};
  const std::string raw = "Versamento;10,00;6,00;4,00";
  const auto at2 = event(headers, fields, raw, "/logs/a.csv", 2);
  const auto at3 = event(headers, fields, raw, "/logs/a.csv", 3);
  const auto other_file = event(headers, fields, raw, "/elsewhere/b.csv", 2);
  const auto same_name = event(headers, fields, raw, "/elsewhere/a.csv", 2);
  const auto snap = parse_snapshot_row(headers, fields, "/logs/a.csv", 2, raw, kDay, clock_, *zone_);
  ASSERT_TRUE(at2 && at3 && other_file && same_name && snap);
  EXPECT_NE(at2->externalId, at3->externalId);
  EXPECT_NE(at2->externalId, other_file->externalId);
  EXPECT_EQ(at2->externalId, same_name->externalId);  // the folder plays no part
  EXPECT_NE(at2->externalId, snap->externalId);
  EXPECT_EQ(snap->externalId, external_id({"a.csv", "2", raw, "snapshot"}));
}

// A zero total is replaced by recycler plus stacker: 95000 + 30000 = 125000. With no total column
// the sum is used as well: -500 + 200 = -300. "1.250,00" reads with a thousands dot, and a bare
// "300" is whole units, 30000 cents. Without a date column the time is 23:59 local on kDay, which
// is 21:59 UTC. An unreadable part or no totals columns gives no snapshot.
TEST_F(RowsTest, SnapshotRowTotalsAndDefaultTime) {
  struct Case {
    Strings headers, fields;
    std::optional<std::int64_t> total;
    std::int64_t recycler, stacker;
    std::string_view taken;
  };
  for (const auto& c : std::initializer_list<Case>{
           {{"Totale", "Recycler", "Stacker"},
            {"0", "950,00", "300,00"},
            125000,
            95000,
            30000,
            "2024-05-01T21:59:00+00:00"},
           {{"Fecha", "Total_Efectivo", "Reciclador", "Apilador"},
            {"02/05/2024 08:00", "1.250,00", "950,00", "300"},
            125000,
            95000,
            30000,
            "2024-05-02T06:00:00+00:00"},
           {{"timestamp", "recycler", "stacker"},
            {"2024-05-01T12:00:00Z", "-5,00", "2,00"},
            -300,
            -500,
            200,
            "2024-05-01T12:00:00+00:00"},
           {{"Totale", "Recycler", "Stacker"}, {"0", "0,00", "abc"}, std::nullopt, 0, 0, ""},
           {{"Tipo", "Importo"}, {"Versamento", "5,00"}, std::nullopt, 0, 0, ""},
       }) {
    const auto s = snapshot(c.headers, c.fields, "raw row");
    ASSERT_EQ(s.has_value(), c.total.has_value()) << c.fields[0];
    if (!s) continue;
    EXPECT_EQ(s->totalCents, *c.total) << c.fields[0];
    EXPECT_EQ(s->recyclerCents, c.recycler) << c.fields[0];
    EXPECT_EQ(s->stackerCents, c.stacker) << c.fields[0];
    EXPECT_EQ(s->takenAt, c.taken) << c.fields[0];
    EXPECT_EQ(s->raw, Json("raw row"));
  }
}

// The date comes from anywhere in the line, and without one the time is local midnight of kDay,
// 22:00 UTC the day before. With ',' as delimiter, "120,00" is cut at its comma, so no amount is
// read. The operator comes from operatore= or Operatore:, and "user=" gives an empty string rather
// than nullopt. A date field is never taken as money.
TEST_F(RowsTest, TextLineEvents) {
  struct Case {
    std::string_view line;
    char32_t delimiter;
    std::string_view kind;
    std::int64_t amount, deposit, dispense;
    std::string_view occurred;
    std::optional<std::string> description, operator_;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"2024-05-01 10:15:00;DEPOSIT;120,00", U';', kKindDeposit, 12000, 12000, 0,
            "2024-05-01T08:15:00+00:00", "DEPOSIT", std::nullopt},
           {"2024-05-01 10:15:00;DEPOSIT;120,00", U',', kKindDeposit, 0, 0, 0, "2024-05-01T08:15:00+00:00",
            "2024-05-01 10:15:00;DEPOSIT;120", std::nullopt},
           {"Stacker 0,00", U';', kKindStacker, 0, 0, 0, "2024-04-30T22:00:00+00:00", "Stacker 0,00",
            std::nullopt},
           {"2024-05-01 10:00;Versamento;10,00;operatore=Mario", U';', kKindDeposit, 1000, 1000, 0,
            "2024-05-01T08:00:00+00:00", "Versamento", "Mario"},
           {"opzioni;2024-05-01 10:00;Versamento;10,00;Operatore: Anna =x", U';', kKindDeposit, 1000, 1000, 0,
            "2024-05-01T08:00:00+00:00", "Versamento", "Anna"},
           {"  Totale cassa 10,00  ", U';', kKindOther, 1000, 0, 0, "2024-04-30T22:00:00+00:00",
            "Totale cassa 10,00", std::nullopt},
           {"01/05/2024 18:30;Prelievo;-20,00;user=", U';', kKindDispenseCash, -2000, 0, 2000,
            "2024-05-01T16:30:00+00:00", "Prelievo", ""},
           {"05/05/2024;Resto;1,5", U';', kKindDispenseChange, 150, 0, 150, "2024-05-04T22:00:00+00:00",
            "Resto", std::nullopt},
           // A space before the date does not cut the seconds off.
           {"DEPOSIT 2024-05-01 10:15:59;5,00", U';', kKindDeposit, 500, 500, 0, "2024-05-01T08:15:59+00:00",
            "DEPOSIT 2024-05-01 10:15:59", std::nullopt},
           // The written offset is applied.
           {"2024-05-01T10:15:00+00:00;Ingreso;7", U';', kKindDeposit, 700, 700, 0,
            "2024-05-01T10:15:00+00:00", "Ingreso", std::nullopt},
           // A date field is not money.
           {"Prelievo;50,00;01-05-2024", U';', kKindDispenseCash, 5000, 0, 5000, "2024-04-30T22:00:00+00:00",
            "Prelievo", std::nullopt},
           {"2024-05-01;VERSAMENTO", U';', kKindDeposit, 0, 0, 0, "2024-04-30T22:00:00+00:00", "VERSAMENTO",
            std::nullopt},
           {"01.05.2024;DEPOSIT", U';', kKindDeposit, 0, 0, 0, "2024-04-30T22:00:00+00:00", "DEPOSIT",
            std::nullopt},
           {"Prelievo;20,5-", U';', kKindDispenseCash, 2050, 0, 2050, "2024-04-30T22:00:00+00:00", "Prelievo",
            std::nullopt},
           {"Versamento;1,5-;01.05.2024", U';', kKindDeposit, 150, 150, 0, "2024-04-30T22:00:00+00:00",
            "Versamento", std::nullopt},
           // The description is the first field naming a movement, not the first with a kind word.
           {"2024-05-01 10:00;Cambio monete;Versamento contanti;5,00", U';', kKindDispenseChange, 500, 0, 500,
            "2024-05-01T08:00:00+00:00", "Versamento contanti", std::nullopt},
           // Quotes are dropped from fields: the word is whole in the field only.
           {"2024-05-01 10:00;\"Ver\"\"samento\";5,00", U';', kKindOther, 500, 0, 0,
            "2024-05-01T08:00:00+00:00", "Versamento", std::nullopt},
           {"2024-05-01 10:00 \u0130ncasso;prelievo;5,00", U';', kKindDispenseCash, 500, 0, 500,
            "2024-05-01T08:00:00+00:00", "prelievo", std::nullopt},
       }) {
    const auto e = text(c.line, c.delimiter);
    ASSERT_TRUE(e) << c.line;
    EXPECT_EQ(e->kind, c.kind) << c.line;
    EXPECT_EQ(e->amountCents, c.amount) << c.line;
    EXPECT_EQ(e->depositCents, c.deposit) << c.line;
    EXPECT_EQ(e->dispenseCents, c.dispense) << c.line;
    EXPECT_EQ(e->occurredAt, c.occurred) << c.line;
    // businessDate is the first ten characters of occurredAt, which is the UTC date.
    EXPECT_EQ(e->businessDate, e->occurredAt.view().substr(0, 10)) << c.line;
    EXPECT_EQ(e->description, c.description) << c.line;
    EXPECT_EQ(e->operator_, c.operator_) << c.line;
    EXPECT_EQ(e->status, std::nullopt) << c.line;
    const std::string trimmed(trim_view(c.line));
    // The raw member is the whole trimmed line, not only the fields that were read.
    EXPECT_EQ(e->raw, Json(trimmed)) << c.line;
    // A text line's identifier digests the source, the instant text, the kind, the decimal amount
    // and the trimmed line. It has no file name or line number.
    EXPECT_EQ(e->externalId,
              external_id({kSourceLogs, e->occurredAt, e->kind, std::to_string(c.amount), trimmed}))
        << c.line;
  }
}

TEST_F(RowsTest, TextLinesWithoutEvent) {
  // A zero amount with an other kind gives no event, nor do blank text, bare words and a lone
  // number.
  for (std::string_view line : {"12,00", "   abc;d   ", "Hello world", "2024-05-01 10:00;nota;0,00", ""}) {
    EXPECT_FALSE(text(line)) << line;
  }
}

// Leading spaces are trimmed before the identifier is built, so the same line at any indent gives
// the same identifier. Changing the source changes it.
TEST_F(RowsTest, TextLineIdentifierDependsOnSourceNotPosition) {
  const std::string_view line = "2024-05-01 10:15:00;DEPOSIT;120,00";
  const auto logs = text(line, U';', kSourceLogs);
  const auto again = text(std::string("   ") + std::string(line), U';', kSourceLogs);
  const auto connector = text(line, U';', kSourceConnector);
  ASSERT_TRUE(logs && again && connector);
  EXPECT_EQ(logs->externalId, again->externalId);
  EXPECT_NE(logs->externalId, connector->externalId);
}

// When kDay's local midnight falls in a gap, the clock's time is used. On the next day midnight
// exists at UTC-2, which gives 02:00 UTC.
TEST_F(RowsTest, DefaultMidnightInAGapUsesTheClock) {
  // Sao Paulo skipped from 00:00 to 01:00 on 4 November 2018.
  auto sao_paulo = LocalZone::named("America/Sao_Paulo");
  ASSERT_NE(sao_paulo, nullptr);
  const auto e =
      parse_text_line("Versamento 5,00", U';', CivilDate{2018, 11, 4}, kSourceLogs, clock_, *sao_paulo);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->occurredAt, instant_text(clock_.now()));
  const auto next =
      parse_text_line("Versamento 5,00", U';', CivilDate{2018, 11, 5}, kSourceLogs, clock_, *sao_paulo);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->occurredAt, "2018-11-05T02:00:00+00:00");
}

// The real system clock is used here because neither default falls in a gap, so the clock is never
// read. A row defaults to local noon, while a text line defaults to local midnight, and reading
// that text back in Rome gives the same instant.
TEST(ParseRowsZone, DefaultWallTimesAreTakenInTheGivenZone) {
  const auto rome = LocalZone::named("Europe/Rome");
  ASSERT_NE(rome, nullptr);
  const auto e = parse_event_row(Strings{"Tipo", "Importo"}, Strings{"Versamento", "1"}, "a.csv", 1, "r",
                                 CivilDate{2024, 5, 1}, system_clock(), *rome);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->occurredAt, "2024-05-01T10:00:00+00:00");
  const auto t =
      parse_text_line("Versamento 5,00", U';', CivilDate{2024, 5, 1}, kSourceLogs, system_clock(), *rome);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->occurredAt, "2024-04-30T22:00:00+00:00");
  EXPECT_EQ(utc(2024, 4, 30, 22), parse_datetime(t->occurredAt, *rome));
}

}  // namespace
}  // namespace mirvek::parse
