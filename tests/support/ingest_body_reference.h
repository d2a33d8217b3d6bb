#pragma once
// The ingest body as the document route builds it: the reference the API client's body made from
// stored lines is checked against. Header only: the binaries that use it link the agent library.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/api.h"
#include "parse/payload.h"
#include "queue/queue_line.h"

namespace mirvek::agent {

// The ingest body as the document route builds it: each
// line parsed whole and its payload decoded; `sent` gets the ids that went in.
inline std::string body_through_documents(std::string_view source, std::string_view version,
                                          const std::vector<QueueLine>& batch,
                                          std::vector<std::string>& sent) {
  IngestRequest request;
  request.source = std::string(source);
  request.agentVersion = std::string(version);
  sent.clear();
  for (const QueueLine& l : batch) {
    const auto record = parse_queue_line(l.line);
    if (!record) continue;
    if (record->kind == kKindEvent) {
      if (auto e = parse::event_payload_from_value(record->payload)) {
        request.events.push_back(std::move(*e));
        sent.push_back(l.id);
      }
    } else if (record->kind == kKindSnapshot) {
      if (auto s = parse::snapshot_payload_from_value(record->payload)) {
        request.snapshots.push_back(std::move(*s));
        sent.push_back(l.id);
      }
    }
  }
  return serialize_ingest_request(request);
}

}  // namespace mirvek::agent
