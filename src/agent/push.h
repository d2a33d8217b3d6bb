#pragma once
// The push: the oldest queued records sent in one ingest request, removed once the server took them.
#include <string_view>

namespace mirvek::agent {

class AgentState;

inline constexpr std::string_view kNoToken = "Token del dispositivo mancante";
inline constexpr std::string_view kPushFailedLog = "invio fallito: {}";
inline constexpr std::string_view kPushOkLog = "invio ok: {} snapshot, {} eventi, {} duplicati";
// A batch refused as too large (HTTP 413) goes again in smaller requests: its size, the error text.
inline constexpr std::string_view kPushSplitLog =
    "invio: lotto di {} record rifiutato ({}); inviato in parti più piccole";
// A single record refused as too large: its id, its length in bytes, then the file it is kept in,
// or why it could not be kept there. The status's lastSetAside shows the same text.
inline constexpr std::string_view kSetAsideText =
    "record {} ({} byte) rifiutato dal server perché troppo grande: messo da parte in {}";
inline constexpr std::string_view kNotSetAsideText =
    "record {} ({} byte) rifiutato dal server perché troppo grande: non messo da parte ({}), resta in coda";
inline constexpr std::string_view kSetAsideLog = "invio: {} ({})";

// An agent's pushes take turns (its state's push_turn, held for the whole push); no part of the
// state is held during a request. The outcome shows in the status, the queue and the log. A batch
// the server refuses as too large (HTTP 413) goes in smaller requests, down to single records; a
// single record still refused is set aside in queue.too-large.jsonl once the push has shown that a
// body limit is the cause: the server took a smaller body before refusing it, and refused nothing
// as small as a body it took. Otherwise the push ends as any failure does and everything not taken
// stays queued. One push makes at most 64 requests.
void push_queue(AgentState& state);

}  // namespace mirvek::agent
