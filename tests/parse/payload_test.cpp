/*
 * Tests how EventPayload and SnapshotPayload are turned into identifiers, text and JSON values,
 * and back. external_id digests ordered parts. The compact writers append text in field
 * declaration order, while the value form is a Json object whose keys iterate in byte order. The
 * from_value decoders accept an object or a positional array with strict types, and RawValue wraps
 * the raw member. The fixtures come from the shared sample records.
 */
#include "parse/payload.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/sample_records.h"

namespace mirvek::parse {
namespace {

using namespace std::string_view_literals;

// The raw member is the source line as a JSON string. The expected text in the compact test shows
// the other fields of the sample: kind DEPOSIT, 12000 cents deposited, and no optionals set.
EventPayload sample_event() {
  return mirvek::testing::sample_deposit(std::string(64, 'a'), "2024-05-01T08:15:00+00:00", 12000,
                                         Json("2024-05-01 10:15:00;DEPOSIT;120,00"));
}

// The sample totals are 95000 recycler and 30000 stacker, which sum to the 125000 total.
SnapshotPayload sample_snapshot() {
  return mirvek::testing::sample_totals_snapshot(std::string(64, 'b'), "2024-05-01T09:00:00+00:00");
}

// Each part is fed followed by a 0x1F byte, and the result is 64 lower-case hex characters. An
// empty list feeds no bytes at all, so it gives the digest of empty input.
TEST(ExternalId, DigestOfPartsEachEndedByUnitSeparator) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string_view id;
  };
  for (const auto& c : std::initializer_list<Case>{
           {{"abc"}, "d5e9267952b38b2580c2e845cb5f9277848e1069a3d523ad92f375383b146953"},
           {{"a", "bc"}, "c19c624f39b98fbdce4feb5b9c024469b88cad074eaa50f4e3b85cafbad2faa9"},
           {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
       }) {
    EXPECT_EQ(external_id(std::span<const std::string_view>(c.parts)), c.id);
  }
}

TEST(ExternalId, PartBoundariesAndOrderMatter) {
  // Changing the order changes the bytes fed, so the identifiers differ.
  EXPECT_NE(external_id({"a", "bc"}), external_id({"bc", "a"}));
  // An empty part still adds its separator, so {"", "x"} feeds one more byte than {"x"}.
  EXPECT_NE(external_id({"", "x"}), external_id({"x"}));
  // A separator inside a part is fed unchanged.
  EXPECT_EQ(external_id({"a\x1f"
                         "b"}),
            external_id({"a", "b"}));
  // Both calls feed the same bytes, a, 0x1F, b, 0x1F, so a separator inside a part cannot be told
  // apart from a part boundary.
  EXPECT_EQ(external_id({"a", "bc"}).size(), 64u);
}

// The writer appends to out and does not clear it, which is why the leading "[" survives. Absent
// optionals are written as null, and the raw member is written as the JSON value it holds.
TEST(PayloadCompact, DeclarationOrderWithNullForAbsentOptionals) {
  std::string out = "[";
  serialize_event_payload_compact(sample_event(), out);
  EXPECT_EQ(out, "[{\"externalId\":\"" + std::string(64, 'a') +
                     "\",\"occurredAt\":\"2024-05-01T08:15:00+00:00\",\"businessDate\":\"2024-05-01\","
                     "\"kind\":\"DEPOSIT\","
                     "\"depositCents\":12000,\"dispenseCents\":0,\"amountCents\":12000,\"status\":null,"
                     "\"operator\":null,"
                     "\"description\":null,\"raw\":\"2024-05-01 10:15:00;DEPOSIT;120,00\"}");

  std::string snap;
  serialize_snapshot_payload_compact(sample_snapshot(), snap);
  EXPECT_EQ(snap, "{\"externalId\":\"" + std::string(64, 'b') +
                      "\",\"takenAt\":\"2024-05-01T09:00:00+00:00\",\"businessDate\":\"2024-05-01\","
                      "\"recyclerCents\":95000,\"stackerCents\":30000,\"totalCents\":125000,"
                      "\"raw\":{\"response\":\"#0#125000#95000#30000#\"}}");
}

TEST(PayloadCompact, StringsEscapeQuotesBackslashAndControlsButKeepUtf8) {
  EventPayload e = sample_event();
  e.status = "ok";
  e.operator_ = "Jos\xC3\xA9 \"Pepe\"";
  e.description = std::string("a\\b\x01\x1f\b\t\n\f\r\x7f", 12);
  e.raw = Json{{"z", 1}, {"a", Json::array({-2, nullptr})}};
  std::string out;
  serialize_event_payload_compact(e, out);
  EXPECT_NE(out.find(R"("status":"ok","operator":"José \"Pepe\"","description":"a\\b\u0001\u001f\b\t\n\f\r)"
                     "\x7f"
                     R"(\u0000")"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with(R"("raw":{"a":[-2,null],"z":1}})")) << out;
  // The text parses back to the same value form.
  EXPECT_EQ(Json::parse(out), serialize_event_payload_value(e));
}

// The value form sorts keys when they are written, so amountCents comes first. The compact writer
// instead keeps declaration order, starting with externalId and ending with raw, for the same
// snapshot.
TEST(PayloadValue, KeysComeInByteOrderOnceWritten) {
  const std::string event = dump_compact(serialize_event_payload_value(sample_event()));
  std::vector<std::string> keys;
  const Json parsed = Json::parse(event);
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"amountCents", "businessDate", "depositCents", "description",
                                            "dispenseCents", "externalId", "kind", "occurredAt", "operator",
                                            "raw", "status"}));
  const std::string snap = dump_compact(serialize_snapshot_payload_value(sample_snapshot()));
  EXPECT_TRUE(snap.starts_with("{\"businessDate\"")) << snap;
  EXPECT_TRUE(snap.ends_with(",\"totalCents\":125000}")) << snap;
  std::string text;
  serialize_snapshot_payload_compact(sample_snapshot(), text);
  EXPECT_TRUE(text.starts_with("{\"externalId\"")) << text;
  EXPECT_TRUE(text.ends_with("\"raw\":{\"response\":\"#0#125000#95000#30000#\"}}")) << text;
}

