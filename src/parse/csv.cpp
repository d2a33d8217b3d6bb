#include "parse/csv.h"

#include <algorithm>

#include "common/utf8.h"
#include "parse/text_scan.h"

namespace mirvek::parse {

namespace {

// The commas of `line` that can separate fields: one with an ASCII digit on each side is the
// decimal comma of an amount such as 707,21, and splitting there would cut the amount in two.
std::size_t separating_commas(std::string_view line) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t n = 0;
  for (std::size_t at = line.find(','); at != std::string_view::npos; at = line.find(',', at + 1)) {
    const bool decimal = at > 0 && at + 1 < line.size() && digit(line[at - 1]) && digit(line[at + 1]);
    if (!decimal) ++n;
  }
  return n;
}

}  // namespace

char detect_delimiter(std::string_view text, std::string_view setting) {
  if (setting == ",") return ',';
  if (setting == ";") return ';';
  if (setting == "|") return '|';
  if (setting == "\\t" || setting == "tab") return '\t';
  std::string_view first = text.substr(0, text.find('\n'));
  if (first.ends_with('\r') && first.size() < text.size()) first.remove_suffix(1);
  static constexpr char kCandidates[] = {';', ',', '\t', '|'};
  char best = ';';
  std::size_t best_count = 0;
  for (char c : kCandidates) {
    const auto n = c == ',' ? separating_commas(first)
                            : static_cast<std::size_t>(std::count(first.begin(), first.end(), c));
    // ">=" lets a tie go to the later candidate.
    if (n > 0 && n >= best_count) {
      best = c;
      best_count = n;
    }
  }
  return best;
}

std::size_t split_csv_views(std::string_view line, char32_t delimiter, std::vector<std::string_view>& views,
                            std::string& storage) {
  views.clear();
  storage.clear();
  // Quoted pieces never add up to more than the line, so the storage never moves under the
  // views taken into it.
  storage.reserve(line.size());
  bool in_quotes = false;
  std::size_t field_start = 0;  // where the current field's text begins in `storage`
  auto end_field = [&] {
    views.push_back(detail::quick_trim(std::string_view(storage).substr(field_start)));
    field_start = storage.size();
  };
  if (delimiter < 0x80) {
    // Quote and delimiter are single bytes that never occur inside a multi-byte sequence.
    const char delim = static_cast<char>(delimiter);
    bool pieced = false;  // the field has quotes: its pieces are joined in `storage`
    for (std::size_t pos = 0;;) {
      const std::size_t stop =
          in_quotes ? detail::find_byte(line, pos, '"', '"') : detail::find_byte(line, pos, '"', delim);
      const std::string_view piece = line.substr(pos, stop - pos);
      if (stop < line.size() && line[stop] == '"') {
        storage.append(piece);
        pieced = true;
        in_quotes = !in_quotes;
      } else if (!pieced) {
        views.push_back(detail::quick_trim(piece));
      } else {
        storage.append(piece);
        end_field();
        pieced = false;
      }
      if (stop >= line.size()) break;
      pos = stop + 1;
    }
    return views.size();
  }
  for (std::size_t pos = 0; pos < line.size();) {
    const std::size_t start = pos;
    const char32_t cp = decode_utf8_at(line, pos);
    const bool valid = !(cp == 0xFFFD && pos - start == 1);
    if (cp == U'"') {
      in_quotes = !in_quotes;
    } else if (valid && cp == delimiter && !in_quotes) {
      end_field();
    } else {
      storage.append(line.substr(start, pos - start));
    }
  }
  end_field();
  return views.size();
}

std::vector<std::string> split_csv_line(std::string_view line, char32_t delimiter) {
  std::vector<std::string_view> views;
  std::string storage;
  split_csv_views(line, delimiter, views, storage);
  return {views.begin(), views.end()};
}

}  // namespace mirvek::parse
