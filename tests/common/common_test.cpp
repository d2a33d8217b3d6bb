#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_write.h"
#include "common/calendar.h"
#include "common/fd.h"
#include "common/file_bytes.h"
#include "common/inline_text.h"
#include "common/json.h"
#include "common/local_zone.h"
#include "common/os_error.h"
#include "common/path_text.h"
#include "common/record.h"
#include "common/record_decode.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/time.h"
#include "common/utf8.h"
#include "support/test_support.h"

namespace mirvek {
namespace {

using mirvek::testing::TempDir;

TEST(Trim, RemovesEveryWhiteSpaceCodePointAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"  abc \t\r\n", "abc"},
           {"\xC2\xA0"
            "12,50"
            "\xE2\x80\x83",
            "12,50"},                               // NBSP, EM SPACE
           {"\xE3\x80\x80x y\xE2\x80\xA8", "x y"},  // IDEOGRAPHIC SPACE, LINE SEPARATOR
           {"\xC2\x85"
            "a"
            "\x0B\x0C",
            "a"},  // NEL, VT, FF
           {"\xE2\x80\x8B"
            "a",
            "\xE2\x80\x8B"
            "a"},  // ZERO WIDTH SPACE is not White_Space
           {"", ""},
           {" \t ", ""},
           {"\xFF a \xFF", "\xFF a \xFF"},  // invalid bytes are not trimmed
       }) {
    EXPECT_EQ(trim(c.in), c.out) << c.in;
  }
}

TEST(Trim, KnowsExactlyTwentyFiveCodePoints) {
  int count = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) count += is_white_space(cp) ? 1 : 0;
  EXPECT_EQ(count, 25);
}

TEST(ToLower, UsesFullMappingWhateverTheProcessLocale) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"VERSAMENTO", "versamento"},
           {"\xC3\x89"
            "RogAZIONE",
            "\xC3\xA9"
            "rogazione"},                             // É
           {"\xC4\xB0", "i\xCC\x87"},                 // İ -> i + combining dot (full mapping)
           {"I", "i"},                                // root locale: no Turkish dotless i
           {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ
           {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret capital outside the BMP
       }) {
    EXPECT_EQ(to_lower(c.in), c.out) << c.in;
  }
}

TEST(Utf8, ValidationAndOneReplacementPerMaximalBadSequence) {
  EXPECT_TRUE(is_valid_utf8("plain \xE2\x82\xAC"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));      // truncated
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"a\xFF"
            "b",
            "a" + r + "b"},
           {"\xE2\x82"
            "x",
            r + "x"},                    // truncated 3-byte sequence: one replacement
           {"\xF0\x9F\x98", r},          // truncated 4-byte sequence at end
           {"\xC0\xAF", r + r},          // invalid lead bytes each replaced
           {"\xED\xA0\x80", r + r + r},  // surrogate: lead then two stray continuations
           {"caf\xC3\xA9", "caf\xC3\xA9"},
       }) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
  EXPECT_EQ(latin1_to_utf8("caf\xE9"), "caf\xC3\xA9");
}

TEST(Utf8, CharacterCountsAndPrefixes) {
  EXPECT_EQ(utf8_length("\xC3\xA8"
                        "abc"),
            4u);
  EXPECT_EQ(utf8_prefix("\xC3\xA8"
                        "abcdefg",
                        3),
            "\xC3\xA8"
            "ab");
  EXPECT_EQ(utf8_prefix("ab", 6), "ab");
}