// text() is non-null only when the value is a JSON string. Equality with a Json compares values,
// and each sample must differ from every other sample. append_compact must match dump_compact,
// including for invalid UTF-8 and control bytes.
TEST(RawValue, HoldsAnyJsonValueAndWritesItAsTheLibraryWould) {
  const std::vector<Json> values{Json("riga;DEPOSIT;\"5,00\"\t\x01"),
                                 Json("bad \xC3("),
                                 Json(""),
                                 Json(nullptr),
                                 Json(12.5),
                                 Json::array({1, "a"}),
                                 Json{{"response", "#0#1#"}}};
  for (const Json& v : values) {
    const RawValue r(v);
    EXPECT_EQ(r.text() != nullptr, v.is_string()) << dump_compact(v);
    EXPECT_TRUE(r == v) << dump_compact(v);
    EXPECT_EQ(r.to_json(), v);
    std::string text;
    r.append_compact(text);
    EXPECT_EQ(text, dump_compact(v));
    for (const Json& other : values) {
      if (other != v) {
        EXPECT_FALSE(r == other) << dump_compact(v) << " vs " << dump_compact(other);
      }
    }
  }
  // A text given as a string or as a JSON string is the same value.
  EXPECT_EQ(RawValue(std::string("x")), RawValue(Json("x")));
  // The string "null" is text, not the JSON null value.
  EXPECT_FALSE(RawValue(std::string("null")) == RawValue(nullptr));
}

