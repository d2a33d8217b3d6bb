// Queue lines and ingest bodies written straight from records against the document route: any
// bytes in the text fields give the same line, and any line (those bytes read as a queue line, or
// the record's own) gives the same body and the same list of records taken in.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "agent/api.h"
#include "agent/queue.h"
#include "agent/read_cycle.h"
#include "common/product.h"
#include "fuzz_check.h"

namespace {

using namespace mirvek;
using namespace mirvek::agent;

void check_body(const std::vector<QueueLine>& batch) {
  IngestRequest request;
  request.source = "logs";
  request.agentVersion = std::string(kProductVersion);
  std::vector<std::string> sent_documents;
  for (const QueueLine& l : batch) {
    const auto record = parse_queue_line(l.line);
    if (!record) continue;
    if (record->kind == kKindEvent) {
      if (auto e = parse::event_payload_from_value(record->payload)) {
        request.events.push_back(std::move(*e));
        sent_documents.push_back(l.id);
      }
    } else if (record->kind == kKindSnapshot) {
      if (auto s = parse::snapshot_payload_from_value(record->payload)) {
        request.snapshots.push_back(std::move(*s));
        sent_documents.push_back(l.id);
      }
    }
  }
  std::vector<std::string> sent_lines;
  FUZZ_CHECK(ingest_body_from_lines("logs", kProductVersion, batch, sent_lines) == serialize_ingest_request(request));
  FUZZ_CHECK(sent_lines == sent_documents);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Fields separated by NUL bytes: description, operator, status, kind, raw, business date.
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size() && parts.size() < 6; ++i) {
    if (i == input.size() || input[i] == '\0') {
      parts.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.resize(6);
  std::int64_t number = 0;
  std::memcpy(&number, input.data(), std::min(size, sizeof number));

  parse::EventPayload e;
  e.externalId = parse::external_id({"fuzz", input});
  e.occurredAt = "2024-05-03T09:00:00+00:00";
  e.description = parts[0];
  e.operator_ = parts[1];
  if (!parts[2].empty()) e.status = parts[2];
  e.kind = parts[3];
  e.raw = parts[4];
  e.businessDate = parts[5];
  e.amountCents = number;
  e.depositCents = -number;
  parse::SnapshotPayload s;
  s.externalId = parts[0];
  s.takenAt = parts[1];
  s.businessDate = parts[2];
  s.totalCents = number;
  // A raw value that is a document when the bytes read as one.
  const Json parsed = Json::parse(parts[4], nullptr, false);
  if (!parsed.is_discarded()) s.raw = parsed;

  std::vector<QueueLine> batch;
  const QueueLine event_line = queue_line_of(e);
  FUZZ_CHECK(event_line.line == queue_record_line(queue_record_of(e)));
  FUZZ_CHECK(event_line.id == e.externalId.view());
  batch.push_back(event_line);
  const QueueLine snapshot_line = queue_line_of(s);
  FUZZ_CHECK(snapshot_line.line == queue_record_line(queue_record_of(s)));
  batch.push_back(snapshot_line);
  // The bytes themselves as a stored line, when they read as a record.
  if (const auto record = parse_queue_line(input)) batch.push_back(QueueLine{record->id, queue_record_line(*record)});
  check_body(batch);
  return 0;
}
