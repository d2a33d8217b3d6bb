#include "agent/api.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/json_errors.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/product.h"
#include "common/record_decode.h"
#include "common/text.h"
#include "common/utf8.h"
#include "queue/queue_line.h"
#include "queue/queue_text.h"

namespace mirvek::agent {

namespace {

constexpr std::string_view kErrPlainHttp =
    "connessione non cifrata rifiutata verso {}: il token viaggia solo su https (http solo verso questo "
    "computer)";
constexpr std::string_view kErrScheme = "protocollo non supportato: {}";
constexpr std::string_view kErrTokenControl = "il token contiene caratteri di controllo";
constexpr std::string_view kErrTooLarge = "risposta oltre {} byte";

std::string network_error(std::string_view why) { return fmt::format(fmt::runtime(kErrNetwork), why); }
std::string bad_answer(std::string_view why) { return fmt::format(fmt::runtime(kErrBadAnswer), why); }

// ---- answers ----

// An answer is an object with every field of the record (others ignored, a key of them given
// twice refused) or an array of exactly its values in order. Unlike the stored records, an
// answer is checked field by field in the record's order, so its first missing field is named
// before anything else.
template <class Record>
Result<Record> read_record(std::string_view body) {
  constexpr auto keys = field_keys<Record>();
  // The whole body is parsed, but only the record's own members are kept: an answer of many
  // other members costs time linear in its size.
  auto parsed = parse_json(body, {.max_depth = kAnswerJsonDepth, .unique_top_keys = true, .top_keys = keys});
  auto failed = [](std::string_view why) {
    return fail(bad_answer(std::string(kReadJsonPrefix) + std::string(why)));
  };
  if (!parsed) return failed(parsed.error());
  Record out{};
  if (const DecodeOutcome e = decode_record(JsonView(*parsed), out, kAnswerRules)) return failed(e->text);
  return out;
}

// ---- the body from stored lines ----

// Appends the record of a payload in the written form, its fields in declaration order; false
// (nothing appended) when the payload does not decode as that record. The fields' values are
// copied as written: the written form is the form the request's writer gives them.
// Flattened: the decoder's walk is a handful of small calls per field, and this runs once for each
// record of every push.
template <class R>
[[gnu::flatten]] bool append_record(std::string& out, std::string_view payload) {
  std::array<std::optional<written::WrittenView>, kFieldCount<R>> values;
  if (check_record<R>(written::WrittenView(payload), kPayloadRules, values)) return false;
  constexpr auto keys = field_keys<R>();
  char sep = '{';
  for (std::size_t k = 0; k < keys.size(); ++k) {
    out += sep;
    sep = ',';
    out += '"';
    out += keys[k];
    out += "\":";
    out += values[k] ? values[k]->written() : std::string_view("null");  // an optional field left out
  }
  out += '}';
  return true;
}

// ---- transport ----

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_loopback_host(std::string host) {
  if (to_lower(host) == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// Refuses, before anything is sent, what could leak the token: a scheme other than http/https,
// plain http to anything but this computer.
Status check_url(const std::string& url) {
  auto invalid = [&](CURLUcode rc) {
    return fail(network_error(fmt::format("URL non valido ({}): {}", curl_url_strerror(rc), url)));
  };
  // The library reads the URL up to its first NUL: the request would go to that cut-off part.
  if (url.find('\0') != std::string::npos) return invalid(CURLUE_MALFORMED_INPUT);
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return fail(network_error("memoria esaurita"));
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return invalid(rc);
  }
  const std::string scheme = to_lower(url_part(parsed.get(), CURLUPART_SCHEME));
  if (scheme == "https") return {};
  if (scheme != "http") return fail(network_error(fmt::format(fmt::runtime(kErrScheme), scheme)));
  const std::string host = url_part(parsed.get(), CURLUPART_HOST);
  if (!is_loopback_host(host)) return fail(network_error(fmt::format(fmt::runtime(kErrPlainHttp), host)));
  return {};
}

struct Sink {
  CURL* handle = nullptr;
  std::string body;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  const std::size_t cap = status >= 400 ? kErrorBodyCap : kSuccessBodyCap;
  if (sink->body.size() + n > cap) {
    sink->too_large = true;
    return 0;  // stops the transfer
  }
  sink->body.append(data, n);
  return n;
}

// The outcome of one POST: a decoded body, or the error text of the failure.
Result<std::string> post_json(std::string_view api_url, std::string_view path, std::string_view token,
                              const std::string& body, std::chrono::milliseconds timeout,
                              const ApiOptions& options, long* http_status = nullptr) {
  if (http_status != nullptr) *http_status = 0;
  const std::string url = endpoint_url(api_url, path);
  if (Status st = check_url(url); !st) return fail(st.error());
  for (const char c : token) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail(network_error(kErrTokenControl));
  }

  init_curl_once();
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return fail(network_error("impossibile preparare la richiesta"));
  CURL* h = handle.get();

  curl_slist* raw_list = nullptr;
  const std::string auth = fmt::format("Authorization: Bearer {}", token);
  for (const char* header :
       {auth.c_str(), "Accept: application/json", "Content-Type: application/json", "Expect:"}) {
    curl_slist* next = curl_slist_append(raw_list, header);
    if (next == nullptr) {
      curl_slist_free_all(raw_list);
      return fail(network_error("memoria esaurita"));
    }
    raw_list = next;
  }
  std::unique_ptr<curl_slist, ListDeleter> headers(raw_list);

  Sink sink;
  sink.handle = h;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  // This computer is never reached through a proxy.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const std::string why =
      error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));