TEST(Utf8, DecodingAcceptsExactlyWhatValidationAcceptsAndRoundTrips) {
  // Every lead byte with continuation bytes from around each range edge: one definition of a
  // valid sequence for the decoder and the validator, and each accepted one written back as read.
  const unsigned char edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::vector<std::string> seqs{std::string(1, static_cast<char>(lead))};
    for (std::size_t i = 1; i < need; ++i) {
      std::vector<std::string> longer;
      for (const std::string& s : seqs) {
        for (unsigned char e : edges) longer.push_back(s + static_cast<char>(e));
      }
      seqs = std::move(longer);
    }
    for (const std::string& s : seqs) {
      char32_t cp = 0;
      const std::size_t n = utf8_sequence_at(s, 0, cp);
      ASSERT_EQ(n == s.size(), is_valid_utf8(s)) << std::hex << lead << " " << s.size();
      if (n != s.size()) {
        ASSERT_EQ(n, 0u);
        std::size_t pos = 0;
        ASSERT_EQ(decode_utf8_at(s, pos), U'\xFFFD');
        ASSERT_EQ(pos, 1u);
        continue;
      }
      std::string back;
      append_utf8(back, cp);
      ASSERT_EQ(back, s) << std::hex << static_cast<std::uint32_t>(cp);
      // A valid sequence cut anywhere leaves exactly its start to be held back.
      for (std::size_t cut = 1; cut < s.size(); ++cut) {
        ASSERT_EQ(utf8_cut_tail_length("ab" + s.substr(0, cut)), cut) << std::hex << lead;
      }
      ASSERT_EQ(utf8_cut_tail_length("ab" + s), 0u);
    }
  }
  char32_t cp = 0;
  EXPECT_EQ(utf8_sequence_at("x\xE2\x82\xAC", 1, cp), 3u);
  EXPECT_EQ(cp, U'\x20AC');
  EXPECT_EQ(utf8_sequence_at("\xE2\x82", 0, cp), 0u);  // cut short by the end of the text
}

TEST(Utf8, TheCutTailIsWhatALeadByteStillWaitsFor) {
  struct Case {
    std::string bytes;
    std::size_t tail;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"", 0},
           {"abc", 0},
           {"\xC3", 1},
           {"a\xE2\x82", 2},
           {"a\xF0\x9F\x98", 3},
           {"a\xF0\x9F\x98\x80", 0},
           {"\xC3"
            "b",
            0},                      // the lead already met a byte that ends it: not the reader's to hold
           {"\x80\x80\x80", 0},      // no lead within reach
           {"\xF0\x80\x80\x80", 0},  // four bytes in: whole, valid or not
           {"a\xFF", 1},             // judged by the lead byte alone
       }) {
    EXPECT_EQ(utf8_cut_tail_length(c.bytes), c.tail) << c.bytes.size();
  }
}

TEST(Utf8, LongAsciiRunsAreCheckedToTheFirstOtherByteWhereverItFalls) {
  // Every place of a bad or multi-byte sequence after and inside the blocks scanned at once.
  for (std::size_t at = 0; at <= 40; ++at) {
    const std::string ascii(at, 'a');
    const std::string tail(7, 'z');
    EXPECT_EQ(ascii_prefix_length(ascii + tail), at + tail.size());
    EXPECT_EQ(ascii_prefix_length(ascii + "\xC3\xA8" + tail), at) << at;
    EXPECT_TRUE(is_valid_utf8(ascii + "\xC3\xA8" + tail)) << at;
    EXPECT_FALSE(is_valid_utf8(ascii + "\xC3" + tail)) << at;
    EXPECT_FALSE(is_valid_utf8(ascii + "\xFF")) << at;
  }
}

TEST(InlineText, KeepsEveryLengthWholeThroughCopiesMovesAndAssignments) {
  using Text = InlineText<8>;
  // Empty, inside, exactly at and past the in-place room, and far past it.
  const std::vector<std::string> texts{"", "abc", "12345678", "123456789", std::string(300, 'x') + "end"};
  for (const auto& a : texts) {
    const Text t(a);
    EXPECT_EQ(t.size(), a.size());
    EXPECT_EQ(t, a);
    EXPECT_EQ(std::string(t.c_str()), a);  // terminated

    Text copy(t);
    EXPECT_EQ(copy, a);
    Text moved(std::move(copy));
    EXPECT_EQ(moved, a);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty

    for (const auto& b : texts) {
      Text target(b);
      target = t;  // copy over every other length, in place or not
      EXPECT_EQ(target, a) << a.size() << " over " << b.size();
      Text source(b);
      target = std::move(source);
      EXPECT_EQ(target, b) << b.size() << " moved over " << a.size();
    }

    Text self(a);
    self = self.view().substr(self.size() / 2);  // a view into the text itself
    EXPECT_EQ(self, a.substr(a.size() / 2));
    const Text& alias = self;
    self = alias;
    EXPECT_EQ(self, a.substr(a.size() / 2));
  }
}

