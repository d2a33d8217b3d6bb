#include "logs/reader.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <span>

#include "common/atomic_write.h"
#include "common/file_bytes.h"
#include "common/json.h"
#include "common/os_error.h"
#include "common/text.h"
#include "common/utf8.h"
#include "config/config.h"
#include "logs/file_text.h"
#include "logs/log_files.h"
#include "parse/csv.h"
#include "parse/rows.h"
#include "parse/text_lines.h"

namespace mirvek::logs {

namespace fs = std::filesystem;

namespace {

// A first CSV line holding one of these (lower-cased) is taken for a header line.
constexpr std::array<std::string_view, 14> kHeaderKeywords{
    "data", "date",   "fecha", "importo", "importe", "amount",   "tipo",
    "type", "totale", "total", "stato",   "status",  "recycler", "stacker"};

// Serialises the write-back of logs-state.json within the process.
std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

Json empty_state() { return Json{{"files", Json::object()}}; }

Result<Json> parse_json_bounded(std::string_view text) {
  return parse_json(text, {.max_depth = kLogDocumentJsonDepth});
}

// The state as stored: anything unreadable, not UTF-8 or not JSON gives the empty state;
// valid JSON is taken as it is, whatever its type.
Json load_state(const fs::path& data_folder) {
  // The agent's own file: a planted link is refused rather than followed.
  auto bytes = read_file_bytes(data_folder / kStateFileName);
  if (!bytes || !is_valid_utf8(*bytes)) return empty_state();
  auto state = parse_json_bounded(*bytes);
  return state ? std::move(*state) : empty_state();
}

// The JSON library's message without its "[json.exception....] " tag.
std::string json_error_text(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// The library's shortest text of a number with a fraction ("12.5", "1.999", "1e+16"), written
// out without an exponent and with exactly two decimals, cut like any amount's third decimal:
// "12.50", "1.99", "10000000000000000.00". The digits are moved, never recomputed, so nothing
// is rounded on the way.
std::string two_decimal_text(const std::string& shortest) {
  std::string_view s = shortest;
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  std::string digits;
  long point = -1;  // digits before the decimal point
  std::size_t i = 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.' && point < 0) {
      point = static_cast<long>(digits.size());
    } else if (s[i] >= '0' && s[i] <= '9') {
      digits.push_back(s[i]);
    } else {
      return shortest;  // not a number text after all: leave it as written
    }
  }
  if (digits.empty()) return shortest;
  if (point < 0) point = static_cast<long>(digits.size());
  if (i < s.size()) {
    long exponent = 0;
    const std::string_view e = s.substr(i + 1);
    const auto [ptr, ec] =
        std::from_chars(e.data() + (e.starts_with('+') ? 1 : 0), e.data() + e.size(), exponent);
    if (ec != std::errc() || ptr != e.data() + e.size() || exponent > 400 || exponent < -400) return shortest;
    point += exponent;
  }
  const long count = static_cast<long>(digits.size());
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0";
  } else {
    const std::string_view whole =
        std::string_view(digits).substr(0, static_cast<std::size_t>(std::min(point, count)));
    const std::size_t lead = std::min(whole.find_first_not_of('0'), whole.size());
    out += lead == whole.size() ? std::string_view("0") : whole.substr(lead);
    if (point > count && lead != whole.size()) out.append(static_cast<std::size_t>(point - count), '0');
  }
  out += '.';
  for (long k = point; k < point + 2; ++k)
    out += k >= 0 && k < count ? digits[static_cast<std::size_t>(k)] : '0';
  return out;
}

// A member value as a row field: a string as its text, anything else as its compact JSON text.
// A number with a fraction that is read as money goes on with two decimals: the library drops
// trailing zeros (12.50 -> 12.5) and writes a third decimal, which would read as thousands.
std::string field_text(const Json& v, bool amount) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (amount && v.is_number_float()) return two_decimal_text(dump_compact(v));
  return dump_compact(v);
}

