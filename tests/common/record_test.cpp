/*
 * Tests the record layer. A RecordDescription specialisation lists a struct's fields in declared
 * order. From that list, record_value builds a Json, and append_record_sorted, record_compact and
 * record_pretty write text. decode_record reads a JsonView back under DecodeRules, and
 * check_record validates without filling a struct. Each written form is compared with the JSON
 * writer's output for the same members, and the checker is compared with the decoder on every
 * input.
 */
#include "common/record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"
#include "common/record_decode.h"

namespace mirvek {
namespace {

// Nested record. port is 16 bits, which is why 65536 fails in the decode cases.
struct Inner {
  bool on = false;
  std::uint16_t port = 7;
  bool operator==(const Inner&) const = default;
};
// Keys out of byte order on purpose, and one of every kind of member.
struct Sample {
  // Declared first but last by key order, so the declared-order and sorted-key forms put zeta at
  // opposite ends.
  std::string zeta;
  std::int64_t cents = 0;
  std::optional<std::string> note;
  std::uint32_t count = 0;
  Inner inner;
  bool operator==(const Sample&) const = default;
};

}  // namespace

// Explicit specialisations must sit in mirvek, where the template is declared, which is why the
// anonymous namespace is closed around them.
template <>
struct RecordDescription<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr std::tuple fields{field("on", &Inner::on), field("port", &Inner::port)};
};
template <>
struct RecordDescription<Sample> {
  static constexpr std::string_view name = "Sample";
  // This tuple's order is the declared order. It governs record_compact, the position of each
  // element when decoding an array, and the indices of field_keys.
  static constexpr std::tuple fields{field("zeta", &Sample::zeta), field("cents", &Sample::cents),
                                     field("note", &Sample::note), field("count", &Sample::count),
                                     field("inner", &Sample::inner)};
};

namespace {

TEST(Record, EveryWrittenFormAgreesWithTheJsonWriter) {
  static_assert(kFieldCount<Sample> == 5);
  // The second sample's zeta holds a quote, a line feed, a control byte, valid UTF-8 and an
  // invalid 0xFF. count and port are at their type maxima, and cents is negative.
  for (const Sample& s : {Sample{}, Sample{"a\"b\n\x01\xC3\xA8 \xFF", -5, "x", 4294967295u, {true, 65535}}}) {
    const Json value = record_value(s);
    std::string sorted;
    append_record_sorted(sorted, s);
    EXPECT_EQ(sorted, dump_compact(value)) << "the key-order form is the value form's text";
    const std::string compact = record_compact(s);
    // The compact form keeps declared order, so zeta comes first even though it sorts last.
    EXPECT_TRUE(compact.starts_with(R"({"zeta":)")) << compact;
    // OrderedJson keeps member order when parsing, so re-dumping it matches record_compact and
    // record_pretty only if they format exactly as the writer does.
    const OrderedJson declared = OrderedJson::parse(compact);
    EXPECT_EQ(compact, dump_compact(declared));
    EXPECT_EQ(record_pretty(s), dump_pretty(declared));
    EXPECT_EQ(dump_compact(Json::parse(compact)), sorted) << "both forms hold the same members";
  }
}

TEST(Record, TheDecoderReadsBackWhatIsWrittenAndNamesEachFault) {
  const Sample s{"t", -5, std::nullopt, 3, {true, 80}};
  Sample back;
  // An empty outcome means success, so EXPECT_FALSE asserts that no error came back. The default
  // rules are {}.
  EXPECT_FALSE(decode_record(JsonView(record_value(s)), back, {}));
  EXPECT_EQ(back, s);
  struct Case {
    const char* text;
    DecodeRules rules;
    const char* error;
  };
  // Under these rules a missing field is an error, and errors append "(field `name`)".
  const DecodeRules strict{.all_fields_required = true, .name_the_field = true};
  // 9223372036854775808 is one past the int64 maximum. A six-element array is one longer than the
  // five fields, and ["t",1] fails only when all fields are required.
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
    // back is reused across cases; only the error text is checked here.
    const auto e = decode_record(JsonView(v), back, c.rules);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->text, c.error) << c.text;
  }
  // Fields left out keep their defaults, and a short array fills the first fields.
  EXPECT_FALSE(decode_record(JsonView(Json::parse(R"(["u",2])")), back, {}));
  // back was filled by earlier decodes, so this shows that fields not given come out as their
  // defaults, not leftovers.
  EXPECT_EQ(back, (Sample{"u", 2, std::nullopt, 0, {}}));
}

// A check gives the decoder's answer and error under every set of rules, and leaves each given
// field's value where the record's field order puts it.
TEST(Record, ACheckAnswersAsTheDecoderAndFindsEachFieldsValue) {
  const DecodeRules strict{.all_fields_required = true, .name_the_field = true};
  const DecodeRules in_order{.all_fields_required = true, .in_field_order = true};
  // kAnswerRules and kPayloadRules are the shared presets, checked beside the hand-made sets.
  const std::vector<DecodeRules> rule_sets{{}, strict, in_order, kAnswerRules, kPayloadRules};
  // The inputs cover a full match, an extra key, two wrong types in both key orders (so the fault
  // reported first must agree), an out-of-range value and a missing field. They also cover arrays
  // of exact, long, short and mistyped shape, and a string, null and an empty object.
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
      // One slot per field, indexed in declared order.
      std::array<std::optional<JsonView>, kFieldCount<Sample>> values;
      const DecodeOutcome got = check_record<Sample>(JsonView(v), rules, values);
      // Checker and decoder must agree on success or failure. On failure only the text is
      // compared; the slots are not examined.
      ASSERT_EQ(got.has_value(), want.has_value()) << text;
      if (want) {
        EXPECT_EQ(got->text, want->text) << text;
        continue;
      }
      constexpr auto keys = field_keys<Sample>();
      for (std::size_t k = 0; k < keys.size(); ++k) {
        const Json* given = nullptr;
        // For an object a field is given by its key, and extra members are ignored. For an array
        // it is given by position.
        if (v.is_object() && v.contains(std::string(keys[k]))) given = &v.at(std::string(keys[k]));
        if (v.is_array() && k < v.size()) given = &v.at(k);
        ASSERT_EQ(values[k].has_value(), given != nullptr) << text << " field " << keys[k];
        if (given != nullptr) {
          // Comparing addresses proves that the view points into v itself.
          EXPECT_EQ(&values[k]->to_json(), given) << text << " field " << keys[k];
        }
      }
    }
  }
}

}  // namespace
}  // namespace mirvek