TEST(InlineText, ComparesPrintsAndSerializesAsItsText) {
  const InlineText<8> small("abc");
  const InlineText<8> big("abcdefghijk");
  const std::string s = "abc";
  EXPECT_TRUE(small == "abc");
  EXPECT_TRUE("abc" == small);
  EXPECT_TRUE(small == s);
  EXPECT_TRUE(s == small);
  EXPECT_TRUE(std::string_view("abc") == small);
  EXPECT_FALSE(small == big);
  EXPECT_TRUE(small < big);
  EXPECT_EQ(fmt::format("<{}>", big), "<abcdefghijk>");
  EXPECT_EQ(Json(big).get<std::string>(), "abcdefghijk");
  EXPECT_EQ(Json::object({{"id", small}}).dump(), R"({"id":"abc"})");
}

TEST(OsError, CarriesMessageAndCode) {
  const std::string t = os_error_text(ENOENT);
  EXPECT_NE(t.find("No such file or directory"), std::string::npos) << t;
  EXPECT_TRUE(t.ends_with("(os error 2)")) << t;
}

TEST(Sha256, KnownDigestsAndHexRoundTrip) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string back;
  ASSERT_TRUE(hex_decode(hex_encode(std::string("\x00\xFF\x10", 3)), back));
  EXPECT_EQ(back, std::string("\x00\xFF\x10", 3));
  EXPECT_FALSE(hex_decode("abc", back));
  EXPECT_FALSE(hex_decode("zz", back));
}

TEST(Json, CheckedParseKeepsOnlyTheNamedTopKeysAndRefusesThoseGivenTwice) {
  constexpr std::string_view kNames[] = {"a", "b"};
  const JsonLimits named{.max_depth = 8, .unique_top_keys = true, .top_keys = kNames};
  const auto v = parse_json(R"({"x":[1,{"y":2}],"a":1,"z":"w","b":{"c":3},"x":0})", named);
  EXPECT_EQ(v, Json::parse(R"({"a":1,"b":{"c":3}})"));
  EXPECT_FALSE(parse_json(R"({"a":1,"b":2,"a":3})", named));
  EXPECT_FALSE(
      parse_json(R"({"a":1,"x":[[[[1]]]]})", {.max_depth = 3, .unique_top_keys = true, .top_keys = kNames}))
      << "skipped, still bounded";
  // The array form keeps everything.
  EXPECT_EQ(parse_json("[1,2,3]", named)->size(), 3u);
  // Without names every top key counts, and one given twice is refused.
  EXPECT_FALSE(parse_json(R"({"x":1,"x":2})", {.max_depth = 8, .unique_top_keys = true}));
}

struct Inner {
  bool on = false;
  std::uint16_t port = 7;
  bool operator==(const Inner&) const = default;
};
// Keys out of byte order on purpose, and one of every kind of member.
struct Sample {
  std::string zeta;
  std::int64_t cents = 0;
  std::optional<std::string> note;
  std::uint32_t count = 0;
  Inner inner;
  bool operator==(const Sample&) const = default;
};

}  // namespace

template <>
struct RecordDescription<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr std::tuple fields{field("on", &Inner::on), field("port", &Inner::port)};
};
template <>
struct RecordDescription<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr std::tuple fields{field("zeta", &Sample::zeta), field("cents", &Sample::cents),
                                     field("note", &Sample::note), field("count", &Sample::count),
                                     field("inner", &Sample::inner)};
};