// An element's raw text: its compact JSON text as dump_compact writes it. Strings and whole
// numbers, nearly every member of a log row, are written here at once; anything else by the
// library's writer.
void append_raw(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::number_integer: {
      const fmt::format_int text(v.get<Json::number_integer_t>());
      out.append(text.data(), text.size());
      return;
    }
    case Json::value_t::number_unsigned: {
      const fmt::format_int text(v.get<Json::number_unsigned_t>());
      out.append(text.data(), text.size());
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_raw(out, member);
      }
      out += '}';
      return;
    }
    default:
      out += dump_compact(v);
  }
}

// Where a part goes: handed to the caller and emptied (read_logs_each), or kept growing
// (read_logs, whose parts never fill).
using HandOver = std::function<void(LogsPart&)>;

class FileReader {
 public:
  FileReader(const config::LogsConfig& config, const Env& env, LogsReadSizes sizes, LogsReadCounts& counts,
             LogsPart& part, std::size_t part_records, const HandOver& hand_over)
      : config_(config),
        sizes_(sizes),
        clock_(env.wall),
        zone_(env.zone),
        counts_(counts),
        part_(part),
        part_records_(part_records),
        hand_over_(hand_over) {}

  // Reads the file as `plan` says; held_line() then tells whether its last line was held back.
  Status read(const ListedFile& file, const FilePlan& plan) {
    plan_ = plan;
    physical_ = 0;
    held_line_ = 0;
    tail_end_ = nullptr;
    const fs::path& path = file.path;
    const std::string format = resolve_format(path, config_.format);
    const parse::CivilDate date = default_row_date(config_.importFrom, file, zone_);
    if (format == "json") return json_rows(path, date);
    if (format == "csv") return csv_rows(path, date);
    return text_lines(date, path);
  }

  std::uint64_t held_line() const { return held_line_; }

 private:
  bool part_full() const { return part_.snapshots.size() + part_.events.size() >= part_records_; }

  // Called just before a record is added, so a part is handed over only when another record of
  // the same file follows it.
  void make_room() {
    if (part_full()) hand_over_(part_);
  }

  // Adds the event `fill` writes, or counts the row as skipped when it gives none. While the part
  // has room the event is written where it stays, never moved; a full list is not grown for a
  // row that may give nothing.
  template <class Fill>
  void add_event(Fill&& fill) {
    auto& events = part_.events;
    if (events.size() < events.capacity() && !part_full()) {
      if (!fill(events.emplace_back())) {
        events.pop_back();
        ++counts_.skipped;
      }
      return;
    }
    parse::EventPayload event;
    if (fill(event)) {
      make_room();
      part_.events.push_back(std::move(event));
    } else {
      ++counts_.skipped;
    }
  }

  void row(const parse::RowColumns& columns, std::span<const std::string_view> fields,
           std::string_view file_name, std::size_t number, std::string_view raw, parse::CivilDate date) {
    if (auto snap = parse::parse_snapshot_row(columns, fields, file_name, number, raw, date, clock_, zone_)) {
      make_room();
      part_.snapshots.push_back(std::move(*snap));
    }
    add_event([&](parse::EventPayload& event) {
      return parse::parse_event_row_into(event, columns, fields, file_name, number, raw, date, clock_, zone_);
    });
  }

  static bool looks_like_header(std::span<const std::string_view> fields) {
    for (const auto& field : fields) {
      const std::string lowered = to_lower(field);
      for (auto keyword : kHeaderKeywords) {
        if (lowered.find(keyword) != std::string::npos) return true;
      }
    }
    return false;
  }

