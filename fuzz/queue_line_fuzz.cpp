// The queue's fast line reader against the general route, on any bytes: the first byte picks
// whether they are the whole line or the payload of a line in the written form. A line the fast
// reader takes is a record whose written line is that very line, with the id it gave; and the
// ingest body made from it is the body made from its decoded documents.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/api.h"
#include "common/json_write.h"
#include "fuzz_check.h"
#include "queue/queue.h"
#include "queue/queue_text.h"
#include "support/ingest_body_reference.h"
#include "support/queue_records.h"

namespace {

using namespace mirvek;
using namespace mirvek::agent;

std::string json_quoted(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string line;
  switch (pick % 3) {
    case 0:
      line = bytes;
      break;
    case 1:
      line = R"({"id":"a1","kind":"event","payload":)" + std::string(bytes) + "}";
      break;
    default:
      line = R"({"id":"a1","kind":"snapshot","payload":)" + std::string(bytes) + "}";
      break;
  }

  const auto record = parse_queue_line(line);
  if (const auto parts = split_written_line(line)) {
    FUZZ_CHECK(record.has_value());
    FUZZ_CHECK(parts->id == json_quoted(record->id));
    FUZZ_CHECK(parts->kind == json_quoted(record->kind));
    FUZZ_CHECK(parts->payload == dump_compact(record->payload));
    FUZZ_CHECK(queue_record_line(*record) == line);
  }
  if (const auto id = written_line_plain_id(line)) {
    FUZZ_CHECK(record.has_value() && record->id == *id);
    FUZZ_CHECK(queue_record_line(*record) == line);
  }

  const std::vector<QueueLine> batch{QueueLine{"x", line}, QueueLine{"y", line}};
  std::vector<std::string> sent_fast;
  std::vector<std::string> sent_documents;
  const std::string fast = ingest_body_from_lines("logs", "0", batch, sent_fast);
  FUZZ_CHECK(fast == body_through_documents("logs", "0", batch, sent_documents));
  FUZZ_CHECK(sent_fast == sent_documents);
  return 0;
}