namespace {

TEST(Record, EveryWrittenFormAgreesWithTheJsonWriter) {
  static_assert(kFieldCount<Sample> == 5);
  for (const Sample& s : {Sample{}, Sample{"a\"b\n\x01\xC3\xA8 \xFF", -5, "x", 4294967295u, {true, 65535}}}) {
    const Json value = record_value(s);
    std::string sorted;
    append_record_sorted(sorted, s);
    EXPECT_EQ(sorted, dump_compact(value)) << "the key-order form is the value form's text";
    const std::string compact = record_compact(s);
    EXPECT_TRUE(compact.starts_with(R"({"zeta":)")) << compact;
    const OrderedJson declared = OrderedJson::parse(compact);
    EXPECT_EQ(compact, dump_compact(declared));
    EXPECT_EQ(record_pretty(s), dump_pretty(declared));
    EXPECT_EQ(dump_compact(Json::parse(compact)), sorted) << "both forms hold the same members";
  }
}

TEST(Record, TheDecoderReadsBackWhatIsWrittenAndNamesEachFault) {
  const Sample s{"t", -5, std::nullopt, 3, {true, 80}};
  Sample back;
  EXPECT_FALSE(decode_record(JsonView(record_value(s)), back, {}));
  EXPECT_EQ(back, s);
  struct Case {
    const char* text;
    DecodeRules rules;
    const char* error;
  };
  const DecodeRules strict{.all_fields_required = true, .name_the_field = true};
  for (const Case& c : std::vector<Case>{
           {R"({"cents":1.5})", {}, "invalid type: floating point `1.5`, expected i64"},
           {R"({"cents":9223372036854775808})", strict,
            "invalid value: integer `9223372036854775808`, expected i64 (field `cents`)"},
           {R"({"count":-1})", {}, "invalid value: integer `-1`, expected u32"},
           {R"({"inner":{"port":65536}})", {}, "invalid value: integer `65536`, expected u16"},
           {R"({"note":true})", {}, "invalid type: boolean `true`, expected a string or null"},
           {R"({"zeta":"t","cents":1,"count":1})", strict, "missing field `inner`"},
           {R"(["t",1,null,1,[true,1],0])", {}, "invalid length 6, expected fewer elements in array"},
           {R"(["t",1])", strict, "invalid length 2, expected struct Sample with 5 elements"},
           {R"("t")", {}, R"(invalid type: string "t", expected struct Sample)"},
       }) {
    const Json v = Json::parse(c.text);
    const auto e = decode_record(JsonView(v), back, c.rules);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->text, c.error) << c.text;
  }
  // Fields left out keep their defaults, and a short array fills the first fields.
  EXPECT_FALSE(decode_record(JsonView(Json::parse(R"(["u",2])")), back, {}));
  EXPECT_EQ(back, (Sample{"u", 2, std::nullopt, 0, {}}));
}

// A check gives the decoder's answer and error under every set of rules, and leaves each given
// field's value where the record's field order puts it.
TEST(Record, ACheckAnswersAsTheDecoderAndFindsEachFieldsValue) {
  const DecodeRules strict{.all_fields_required = true, .name_the_field = true};
  const DecodeRules in_order{.all_fields_required = true, .in_field_order = true};
  const std::vector<DecodeRules> rule_sets{{}, strict, in_order, kAnswerRules, kPayloadRules};
  const std::vector<const char*> texts{
      R"({"zeta":"t","cents":-1,"note":null,"count":3,"inner":{"on":true,"port":80}})",
      R"({"inner":[false,1],"count":0,"note":"n","cents":9,"zeta":"z","other":[1,{"x":2}]})",
      R"({"cents":1.5,"zeta":7})",
      R"({"zeta":7,"cents":1.5})",
      R"({"count":-1,"zeta":"t","cents":1,"note":null,"inner":{}})",
      R"({"inner":{"port":65536},"zeta":"t"})",
      R"({"zeta":"t","cents":1,"count":1})",
      R"(["t",1,null,1,[true,1]])",
      R"(["t",1,null,1,[true,1],0])",
      R"(["t",1])",
      R"(["t","1"])",
      R"("t")",
      "null",
      "{}",
  };
  for (const DecodeRules& rules : rule_sets) {
    for (const char* text : texts) {
      const Json v = Json::parse(text);
      Sample decoded;
      const DecodeOutcome want = decode_record(JsonView(v), decoded, rules);
      std::array<std::optional<JsonView>, kFieldCount<Sample>> values;
      const DecodeOutcome got = check_record<Sample>(JsonView(v), rules, values);
      ASSERT_EQ(got.has_value(), want.has_value()) << text;
      if (want) {
        EXPECT_EQ(got->text, want->text) << text;
        continue;
      }
      constexpr auto keys = field_keys<Sample>();
      for (std::size_t k = 0; k < keys.size(); ++k) {
        const Json* given = nullptr;
        if (v.is_object() && v.contains(std::string(keys[k]))) given = &v.at(std::string(keys[k]));
        if (v.is_array() && k < v.size()) given = &v.at(k);
        ASSERT_EQ(values[k].has_value(), given != nullptr) << text << " field " << keys[k];
        if (given != nullptr) {
          EXPECT_EQ(&values[k]->to_json(), given) << text << " field " << keys[k];
        }
      }
    }
  }
}