  // Calls fn(text, first) for each decoded piece of a CSV or text file, in order. The pieces
  // end after line feeds, so they give the same lines as the whole text would.
  template <class Fn>
  Status each_piece(const fs::path& path, Fn&& fn) {
    auto pieces = LogFilePieces::open(path, sizes_.piece_bytes);
    if (!pieces) return fail(std::move(pieces.error()));
    auto first = pieces->next();
    if (!first) return fail(std::move(first.error()));
    std::string storage;
    if (pieces->at_end()) {
      // The whole file at once: text that needs no decoding is read where it lies.
      fn(decode_text_view(*first, config_.encoding, storage), true);
      return {};
    }
    bool file_is_utf8 = false;
    bool reread = false;
    if (!forces_utf8(config_.encoding)) {
      // The automatic choice between UTF-8 and ISO-8859-1 holds for the whole file, so the whole
      // file is checked before any piece is used. The second pass reads no further than the
      // first checked: bytes added meanwhile are read at the next call, as the file changed.
      reread = true;
      file_is_utf8 = is_valid_utf8(without_bom(*first));
      while (file_is_utf8) {
        auto piece = pieces->next();
        if (!piece) return fail(std::move(piece.error()));
        if (piece->empty()) break;
        file_is_utf8 = is_valid_utf8(*piece);
      }
      const std::uint64_t limit = file_is_utf8 ? pieces->offset() : std::numeric_limits<std::uint64_t>::max();
      if (auto st = pieces->rewind(limit); !st) return st;
    }
    for (bool is_first = true;; is_first = false) {
      if (!is_first || reread) {
        first = pieces->next();
        if (!first) return fail(std::move(first.error()));
        if (first->empty()) return {};
      }
      fn(decode_piece_view(*first, config_.encoding, is_first, file_is_utf8, storage), is_first);
    }
  }

  Status csv_rows(const fs::path& path, parse::CivilDate date) {
    char delimiter = ';';
    const std::string file_name = parse::file_name_text(path);
    std::vector<std::string> headers;
    parse::RowColumns columns;  // of `headers`, found once for the whole file
    bool first = true;
    std::size_t number = 0;
    auto line_fn = [&](std::string_view line, std::uint64_t) {
      if (held_back(line) || is_blank_line(line)) return true;
      // The fields are views into the line (or into storage reused from line to line).
      parse::split_csv_views(line, static_cast<unsigned char>(delimiter), field_views_, field_storage_);
      const std::span<const std::string_view> fields(field_views_);
      if (first) {
        first = false;
        const bool header = looks_like_header(fields);
        headers.clear();
        if (header && config_.hasHeader) {
          headers.assign(fields.begin(), fields.end());
        } else {
          for (std::size_t i = 1; i <= fields.size(); ++i) headers.push_back(fmt::format("col{}", i));
        }
        columns = parse::find_row_columns(headers);
        if (header) {
          number = 1;  // the header line (taken or dropped) holds position 1
          return true;
        }
      }
      ++number;
      if (physical_ < plan_.from_line) return true;  // queued already
      ++counts_.rows;
      if (fields.size() < 2) return true;
      row(columns, fields, file_name, number, line, date);
      return true;
    };
    return each_piece(path, [&](std::string_view text, bool first_piece) {
      // The first piece holds the whole first line, which alone decides the delimiter.
      if (first_piece) delimiter = parse::detect_delimiter(text, config_.delimiter);
      mark_tail(text);
      for_each_line(text, line_fn);
    });
  }

