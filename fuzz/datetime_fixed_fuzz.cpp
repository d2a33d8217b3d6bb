// The fixed-position date readers give the general reader's fields whenever they answer, and the
// public readers give the same answers with and without them.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "parse/dates.h"
#include "parse/dates_detail.h"
#include "parse/dates_fixed.h"
#include "parse/dates_read.h"

namespace {

using namespace mirvek::parse::detail;

const mirvek::LocalZone& zone() {
  static const auto z = [] {
    auto named = mirvek::LocalZone::named("Europe/Rome");
    return named ? named : mirvek::LocalZone::fixed(3600);
  }();
  return *z;
}

bool same_fields(const DateFields& a, const DateFields& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second && a.nanos == b.nanos && a.has_time == b.has_time &&
         a.has_offset == b.has_offset && a.offset_secs == b.offset_secs;
}

// The general readers: the application's readers without their fixed-position fast paths.
bool read_pattern_general(std::string_view s, const DatePattern& pattern, YearRule rule, DateFields& f) {
  return read_pattern_as<false>(s, pattern, rule, f);
}
std::optional<mirvek::Instant> parse_datetime_general(std::string_view text, const mirvek::LocalZone& zone) {
  return parse_datetime_as<false>(text, zone);
}
std::optional<std::string_view> find_date_substring_general(std::string_view text) {
  return find_date_substring_as<false>(text);
}
std::optional<mirvek::parse::FoundDate> find_datetime_general(std::string_view text,
                                                              const mirvek::LocalZone& zone) {
  return find_datetime_as<false>(text, zone);
}

bool same_piece(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->data() == b->data() && a->size() == b->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirvek::parse;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Each fixed-width pattern read in its own shape, against the general reader under both year rules.
  for (const DatePattern& pattern : kPatterns) {
    if (!pattern.fixed_width) continue;
    DateFields quick;
    const Canonical answer = read_canonical(text, pattern.format, quick);
    if (answer == Canonical::NotCanonical) continue;
    for (YearRule rule : {YearRule::Lenient, YearRule::FourDigits}) {
      DateFields general;
      const bool read = read_pattern_general(text, pattern, rule, general);
      FUZZ_CHECK(read == (answer == Canonical::Read));
      if (read) FUZZ_CHECK(same_fields(quick, general));
    }
  }

  // The plain time stamp at the start: the general reader takes its 19 characters alike.
  if (DateFields plain; plain_datetime_at(text, plain)) {
    DateFields general;
    FUZZ_CHECK(
        read_pattern_general(text.substr(0, 19), kPatterns[kIsoDateTimePattern], YearRule::Lenient, general));
    FUZZ_CHECK(same_fields(plain, general));
  }

  FUZZ_CHECK(parse_datetime(text, zone()) == parse_datetime_general(text, zone()));
  FUZZ_CHECK(same_piece(find_date_substring(text), find_date_substring_general(text)));
  const auto found = find_datetime(text, zone());
  const auto general_found = find_datetime_general(text, zone());
  FUZZ_CHECK(found.has_value() == general_found.has_value());
  if (found) {
    FUZZ_CHECK(same_piece(found->text, general_found->text));
    FUZZ_CHECK(found->at == general_found->at);
  }
  return 0;
}