TEST(Json, DumpsReplaceInvalidUtf8InsteadOfThrowing) {
  Json v = {{"b", "x\xFFy"}, {"a", 1}};
  EXPECT_EQ(dump_compact(v), "{\"a\":1,\"b\":\"x\xEF\xBF\xBDy\"}");
  OrderedJson o;
  o["b"] = 1;
  o["a"] = "\xC3\xA8";
  EXPECT_EQ(dump_compact(o), "{\"b\":1,\"a\":\"\xC3\xA8\"}");
  EXPECT_EQ(dump_pretty(o), "{\n  \"b\": 1,\n  \"a\": \"\xC3\xA8\"\n}");
}

TEST(Time, CivilDaysRoundTripAcrossEras) {
  for (std::int64_t z : {-719468LL, -1LL, 0LL, 1LL, 19000LL, 2932896LL}) {
    std::int64_t y;
    unsigned m, d;
    civil_from_days(z, y, m, d);
    EXPECT_EQ(days_from_civil(y, m, d), z);
  }
  EXPECT_EQ(days_from_civil(2024, 2, 29), 19782);
  EXPECT_EQ(add_millis(Instant{10, 900'000'000}, 200), (Instant{11, 100'000'000}));
  EXPECT_EQ(add_millis(Instant{10, 100'000'000}, -200), (Instant{9, 900'000'000}));
  EXPECT_EQ(millis_between(Instant{11, 100'000'000}, Instant{10, 900'000'000}), 200);
}

TEST(LocalZone, RomeGapGivesNoInstantAndOverlapGivesTwo) {
  auto rome = LocalZone::named("Europe/Rome");
  ASSERT_NE(rome, nullptr);
  // 2024-03-31 02:30 does not exist; 2024-10-27 02:30 happens twice.
  EXPECT_TRUE(rome->resolve({2024, 3, 31, 2, 30, 0, 0}).empty());
  const auto two = rome->resolve({2024, 10, 27, 2, 30, 0, 0});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], utc_instant({2024, 10, 27, 0, 30, 0, 0}));
  EXPECT_EQ(two[1], utc_instant({2024, 10, 27, 1, 30, 0, 0}));
  const auto one = rome->resolve({2024, 7, 1, 12, 0, 0, 5});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], utc_instant({2024, 7, 1, 10, 0, 0, 5}));
  EXPECT_EQ(rome->offset_at(one[0]), 7200);
  EXPECT_EQ(rome->to_local(one[0]), (LocalDateTime{2024, 7, 1, 12, 0, 0, 5}));
}

TEST(LocalZone, WalkingAYearKeepsGapsOverlapsAndRoundTripsExact) {
  // Resolving nearby times one after another goes through the period cache; every answer must
  // still match the zone's rules, especially just before and after each transition.
  auto rome = LocalZone::named("Europe/Rome");
  ASSERT_NE(rome, nullptr);
  int gaps = 0, overlaps = 0;
  for (std::int64_t day = days_from_civil(2024, 1, 1); day < days_from_civil(2025, 1, 1); ++day) {
    for (unsigned minute = 0; minute < 24 * 60; minute += 15) {
      std::int64_t y;
      unsigned m, d;
      civil_from_days(day, y, m, d);
      const LocalDateTime l{static_cast<int>(y), m, d, minute / 60, minute % 60, 0, 0};
      const auto found = rome->resolve(l);
      if (found.empty()) ++gaps;
      if (found.size() == 2) ++overlaps;
      for (const auto& i : found)
        ASSERT_EQ(rome->to_local(i), l) << y << "-" << m << "-" << d << " " << minute;
    }
  }
  EXPECT_EQ(gaps, 4);      // 2024-03-31 02:00..02:45
  EXPECT_EQ(overlaps, 4);  // 2024-10-27 02:00..02:45
  // A far date after a near one, and a different zone, never reuse the cached period.
  EXPECT_EQ(rome->resolve({1950, 7, 1, 12, 0, 0, 0}).at(0), utc_instant({1950, 7, 1, 11, 0, 0, 0}));
  auto tokyo = LocalZone::named("Asia/Tokyo");
  EXPECT_EQ(tokyo->resolve({2024, 7, 1, 12, 0, 0, 0}).at(0), utc_instant({2024, 7, 1, 3, 0, 0, 0}));
  EXPECT_EQ(rome->resolve({2024, 7, 1, 12, 0, 0, 0}).at(0), utc_instant({2024, 7, 1, 10, 0, 0, 0}));
}