  Status json_rows(const fs::path& path, parse::CivilDate date) {
    std::optional<LogFilePieces> pieces;
    if (auto opened = LogFilePieces::open(path, sizes_.piece_bytes, PieceCut::ascii); opened) {
      pieces.emplace(std::move(*opened));
    } else {
      return fail(std::move(opened.error()));
    }
    auto first = pieces->next();
    if (!first) return fail(std::move(first.error()));
    const std::string file_name = parse::file_name_text(path);
    // Elements usually share their keys: their columns are found again only when keys change.
    std::vector<std::string> last_headers;
    parse::RowColumns columns;
    std::vector<std::size_t> money;  // the amount columns among them
    bool have_columns = false;
    std::vector<std::string> texts;  // fields that are not a string member as it is
    std::vector<std::string_view> views;
    auto element = [&](const Json& value, std::size_t number) {
      ++counts_.rows;
      if (!value.is_object()) return;
      std::string raw;
      raw.reserve(256);  // a row's text, nearly always: grown once at most
      append_raw(raw, value);
      const auto& members = value.get_ref<const Json::object_t&>();
      bool same = have_columns && members.size() == last_headers.size();
      for (auto [m, h] = std::pair(members.begin(), last_headers.begin()); same && m != members.end();
           ++m, ++h)
        same = m->first == *h;
      if (!same) {
        last_headers.clear();
        for (const auto& [key, member] : members) last_headers.push_back(key);
        columns = parse::find_row_columns(last_headers);
        money = parse::amount_columns(columns);
        have_columns = true;
      }
      // A string member is its own field text, read where it lies.
      texts.resize(members.size());
      views.clear();
      for (const auto& [key, member] : members) {
        if (member.is_string()) {
          views.push_back(member.get_ref<const std::string&>());
          continue;
        }
        const bool amount = std::find(money.begin(), money.end(), views.size()) != money.end();
        std::string& text = texts[views.size()];
        text = field_text(member, amount);
        views.push_back(text);
      }
      row(columns, views, file_name, number, raw, date);
    };
    auto invalid = [&](const std::string& error) {
      counts_.warnings.push_back(fmt::format(fmt::runtime(kInvalidJson), json_error_text(error)));
    };

    if (pieces->at_end()) {
      // A document of one piece is parsed whole; its records still go out in bounded parts.
      std::string decoded;
      auto parsed = parse_json_bounded(decode_text_view(*first, config_.encoding, decoded));
      if (!parsed) {
        invalid(parsed.error());
        return {};
      }
      Json doc = std::move(*parsed);
      pieces.reset();
      decoded.clear();
      decoded.shrink_to_fit();
      if (doc.is_object()) {
        element(doc, 1);
      } else if (doc.is_array()) {
        std::size_t number = 0;
        for (const auto& value : doc) element(value, ++number);
      }
      return {};
    }

    // A larger document is read piece by piece, never held whole. It is checked to its end
    // first, so that a fault anywhere gives the warning and no record, as it does in a document
    // read whole; then it is read again, a top array's elements handed out as they come.
    Status read_error;
    bool reached_end = false;  // the last read of the text went on to the file's end
    bool file_is_utf8 = true;  // until the text is known not to be
    bool decode = false;
    std::string storage;
    auto text_pieces = [&]() -> JsonPieces {
      return [&, first_piece = true]() mutable -> std::string_view {
        for (;;) {
          auto piece = pieces->next();
          if (!piece) {
            read_error = fail(std::move(piece.error()));
            return {};
          }
          if (piece->empty()) {
            reached_end = true;
            return {};
          }
          const bool is_first = std::exchange(first_piece, false);
          const std::string_view text =
              decode     ? decode_piece_view(*piece, config_.encoding, is_first, file_is_utf8, storage)
              : is_first ? without_bom(*piece)
                         : *piece;
          if (!text.empty()) return text;
        }
      };
    };
    const JsonLimits limits{.max_depth = kLogDocumentJsonDepth};
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    // The whole text checked, from the first byte up to `limit`: by the quick check, and by the
    // library's reader when the quick one is not sure. A failed read is left in `read_error`.
    bool sure = false;  // the quick check was sure of the text
    auto check = [&]() -> Status {
      for (const bool quick : {true, false}) {
        if (auto st = pieces->rewind(limit); !st) {
          read_error = std::move(st);
          return {};
        }
        reached_end = false;
        if (!quick) return check_json(text_pieces(), limits);
        sure = surely_json(text_pieces(), limits.max_depth);
        if (sure || !read_error) return {};
      }
      return {};
    };
    // Text the library accepts is valid UTF-8 throughout, so the bytes as they are are the
    // decoded text under every encoding setting: nearly every file is checked in this one pass.
    // (A NUL byte ends the library's read early, leaving the rest of the file unseen.)
    Status checked = check();
    if (!read_error) return read_error;
    if (!checked || !reached_end) {
      if (forces_utf8(config_.encoding)) {
        file_is_utf8 = false;  // each piece is checked as it is decoded
      } else {
        // The choice between UTF-8 and ISO-8859-1 holds for the whole file.
        if (auto st = pieces->rewind(limit); !st) return st;
        for (bool is_first = true;; is_first = false) {
          auto piece = pieces->next();
          if (!piece) return fail(std::move(piece.error()));
          if (piece->empty()) break;
          if (!is_valid_utf8(is_first ? without_bom(*piece) : *piece)) {
            file_is_utf8 = false;
            break;
          }
        }
      }
      if (!file_is_utf8) {
        // Not JSON as bytes: it may still be as decoded text.
        decode = true;
        checked = check();
        if (!read_error) return read_error;
      }
      if (!checked) {
        invalid(checked.error());
        return {};
      }
    }
    // The second read goes no further than the check did: bytes added meanwhile are read at the
    // next call, as the file changed.
    limit = pieces->offset();
    if (auto st = pieces->rewind(limit); !st) return st;
    std::size_t number = 0;
    const JsonElement each = [&](Json& value) { element(value, ++number); };
    auto parsed = sure ? parse_sure_json_elements(text_pieces(), limits, each)
                       : parse_json_elements(text_pieces(), limits, each);
    if (!read_error) return read_error;
    // Only a file rewritten between the two reads fails here; its records so far are out, so the
    // file must not count as read.
    if (!parsed) return fail(fmt::format(fmt::runtime(kInvalidJson), json_error_text(parsed.error())));
    if (parsed->is_object()) element(*parsed, 1);
    return {};
  }

