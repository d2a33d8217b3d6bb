// JSON log files: one object, or an array of objects, each object one row. A document of one
// piece is parsed whole; a larger one is checked to its end, then read again element by element.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_quick.h"
#include "common/json_read.h"
#include "common/utf8.h"
#include "config/config.h"
#include "logs/file_reader.h"
#include "logs/json_fields.h"

namespace mirvek::logs {

namespace {

// The fields of one element at a time, as a row takes them. Elements usually share their keys:
// their columns are found again only when the keys change.
class ElementFields {
 public:
  // Takes the fields of `members`, which stay valid while the fields are used.
  void take(const Json::object_t& members) {
    if (!same_keys(members)) find_columns(members);
    // A string member is its own field text, read where it lies.
    texts_.resize(members.size());
    views_.clear();
    for (const auto& [key, member] : members) {
      if (member.is_string()) {
        views_.push_back(member.get_ref<const std::string&>());
        continue;
      }
      const bool amount = std::find(money_.begin(), money_.end(), views_.size()) != money_.end();
      std::string& text = texts_[views_.size()];
      text = field_text(member, amount);
      views_.push_back(text);
    }
  }

  const parse::RowColumns& columns() const { return columns_; }
  std::span<const std::string_view> views() const { return views_; }

 private:
  bool same_keys(const Json::object_t& members) const {
    if (!known_ || members.size() != keys_.size()) return false;
    return std::equal(members.begin(), members.end(), keys_.begin(),
                      [](const auto& member, const std::string& key) { return member.first == key; });
  }

  void find_columns(const Json::object_t& members) {
    keys_.clear();
    for (const auto& [key, member] : members) keys_.push_back(key);
    columns_ = parse::find_row_columns(keys_);
    money_ = parse::amount_columns(columns_);
    known_ = true;
  }

  std::vector<std::string> keys_;  // of the last element whose columns were found
  parse::RowColumns columns_;
  std::vector<std::size_t> money_;  // the amount columns among them
  bool known_ = false;
  std::vector<std::string> texts_;  // fields that are not a string member as it is
  std::vector<std::string_view> views_;
};

// A JSON document larger than one piece, read from its file as often as needed, each time from
// its first byte up to a limit: as bytes, or decoded piece by piece once the bytes are known not
// to be the text. A read of the file that fails ends the text early and is kept in read_error().
class DocumentText {
 public:
  DocumentText(LogFilePieces& pieces, std::string_view encoding) : pieces_(pieces), encoding_(encoding) {}

  // Starts the text again from the first byte. False when it cannot (kept in read_error()).
  bool restart(std::uint64_t limit) {
    if (auto st = pieces_.rewind(limit); !st) {
      read_error_ = std::move(st);
      return false;
    }
    reached_end_ = false;
    return true;
  }

  // The text from where restart() put it, piece by piece, for one reader.
  JsonPieces pieces() {
    return [this, first_piece = true]() mutable -> std::string_view {
      for (;;) {
        auto piece = pieces_.next();
        if (!piece) {
          read_error_ = fail(std::move(piece.error()));
          return {};
        }
        if (piece->empty()) {
          reached_end_ = true;
          return {};
        }
        const std::string_view text = text_of(*piece, std::exchange(first_piece, false));
        if (!text.empty()) return text;
      }
    };
  }

  // Whether the bytes up to `limit` are valid UTF-8, which decides the encoding the automatic
  // choice takes for the whole file. Leaves the read where the scan ended; false when the file
  // could not be read (kept in read_error()).
  bool bytes_are_utf8(std::uint64_t limit) {
    if (!restart(limit)) return false;
    for (bool is_first = true;; is_first = false) {
      auto piece = pieces_.next();
      if (!piece) {
        read_error_ = fail(std::move(piece.error()));
        return false;
      }
      if (piece->empty()) return true;
      if (!is_valid_utf8(is_first ? without_bom(*piece) : *piece)) return false;
    }
  }

  // From now on each piece is decoded: the bytes are not the text (not UTF-8 under the automatic
  // choice, or not JSON under a forced UTF-8), so each piece is checked as it is decoded.
  void decode_pieces() { decode_ = true; }

  // How the file's characters lie in its bytes (known once a piece was read).
  TextUnits units() const { return pieces_.units(); }
  bool read_failed() const { return !read_error_.has_value(); }
  Status read_error() const { return read_error_; }
  // The last reader went on to the file's end.
  bool reached_end() const { return reached_end_; }
  std::uint64_t offset() const { return pieces_.offset(); }

 private:
  // A piece as the text it holds: decoded, or as it is (the first without a byte-order mark).
  std::string_view text_of(std::string_view piece, bool first) {
    if (decode_) return decode_piece_view(piece, encoding_, first, false, storage_, pieces_.units());
    return first ? without_bom(piece) : piece;
  }

