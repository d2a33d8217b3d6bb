#pragma once
// The push: the oldest queued records sent in one ingest request, removed once the server took them.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "queue/queue_line.h"
#include "queue/queue_too_large.h"

namespace mirvek::agent {

class AgentState;

inline constexpr std::string_view kNoToken = "Token del dispositivo mancante";
inline constexpr std::string_view kPushFailedLog = "invio fallito: {}";
inline constexpr std::string_view kPushOkLog = "invio ok: {} snapshot, {} eventi, {} duplicati";
// A batch refused as too large (HTTP 413) goes again in smaller requests: its size, the error text.
inline constexpr std::string_view kPushSplitLog =
    "invio: lotto di {} record rifiutato ({}); inviato in parti più piccole";
// A record the server refused alone and that stays queued: its id, its length in bytes, the
// refusal. The status's lastPushError names it; more than one adds kRefusedMoreText.
inline constexpr std::string_view kRefusedText =
    "record {} ({} byte) rifiutato dal server ({}): resta in coda e sarà inviato di nuovo";
inline constexpr std::string_view kRefusedMoreText = "altri {} record rifiutati restano in coda";
// A push that made all the requests it may with records still to send: the requests, the records.
inline constexpr std::string_view kCapReachedText =
    "invio interrotto dopo {} richieste: {} record non ancora inviati restano in coda";
// A single record the server kept refusing: its id, its length in bytes, then the file it is kept
// in, or why it could not be kept there. The status's lastSetAside shows the same text.
inline constexpr std::string_view kSetAsideText =
    "record {} ({} byte) rifiutato dal server perché troppo grande: messo da parte in {}";
inline constexpr std::string_view kNotSetAsideText =
    "record {} ({} byte) rifiutato dal server perché troppo grande: non messo da parte ({}), resta in coda";
inline constexpr std::string_view kSetAsideLog = "invio: {} ({})";
// A record set aside that the server took when offered again: its id.
inline constexpr std::string_view kSetAsideTakenLog = "invio: record {} messo da parte accettato dal server";

// When a record the server refuses alone is set aside: it was refused alone, while the server took
// other records in the same push, in kStrikesToSetAside pushes, each at least kStrikeSpacing after
// the one counted before it. A push in which the server took nothing says nothing of any record,
// and the record taken once clears all. A set-aside record is offered again at each start of the
// agent and then at most every kSetAsideRetryEvery.
inline constexpr int kStrikesToSetAside = 3;
inline constexpr std::chrono::minutes kStrikeSpacing{10};
inline constexpr std::chrono::hours kSetAsideRetryEvery{1};
// Records refused alone that the pushes remember at most, and the bytes of their lines.
inline constexpr std::size_t kSuspectCap = 32;
inline constexpr std::size_t kSuspectBytesCap = std::size_t{32} << 20;

// What the agent's pushes learn and keep from one push to the next, for the life of the process
// (a restart forgets it, which only delays a set-aside): the records the server refused alone,
// sent apart from the batch at every push until it takes them or they are set aside; the file of
// records set aside; when the set-aside records were last offered again.
struct PushMemory {
  struct Suspect {
    QueueLine record;
    int strikes = 0;
    Instant last_strike{};  // steady clock
  };
  std::vector<Suspect> suspects;  // oldest refusal first
  TooLargeFile set_aside;
  std::optional<Instant> set_aside_offered;  // steady clock; never in this process: due at once
};

// An agent's pushes take turns (its state's push_turn, held for the whole push); no part of the
// state is held during a request. The outcome shows in the status, the queue and the log. A batch
// the server refuses as too large (HTTP 413) goes in smaller requests, down to single records,
// within one push; a record refused alone holds back nothing behind it. It stays queued, named in
// lastPushError, and is sent apart from the batch at the next pushes until the server takes it;
// one refused by the rule above is set aside in queue.too-large.jsonl. One push makes at most 64
// requests; when that ends it with records unsent, lastPushError says so.
void push_queue(AgentState& state);

}  // namespace mirvek::agent