  Status text_lines(parse::CivilDate date, const fs::path& path) {
    char delimiter = ';';
    auto line_fn = [&](std::string_view line, std::uint64_t) {
      if (held_back(line) || is_blank_line(line) || physical_ < plan_.from_line) return true;
      ++counts_.rows;
      add_event([&](parse::EventPayload& event) {
        return parse::parse_text_line_into(event, line, static_cast<unsigned char>(delimiter), date,
                                           parse::kSourceLogs, clock_, zone_);
      });
      return true;
    };
    return each_piece(path, [&](std::string_view text, bool first_piece) {
      if (first_piece) delimiter = parse::detect_delimiter(text, config_.delimiter);
      mark_tail(text);
      for_each_line(text, line_fn);
    });
  }

  // Pieces end just after line feeds, except the file's last: text that does not end with one
  // ends in the file's last line, without its line feed.
  void mark_tail(std::string_view text) {
    tail_end_ = text.empty() || text.back() == '\n' ? nullptr : text.data() + text.size();
  }

  // Counts the physical line; true for a last line without a line feed that must not give a
  // record yet: its writer may not have finished it.
  bool held_back(std::string_view line) {
    ++physical_;
    if (plan_.last_line_counts || tail_end_ == nullptr || line.data() + line.size() != tail_end_)
      return false;
    if (is_blank_line(line)) return false;
    held_line_ = physical_;
    return true;
  }

  const config::LogsConfig& config_;
  LogsReadSizes sizes_;
  const Clock& clock_;
  const LocalZone& zone_;
  LogsReadCounts& counts_;
  LogsPart& part_;
  const std::size_t part_records_;
  const HandOver& hand_over_;
  std::vector<std::string_view> field_views_;
  std::string field_storage_;
  FilePlan plan_;
  std::uint64_t physical_ = 0;  // lines of the file so far, blank ones included
  std::uint64_t held_line_ = 0;
  const char* tail_end_ = nullptr;
};

