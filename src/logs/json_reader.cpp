// JSON log files: one object, or an array of objects, each object one row. A document of one
// piece is parsed whole; a larger one is checked to its end, then read again element by element.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "common/json.h"
#include "common/utf8.h"
#include "config/config.h"
#include "logs/file_reader.h"
#include "logs/json_fields.h"

namespace mirvek::logs {

namespace fs = std::filesystem;

Status FileReader::json_rows(const std::string& file_name, parse::CivilDate date) {
  std::optional<LogFilePieces> pieces;
  if (auto opened = open_pieces(PieceCut::ascii); opened) {
    pieces.emplace(std::move(*opened));
  } else {
    return fail(std::move(opened.error()));
  }
  auto first = pieces->next();
  if (!first) return fail(std::move(first.error()));
  // Elements usually share their keys: their columns are found again only when keys change.
  std::vector<std::string> last_headers;
  parse::RowColumns columns;
  std::vector<std::size_t> money;  // the amount columns among them
  bool have_columns = false;
  std::vector<std::string> texts;  // fields that are not a string member as it is
  std::vector<std::string_view> views;
  auto element = [&](const Json& value, std::size_t number) {
    if (stopped()) return;  // the rest of the document is only checked through
    ++counts_.rows;
    if (!value.is_object()) return;
    std::string raw;
    raw.reserve(256);  // a row's text, nearly always: grown once at most
    append_raw(raw, value);
    const auto& members = value.get_ref<const Json::object_t&>();
    bool same = have_columns && members.size() == last_headers.size();
    for (auto [m, h] = std::pair(members.begin(), last_headers.begin()); same && m != members.end(); ++m, ++h)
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
    auto parsed = parse_log_json(decode_text_view(*first, config_.encoding, decoded));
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

}  // namespace mirvek::logs