// full pushes each field to an edge: an identifier longer than 64 characters, an instant with a
// five-digit signed year, the int64 extremes, an empty status that must stay distinct from a
// missing one, control bytes, and nested raw JSON. bare has raw set to null.
TEST(PayloadValue, RoundTripKeepsEveryFieldIncludingNonAsciiAndControls) {
  EventPayload full = sample_event();
  full.kind = "DISPENSE_CHANGE";
  // Longer than any id or instant this program writes, as in a queue edited by hand.
  full.externalId = std::string(100, 'f') + "-edited";
  full.occurredAt = "+12345-01-01T00:00:00.123456789+00:00";
  full.depositCents = -9223372036854775807;
  full.dispenseCents = 9223372036854775807;
  full.amountCents = -1;
  full.status = "";
  full.operator_ = "Zoë \x01\x02";
  full.description = "Resto erogato \xE2\x82\xAC 5\n\"x\"";
  full.raw = Json{{"deposito", "5,00"}, {"nested", Json::array({1.5, true, nullptr, "\t"})}};
  EventPayload bare = sample_event();
  bare.raw = nullptr;
  for (const EventPayload& e : {full, bare}) {
    const auto back = event_payload_from_value(serialize_event_payload_value(e));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, e);
    // Also through the text the queue file holds.
    const auto reread = event_payload_from_value(Json::parse(dump_compact(serialize_event_payload_value(e))));
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(*reread, e);
  }
  SnapshotPayload s = sample_snapshot();
  s.raw = Json("riga \xC3\xA8\x1b");
  s.takenAt = "+12345-01-01T00:00:00.123456789+00:00";
  const auto back = snapshot_payload_from_value(serialize_snapshot_payload_value(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

// Optional members may be missing or null. raw must be present but may be null. Integers must be
// JSON integers that fit in int64: 12.0, "12" and 2^63 are all rejected. Unknown keys are ignored,
// and key names are case-sensitive, so RAW does not count as raw. A failure's message must name
// the field.
TEST(EventPayloadFromValue, StrictTypesAndRequiredFields) {
  const Json base = serialize_event_payload_value(sample_event());
  struct Case {
    std::string_view what;
    std::function<void(Json&)> edit;
    bool ok;
    std::string_view error_part;
  };
  const std::vector<Case> cases{
      {"status missing", [](Json& v) { v.erase("status"); }, true, ""},
      {"optional null", [](Json& v) { v["operator"] = nullptr; }, true, ""},
      {"raw missing", [](Json& v) { v.erase("raw"); }, false, "raw"},
      {"raw null", [](Json& v) { v["raw"] = nullptr; }, true, ""},
      {"kind missing", [](Json& v) { v.erase("kind"); }, false, "kind"},
      {"amount 12.0", [](Json& v) { v["amountCents"] = 12.0; }, false, "amountCents"},
      {"amount string", [](Json& v) { v["amountCents"] = "12"; }, false, "amountCents"},
      {"amount max", [](Json& v) { v["amountCents"] = 9223372036854775807LL; }, true, ""},
      {"amount max+1", [](Json& v) { v["amountCents"] = 9223372036854775808ULL; }, false, "amountCents"},
      {"amount min", [](Json& v) { v["amountCents"] = std::numeric_limits<std::int64_t>::min(); }, true, ""},
      {"status number", [](Json& v) { v["status"] = 3; }, false, "status"},
      {"kind null", [](Json& v) { v["kind"] = nullptr; }, false, "kind"},
      {"unknown key",
       [](Json& v) {
         v["Extra"] = Json::array({1, 2});
       },
       true, ""},
      {"key case differs",
       [](Json& v) {
         v["RAW"] = v["raw"];
         v.erase("raw");
       },
       false, "raw"},
  };
  for (const auto& c : cases) {
    Json v = base;
    c.edit(v);
    const auto got = event_payload_from_value(v);
    EXPECT_EQ(got.has_value(), c.ok) << c.what;
    // The message is checked only when failure was expected and happened; a wrong outcome is
    // already reported by the EXPECT above.
    if (!c.ok && !got) {
      EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.what << ": " << got.error();
    }
  }
  // int64 min is decoded exactly, and a missing status comes back as nullopt.
  const Json v = [&] {
    Json j = base;
    j["amountCents"] = std::numeric_limits<std::int64_t>::min();
    j.erase("status");
    return j;
  }();
  const auto decoded = event_payload_from_value(v);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->amountCents, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(decoded->status, std::nullopt);
}

// The array form is read by position: seven elements for a snapshot, eleven for an event. Scalars
// such as a string, null or a number fail with a message naming the struct.
TEST(PayloadFromValue, ArrayFormByPositionAndOtherValuesFail) {
  const SnapshotPayload s = sample_snapshot();
  Json arr = Json::array(
      {s.externalId, s.takenAt, s.businessDate, s.recyclerCents, s.stackerCents, s.totalCents, s.raw});
  const auto ok = snapshot_payload_from_value(arr);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, s);

  Json six = arr;
  six.erase(six.size() - 1);
  Json eight = arr;
  eight.push_back(1);
  Json swapped = arr;
  // Swapping positions 1 and 3 puts the recycler number where takenAt is expected, so the error
  // names takenAt.
  std::swap(swapped[3], swapped[1]);
  struct Case {
    Json value;
    std::string_view error_part;
  };
  for (const auto& c : std::initializer_list<Case>{
           {six, "struct SnapshotPayload with 7 elements"},
           {eight, "fewer elements in array"},
           {swapped, "takenAt"},
           {Json("payload"), "struct SnapshotPayload"},
           {Json(nullptr), "struct SnapshotPayload"},
           {Json(5), "struct SnapshotPayload"},
       }) {
    const auto got = snapshot_payload_from_value(c.value);
    ASSERT_FALSE(got) << c.value.dump();
    EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
  }

  const EventPayload e = sample_event();
  // Positions 7 to 9 are status, operator and description, so this array sets only the operator.
  Json event_arr = Json::array({e.externalId, e.occurredAt, e.businessDate, e.kind, e.depositCents,
                                e.dispenseCents, e.amountCents, nullptr, "Mario", nullptr, e.raw});
  const auto ev = event_payload_from_value(event_arr);
  ASSERT_TRUE(ev) << ev.error();
  EXPECT_EQ(ev->operator_, "Mario");
  EXPECT_EQ(ev->status, std::nullopt);
  // Dropping raw leaves ten elements. The array form has no optional tail, so raw is required by
  // position.
  event_arr.erase(event_arr.size() - 1);
  const auto short_ev = event_payload_from_value(event_arr);
  ASSERT_FALSE(short_ev);
  EXPECT_NE(short_ev.error().find("struct EventPayload with 11 elements"), std::string::npos)
      << short_ev.error();
  EXPECT_FALSE(event_payload_from_value(Json(true)));
}

}  // namespace
}  // namespace mirvek::parse