// The reading both entry points share. `hand_over` gets every full part (never, with an unbounded
// `part_records`) and every file's last part. With `reserve_all`, the part is first given room for
// every event the folder can give.
Result<LogsReadCounts> read_folder(const config::LogsConfig& config, const Env& env, LogsReadSizes sizes,
                                   LogsPart& part, std::size_t part_records, bool reserve_all,
                                   LogsState& memory, bool hold_last_line, const HandOver& hand_over) {
  if (!config.enabled) return fail(std::string(kLogsDisabled));
  if (trim_view(config.folder).empty()) return fail(std::string(kLogsFolderMissing));
  const auto files = list_log_entries(config);
  if (files.empty()) return fail(fmt::format(fmt::runtime(kNoLogFiles), config.folder, config.pattern));

  memory.refresh(env.data_folder);

  LogsReadCounts counts;
  counts.files = files.size();
  const bool skip_unchanged = config.watch && config.skipProcessed;
  // What the state would record of a file: its size and time as the listing read them, just
  // before its contents are read.
  auto mark_of = [](const ListedFile& file) {
    return LogFileMark{state_name(file.path), file.size, file.mtime};
  };
  auto plan_of = [&](const LogFileMark& mark) { return memory.plan(mark, skip_unchanged, hold_last_line); };

  if (reserve_all) {
    // Room for every event up front: a list that grows as it fills moves each record (a few
    // hundred bytes) about once more. A first pass over the files to be read gives the bound;
    // it only sizes the list, and anything it cannot read is left to the read below to report.
    std::size_t bound = 0;
    for (const auto& file : files) {
      if (plan_of(mark_of(file)).skip) continue;
      const fs::path& path = file.path;
      if (resolve_format(path, config.format) == "json") continue;  // elements, not lines
      // Each event comes from a line of its own, and a line shorter than six bytes never gives
      // one. Lines are cut at '\n' in the raw bytes, which decoding keeps one for one.
      bound += count_lines_at_least(path, 6);
    }
    try {
      part.events.reserve(bound);
    } catch (const std::bad_alloc&) {
      // Only a hint: the list grows as needed instead.
    }
  }

  FileReader reader(config, env, sizes, counts, part, part_records, hand_over);
  for (const auto& file : files) {
    LogFileMark mark = mark_of(file);
    const FilePlan plan = plan_of(mark);
    if (plan.skip) {
      ++counts.skipped;
      continue;
    }
    if (Status st = reader.read(file, plan); !st) return fail(std::move(st.error()));
    part.file_end = true;
    part.held_line = reader.held_line();
    if (config.watch && part.held_line == 0) part.commit = mark;
    part.mark = std::move(mark);
    hand_over(part);
    part.file_end = false;
    part.held_line = 0;
    part.commit.reset();
  }
  return counts;
}

}  // namespace

Result<LogsReadResult> read_logs(const config::LogsConfig& config, const Env& env, LogsReadSizes sizes) {
  // One part that never fills: every record is written where it is returned.
  LogsPart all;
  LogsStateUpdate update;
  LogsState memory;
  auto counts = read_folder(config, env, sizes, all, std::numeric_limits<std::size_t>::max(), true, memory,
                            false, [&](LogsPart& part) {
                              if (part.commit) update.files.push_back(std::move(*part.commit));
                            });
  if (!counts) return fail(std::move(counts.error()));
  LogsReadResult result;
  result.snapshots = std::move(all.snapshots);
  result.events = std::move(all.events);
  // Many lines gave no event: hand back no large unused room.
  if (result.events.capacity() - result.events.size() > result.events.size() / 4 + 1024) {
    result.events.shrink_to_fit();
  }
  static_cast<LogsReadCounts&>(result) = std::move(*counts);
  if (!update.files.empty()) result.state_update = std::move(update);
  return result;
}

Result<LogsReadCounts> read_logs_each(const config::LogsConfig& config, const Env& env, const LogsSink& sink,
                                      LogsReadSizes sizes, LogsState* memory) {
  LogsPart part;
  const std::size_t part_records = std::max<std::size_t>(sizes.part_records, 1);
  LogsState own;
  LogsState& state = memory != nullptr ? *memory : own;
  return read_folder(config, env, sizes, part, part_records, false, state, memory != nullptr,
                     [&](LogsPart& p) {
                       sink(p);
                       p.snapshots.clear();
                       p.events.clear();
                     });
}

Status commit_logs_state(const LogsStateUpdate& update, const fs::path& data_folder) {
  std::lock_guard lock(state_mutex());
  // The data folder belongs to the application's setup; a missing one is not made here.
  struct stat st {};
  if (::stat(data_folder.c_str(), &st) != 0) return fail(fmt::format("write: {}", last_os_error_text()));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("write: {}", os_error_text(ENOTDIR)));

  Json state = load_state(data_folder);
  if (!state.is_object()) state = Json::object();
  auto& files = state["files"];
  if (!files.is_object()) files = Json::object();
  for (const auto& mark : update.files) {
    files[mark.name] = Json{{"mtime", mark.mtime}, {"size", mark.size}};
  }
  return write_file_atomic(data_folder / kStateFileName, data_folder / kStateTempName, dump_pretty(state));
}

}  // namespace mirvek::logs