TEST(LocalZone, FromEnvironmentHonoursTz) {
  {
    mirvek::testing::ScopedEnv tz("TZ", "America/New_York");
    EXPECT_EQ(LocalZone::from_environment()->offset_at(utc_instant({2024, 1, 15, 12, 0, 0, 0})), -5 * 3600);
  }
  {
    mirvek::testing::ScopedEnv tz("TZ", ":Asia/Tokyo");
    EXPECT_EQ(LocalZone::from_environment()->offset_at(utc_instant({2024, 1, 15, 12, 0, 0, 0})), 9 * 3600);
  }
  EXPECT_EQ(LocalZone::fixed(3600)->resolve({2024, 1, 1, 1, 0, 0, 0}).at(0),
            utc_instant({2024, 1, 1, 0, 0, 0, 0}));
}

// The whole-file reader opens only regular files, never blocks on a FIFO, and refuses a final link
// unless told to follow it.
TEST(ReadFileAll, OnlyRegularFilesAndLinksAsAsked) {
  TempDir dir;
  mirvek::testing::write_file(dir / "plain", "contenuto");
  std::filesystem::create_symlink(dir / "plain", dir / "link");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "fifo", dir / "link-to-fifo");
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::filesystem::path path;
    FinalLink links;
    int err;  // 0: read whole
  };
  for (const auto& c : std::initializer_list<Case>{
           {dir / "plain", FinalLink::refuse, 0},
           {dir / "link", FinalLink::refuse, ELOOP},
           {dir / "link", FinalLink::follow, 0},
           {dir / "dangling", FinalLink::refuse, ELOOP},
           {dir / "dangling", FinalLink::follow, ENOENT},
           {dir / "fifo", FinalLink::refuse, EINVAL},
           {dir / "link-to-fifo", FinalLink::follow, EINVAL},
           {dir / "folder", FinalLink::follow, EISDIR},
           {"/dev/null", FinalLink::follow, EINVAL},
           {dir / "missing", FinalLink::refuse, ENOENT},
       }) {
    std::string out = "stale";
    struct stat st {};
    EXPECT_EQ(read_file_all(c.path, out, c.links, &st), c.err) << c.path;
    EXPECT_EQ(out, c.err == 0 ? "contenuto" : "") << c.path;
    if (c.err == 0) {
      EXPECT_TRUE(S_ISREG(st.st_mode)) << c.path;
    }
  }
  // What was opened is put back to blocking reads.
  UniqueFd fd;
  ASSERT_EQ(open_regular_file(dir / "plain", FinalLink::refuse, fd), 0);
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(ReadFileBytes, GivesTheWholeFileOrTheSystemsTextNeverALink) {
  TempDir dir;
  mirvek::testing::write_file(dir / "state.json", std::string("{\"a\":1}\n\0tail", 13));
  std::filesystem::create_symlink(dir / "state.json", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  const auto whole = read_file_bytes(dir / "state.json");
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(*whole, std::string("{\"a\":1}\n\0tail", 13));
  struct Case {
    std::filesystem::path path;
    int err;
  };
  for (const auto& c : std::initializer_list<Case>{
           {dir / "missing", ENOENT}, {dir / "link", ELOOP}, {dir / "folder", EISDIR}}) {
    const auto r = read_file_bytes(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), os_error_text(c.err)) << c.path;
  }
}

