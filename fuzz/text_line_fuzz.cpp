// parse_text_line on any bytes: no crash, and every record it gives keeps the record rules and
// survives the trip through its JSON forms.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "parse/kinds.h"
#include "parse/payload.h"
#include "parse/text_lines.h"
#include "support/manual_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirvek;
  using namespace mirvek::parse;
  // Built once per process: the named zone when it resolves, else a fixed offset of 3600 seconds,
  // so the target still runs where that zone is unknown.
  static const auto zone = [] {
    auto named = LocalZone::named("Europe/Rome");
    return named ? named : LocalZone::fixed(3600);
  }();
  // A fixed clock makes each input give the same record on every run.
  static const ManualClock clock(Instant{1714550400, 5});
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto e = parse_text_line(line, U';', CivilDate{2024, 3, 31}, kSourceLogs, clock, *zone);
  // A line that does not parse is not a failure; only the records it gives are checked.
  if (!e) return 0;
  FUZZ_CHECK(e->externalId.size() == 64);
  FUZZ_CHECK(e->externalId.view().find_first_not_of("0123456789abcdef") == std::string::npos);
  FUZZ_CHECK(e->occurredAt.view().ends_with("+00:00"));
  // The business date must be the date part of occurredAt, its first 10 characters.
  FUZZ_CHECK(e->businessDate == e->occurredAt.view().substr(0, 10));
  FUZZ_CHECK(e->depositCents >= 0 && e->dispenseCents >= 0);
  FUZZ_CHECK(e->kind != kKindOther || e->amountCents != 0);
  FUZZ_CHECK(!e->status.has_value());
  FUZZ_CHECK(e->raw.text() != nullptr);
  // The value form must decode back to an equal record. The compact text must then parse as JSON
  // (parse with exceptions off marks bad text discarded) and decode too.
  const auto back = event_payload_from_value(serialize_event_payload_value(*e));
  FUZZ_CHECK(back.has_value() && *back == *e);
  std::string text;
  serialize_event_payload_compact(*e, text);
  const Json parsed = Json::parse(text, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded());
  FUZZ_CHECK(event_payload_from_value(parsed).has_value());
  return 0;
}