  LogFilePieces& pieces_;
  std::string_view encoding_;
  Status read_error_;
  bool reached_end_ = false;
  bool decode_ = false;
  std::string storage_;
};

// What a check of the whole text found, when the file could be read: whether it is JSON, and
// whether the quick check was sure of it (the second read may then take the quick path too).
struct Checked {
  Status json;
  bool sure = false;
};

// Checks the text from its first byte up to `limit`: by the quick check, and by the library's
// reader when the quick one is not sure. A failed read of the file is left in the text.
Checked check_text(DocumentText& text, std::uint64_t limit, const JsonLimits& limits) {
  if (!text.restart(limit)) return {};
  if (surely_json(text.pieces(), limits.max_depth)) return {.json = {}, .sure = true};
  if (text.read_failed() || !text.restart(limit)) return {};
  return {.json = check_json(text.pieces(), limits), .sure = false};
}

// Checks the whole document, to the file's end. Text the library accepts is valid UTF-8
// throughout, so the bytes as they are are the decoded text under every encoding setting: nearly
// every file is checked in this one pass. (A NUL byte ends the library's read early, leaving the
// rest of the file unseen.) Bytes that are not JSON, or not all of it, may still be JSON as
// decoded text: the automatic choice between UTF-8 and ISO-8859-1 holds for the whole file, and
// a forced UTF-8 checks each piece as it is decoded. A UTF-16 or UTF-32 document (by its mark) is
// only ever checked decoded. The verdict, unless text.read_failed().
Checked check_document(DocumentText& text, std::string_view encoding, const JsonLimits& limits) {
  constexpr std::uint64_t kWholeFile = std::numeric_limits<std::uint64_t>::max();
  // A UTF-16 or UTF-32 document's bytes are never its text.
  if (text.units() != TextUnits::bytes) {
    text.decode_pieces();
    return check_text(text, kWholeFile, limits);
  }
  const Checked as_bytes = check_text(text, kWholeFile, limits);
  if (text.read_failed() || (as_bytes.json && text.reached_end())) return as_bytes;
  const bool file_is_utf8 = !forces_utf8(encoding) && text.bytes_are_utf8(kWholeFile);
  if (text.read_failed() || file_is_utf8) return as_bytes;
  text.decode_pieces();
  return check_text(text, kWholeFile, limits);
}

// A document of one piece, parsed whole. The file's pieces (and the text decoded from them) are
// let go before its rows are read.
Result<Json> parse_whole(std::optional<LogFilePieces>& pieces, std::string_view first,
                         std::string_view encoding) {
  std::string decoded;
  auto parsed = parse_log_json(decode_document_view(first, encoding, decoded));
  pieces.reset();
  return parsed;
}

}  // namespace

Status FileReader::json_rows(const std::string& file_name, parse::CivilDate date) {
  std::optional<LogFilePieces> pieces;
  if (auto opened = open_pieces(PieceCut::ascii); opened) {
    pieces.emplace(std::move(*opened));
  } else {
    return fail(std::move(opened.error()));
  }
  auto first = pieces->next();
  if (!first) return fail(std::move(first.error()));
  ElementFields fields;
  auto element = [&](const Json& value, std::size_t number) {
    if (stopped()) return;  // the rest of the document is only checked through
    ++counts_.rows;
    if (!value.is_object()) return;
    std::string raw;
    raw.reserve(256);  // a row's text, nearly always: grown once at most
    append_raw(raw, value);
    fields.take(value.get_ref<const Json::object_t&>());
    row(fields.columns(), fields.views(), file_name, number, raw, date);
  };
  auto invalid = [&](const std::string& error) {
    counts_.warnings.push_back(fmt::format(fmt::runtime(kInvalidJson), json_text_without_tag(error)));
  };

  if (pieces->at_end()) {
    // Its records still go out in bounded parts.
    const auto doc = parse_whole(pieces, *first, config_.encoding);
    if (!doc) {
      invalid(doc.error());
    } else if (doc->is_object()) {
      element(*doc, 1);
    } else if (doc->is_array()) {
      std::size_t number = 0;
      for (const auto& value : *doc) element(value, ++number);
    }
    return {};
  }

  // A larger document is read piece by piece, never held whole. It is checked to its end
  // first, so that a fault anywhere gives the warning and no record, as it does in a document
  // read whole; then it is read again, a top array's elements handed out as they come.
  DocumentText text(*pieces, config_.encoding);
  const JsonLimits limits{.max_depth = kLogDocumentJsonDepth};
  const Checked checked = check_document(text, config_.encoding, limits);
  if (text.read_failed()) return text.read_error();
  if (!checked.json) {
    invalid(checked.json.error());
    return {};
  }
  // The second read goes no further than the check did: bytes added meanwhile are read at the
  // next call, as the file changed.
  if (!text.restart(text.offset())) return text.read_error();
  std::size_t number = 0;
  const JsonElement each = [&](Json& value) { element(value, ++number); };
  auto parsed = checked.sure ? parse_sure_json_elements(text.pieces(), limits, each)
                             : parse_json_elements(text.pieces(), limits, each);
  if (text.read_failed()) return text.read_error();
  // Only a file rewritten between the two reads fails here; its records so far are out, so the
  // file must not count as read.
  if (!parsed) return fail(fmt::format(fmt::runtime(kInvalidJson), json_text_without_tag(parsed.error())));
  if (parsed->is_object()) element(*parsed, 1);
  return {};
}

}  // namespace mirvek::logs