TEST(PathText, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(path_text(std::filesystem::path("/a/\xff"
                                            "b")),
            "/a/\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(path_text(std::filesystem::path("/caff\xC3\xA8")), "/caff\xC3\xA8");
}

TEST(ReadFilePrefix, ReadsAtMostTheBoundAndTellsWhetherTheEndWasReached) {
  TempDir dir;
  mirvek::testing::write_file(dir / "ten", "0123456789");
  struct Case {
    std::size_t bound;
    std::string bytes;
    bool complete;
  };
  for (const auto& c : std::initializer_list<Case>{
           {4, "0123", false}, {9, "012345678", false}, {10, "0123456789", true}, {64, "0123456789", true}}) {
    std::string out;
    bool complete = !c.complete;
    ASSERT_EQ(read_file_prefix(dir / "ten", out, c.bound, complete), 0) << c.bound;
    EXPECT_EQ(out, c.bytes) << c.bound;
    EXPECT_EQ(complete, c.complete) << c.bound;
  }
  // A sparse file far larger than the bound costs only the bound.
  const auto big = dir / "big";
  {
    const UniqueFd f(::open(big.c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_EQ(::ftruncate(f.get(), 1LL << 32), 0);
  }
  std::string out;
  bool complete = true;
  ASSERT_EQ(read_file_prefix(big, out, 1 << 20, complete), 0);
  EXPECT_EQ(out, std::string(1 << 20, '\0'));
  EXPECT_FALSE(complete);
}

TEST(AtomicWrite, TemporaryNames) {
  struct Case {
    std::string target, tmp;
  };
  for (const auto& c : std::initializer_list<Case>{{"/d/config.json", "/d/config.tmp"},
                                                   {"/d/token.dat", "/d/token.tmp"},
                                                   {"/d/data", "/d/data.tmp"},
                                                   {"/d/.cfg", "/d/.cfg.tmp"},
                                                   {"/d/a.b.c", "/d/a.b.tmp"}}) {
    EXPECT_EQ(temp_path_for(c.target).string(), c.tmp);
  }
}

TEST(AtomicWrite, ReplacesWithModeCreatesFolderAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir / "sub/queue.jsonl";
  const auto tmp = dir / "sub/queue.jsonl.tmp";
  ASSERT_TRUE(write_file_atomic(target, tmp, "one", 0600, "queue ").has_value());
  ASSERT_TRUE(write_file_atomic(target, tmp, "two\n", 0600, "queue ").has_value());
  EXPECT_EQ(mirvek::testing::read_file(target), "two\n");
  EXPECT_FALSE(std::filesystem::exists(tmp));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(write_file_atomic(dir / "empty", dir / "empty.tmp", "").has_value());
  EXPECT_EQ(std::filesystem::file_size(dir / "empty"), 0u);
}

TEST(AtomicWrite, RefusesToFollowALinkAtTheTemporaryPath) {
  TempDir dir;
  mirvek::testing::write_file(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / "config.tmp");
  const auto r = write_file_atomic(dir / "config.json", dir / "config.tmp", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("write: ")) << r.error();
  EXPECT_EQ(mirvek::testing::read_file(dir / "victim"), "keep");
}

TEST(AtomicWrite, AFifoAtTheTemporaryPathFailsAtOnceWithoutBlocking) {
  TempDir dir;
  mirvek::testing::write_file(dir / "config.json", "old");
  ASSERT_EQ(::mkfifo((dir / "config.tmp").c_str(), 0600), 0);
  const auto r = write_file_atomic(dir / "config.json", dir / "config.tmp", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("write: ")) << r.error();
  EXPECT_EQ(mirvek::testing::read_file(dir / "config.json"), "old");
}

TEST(AtomicWrite, ErrorsCarryThePrefixAndLeaveTheTargetUnchanged) {
  TempDir dir;
  const auto target = dir / "config.json";
  mirvek::testing::write_file(target, "old");
  // A folder where the temporary file should go makes the write fail, even for root.
  std::filesystem::create_directory(dir / "config.tmp");
  const auto r = write_file_atomic(target, temp_path_for(target), "new", 0644, "queue ");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("queue write: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(")")) << r.error();
  EXPECT_EQ(mirvek::testing::read_file(target), "old");
}

TEST(AtomicWrite, AFailedReplaceLeavesNoTemporaryFile) {
  TempDir dir;
  // A non-empty folder at the target cannot be replaced by a file.
  const auto target = dir / "state.json";
  std::filesystem::create_directories(target / "inside");
  const auto r = write_file_atomic(target, temp_path_for(target), "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("replace: ")) << r.error();
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(target)));
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
}

TEST(AtomicWrite, ATargetWithoutFolderOrNameIsRefusedInItsOwnWordsAndNothingIsTouched) {
  TempDir dir;
  // Relative targets would land in the working folder: make that the test's own.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  struct Case {
    std::filesystem::path target, tmp;
    std::string_view own_text;
    std::string error;
  };
  const std::initializer_list<Case> cases{
      {"queue.jsonl", "queue.tmp", "", R"(Percorso del file non valido: "queue.jsonl")"},
      {"", "state.tmp", "", R"(Percorso del file non valido: "")"},
      {"/", "/state.tmp", "", R"(Percorso del file non valido: "/")"},
      {dir / "sub/", dir / "sub.tmp", "",
       "Percorso del file non valido: \"" + (dir / "sub/").string() + "\""},
      {"stato\xff.json", "stato.tmp", "", "Percorso del file non valido: \"stato\xEF\xBF\xBD.json\""},
      // A caller with a wording of its own (the configuration's files) gets exactly that.
      {"config.json", "config.tmp", "Percorso di configurazione non valido",
       "Percorso di configurazione non valido"},
  };
  for (const auto& c : cases) {
    const auto r = write_file_atomic(c.target, c.tmp, "x", 0644, "queue ", c.own_text);
    ASSERT_FALSE(r.has_value()) << c.target;
    EXPECT_EQ(r.error(), c.error) << c.target;
    const auto w = write_file_atomic_with(
        c.target, c.tmp, [](int) { return 0; }, 0644, "", c.own_text);
    ASSERT_FALSE(w.has_value()) << c.target;
    EXPECT_EQ(w.error(), c.error) << c.target;
  }
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_FALSE(std::filesystem::exists("/state.tmp"));
}

TEST(AtomicWrite, ConcurrentReaderSeesOldOrNewNeverPartial) {
  TempDir dir;
  const auto target = dir / "state.json";
  const std::string a(200000, 'a'), b(200000, 'b');
  ASSERT_TRUE(write_file_atomic(target, dir / "state.tmp", a).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string s = mirvek::testing::read_file(target);
      if (s != a && s != b) ++bad;
    }
  });
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(write_file_atomic(target, dir / "state.tmp", i % 2 ? a : b).has_value());
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// Writers in one process that share a temporary file (one target, or two targets whose names
// differ only in the extension) take turns: every write succeeds and each target always holds one
// writer's content whole.
TEST(AtomicWrite, WritersSharingATemporaryFileTakeTurns) {
  TempDir dir;
  const std::filesystem::path targets[2] = {dir / "config.json", dir / "config.dat"};
  ASSERT_EQ(temp_path_for(targets[0]), temp_path_for(targets[1]));
  std::vector<std::string> contents;
  for (char c : std::string("abcd")) contents.emplace_back(300000, c);
  const auto whole = [&](const std::string& s) {
    return std::find(contents.begin(), contents.end(), s) != contents.end();
  };

  std::atomic<bool> stop{false};
  std::atomic<int> failed_writes{0}, torn_reads{0};
  std::thread reader([&] {
    while (!stop) {
      for (const auto& target : targets) {
        if (std::filesystem::exists(target) && !whole(mirvek::testing::read_file(target))) ++torn_reads;
      }
    }
  });
  std::vector<std::thread> writers;
  for (std::size_t w = 0; w < contents.size(); ++w) {
    writers.emplace_back([&, w] {
      const auto& target = targets[w % 2];
      for (int i = 0; i < 25; ++i) {
        if (!write_file_atomic(target, temp_path_for(target), contents[w])) ++failed_writes;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(torn_reads.load(), 0);
  for (const auto& target : targets) EXPECT_TRUE(whole(mirvek::testing::read_file(target)));
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(targets[0])));
}

}  // namespace
}  // namespace mirvek