  if (status >= 400) {
    if (http_status != nullptr) *http_status = status;
    HttpFailure failure;
    failure.status = status;
    if (rc == CURLE_OK && !sink.too_large) failure.body = std::move(sink.body);
    return fail(http_error_text(failure));
  }
  if (rc != CURLE_OK) {
    if (status == 0) return fail(http_error_text(HttpFailure{why, 0, std::nullopt}));
    if (sink.too_large) return fail(bad_answer(fmt::format(fmt::runtime(kErrTooLarge), kSuccessBodyCap)));
    return fail(bad_answer(why));
  }
  return std::move(sink.body);
}

}  // namespace

std::string ingest_body(const std::optional<std::string>& deviceId, std::string_view source,
                        std::string_view agent_version, std::string_view snapshots, std::string_view events) {
  std::string out;
  out.reserve(snapshots.size() + events.size() + 128);
  out += "{\"deviceId\":";
  if (deviceId) {
    append_json_string(out, *deviceId);
  } else {
    out += "null";
  }
  out += ",\"source\":";
  append_json_string(out, source);
  out += ",\"agentVersion\":";
  append_json_string(out, agent_version);
  out += ",\"snapshots\":[";
  out += snapshots;
  out += "],\"events\":[";
  out += events;
  out += "]}";
  return out;
}

std::string serialize_ingest_request(const IngestRequest& request) {
  std::string snapshots;
  for (std::size_t i = 0; i < request.snapshots.size(); ++i) {
    if (i > 0) snapshots += ',';
    parse::serialize_snapshot_payload_compact(request.snapshots[i], snapshots);
  }
  std::string events;
  for (std::size_t i = 0; i < request.events.size(); ++i) {
    if (i > 0) events += ',';
    parse::serialize_event_payload_compact(request.events[i], events);
  }
  return ingest_body(request.deviceId, request.source, request.agentVersion, snapshots, events);
}

std::string ingest_body_from_lines(std::string_view source, std::string_view agent_version,
                                   std::span<const QueueLine> batch, std::vector<std::string>& sent) {
  std::size_t room = 128;
  for (const QueueLine& l : batch) room += l.line.size();
  std::string snapshots;
  std::string events;
  snapshots.reserve(room);
  events.reserve(room);
  sent.clear();
  for (const QueueLine& l : batch) {
    if (const auto parts = split_written_line(l.line)) {
      const bool event = parts->kind == "\"event\"";
      if (!event && parts->kind != "\"snapshot\"") continue;
      std::string& list = event ? events : snapshots;
      const std::size_t before = list.size();
      if (before > 0) list += ',';
      const bool taken = event ? append_record<parse::EventPayload>(list, parts->payload)
                               : append_record<parse::SnapshotPayload>(list, parts->payload);
      if (!taken) {
        list.resize(before);
        continue;
      }
      sent.push_back(l.id);
      continue;
    }
    // A line in another form (a number with a fraction in `raw`, say) is decoded as a document.
    const auto record = parse_queue_line(l.line);
    if (!record) continue;
    if (record->kind == kKindEvent) {
      const auto e = parse::event_payload_from_value(record->payload);
      if (!e) continue;
      if (!events.empty()) events += ',';
      parse::serialize_event_payload_compact(*e, events);
    } else if (record->kind == kKindSnapshot) {
      const auto s = parse::snapshot_payload_from_value(record->payload);
      if (!s) continue;
      if (!snapshots.empty()) snapshots += ',';
      parse::serialize_snapshot_payload_compact(*s, snapshots);
    } else {
      continue;
    }
    sent.push_back(l.id);
  }
  return ingest_body(std::nullopt, source, agent_version, snapshots, events);
}

std::string serialize_verify_info_compact(const VerifyInfo& info) {
  std::string out;
  append_record_compact(out, info);
  return out;
}

Result<IngestResult> ingest_result_from_text(std::string_view body) {
  return read_record<IngestResult>(body);
}

Result<VerifyInfo> verify_info_from_text(std::string_view body) { return read_record<VerifyInfo>(body); }

std::string endpoint_url(std::string_view base, std::string_view path) {
  std::string_view b = trim_view(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  std::string out(b);
  out += path;
  return out;
}

Result<VerifyInfo> verify_device(std::string_view api_url, std::string_view token,
                                 const ApiOptions& options) {
  auto body = post_json(api_url, kVerifyPath, token, "{}", options.verify_timeout, options);
  if (!body) return fail(body.error());
  return verify_info_from_text(*body);
}

Result<IngestResult> send_ingest_body(std::string_view api_url, std::string_view token,
                                      const std::string& body, const ApiOptions& options, long* http_status) {
  auto answer = post_json(api_url, kIngestPath, token, body, options.ingest_timeout, options, http_status);
  if (!answer) return fail(answer.error());
  return ingest_result_from_text(*answer);
}

std::string http_error_text(const HttpFailure& failure) {
  if (failure.transport) return network_error(*failure.transport);
  const std::string body = failure.body ? utf8_lossy(*failure.body) : std::string();
  std::string message;
  bool from_json = false;
  if (const auto v = parse_json(body, {.max_depth = kErrorBodyJsonDepth}); v && v->is_object()) {
    const auto it = v->find("message");
    if (it != v->end() && it->is_string()) {
      // Capped like a plain body, so a server's message cannot flood the status and the log.
      message = utf8_prefix(it->get_ref<const std::string&>(), kErrorMessageChars);
      from_json = true;
    }
  }
  if (!from_json) message = utf8_prefix(body, kErrorMessageChars);
  if (message.empty()) return fmt::format(fmt::runtime(kErrHttp), failure.status);
  return fmt::format(fmt::runtime(kErrHttpMessage), failure.status, message);
}

}  // namespace mirvek::agent
