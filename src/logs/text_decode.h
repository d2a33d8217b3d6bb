#pragma once
// How a log file's bytes become UTF-8 text, whole or a piece at a time. The log-folder reader and
// the preview share these rules, so the preview shows exactly the text the reader reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirvek::logs {

// How a file's characters lie in its bytes, by the byte-order mark it opens with. Many Windows
// programs write UTF-16 with a mark; such a file is decoded as its mark says, whatever the
// encoding setting (its bytes are never valid UTF-8, and read a byte at a time every line would
// lose its kind, time and amount). Every other file is read a byte at a time: UTF-8, or ISO-8859-1
// where it is not, by the setting.
enum class TextUnits : std::uint8_t {
  bytes,
  utf16le,  // FF FE
  utf16be,  // FE FF
  utf32le,  // FF FE 00 00 (never a UTF-16 file opening on U+0000)
};
// The layout of a file whose first bytes (four, when it has them) are `head`.
TextUnits text_units_of(std::string_view head);
// Bytes of one code unit: 1, 2 or 4.
std::size_t unit_bytes(TextUnits units);

// A line file's bytes as UTF-8 text. "utf-8" (ASCII case ignored) decodes UTF-8 replacing invalid
// sequences; anything else decides each line (cut after its line feed) on its own: a line that is
// valid UTF-8 is kept, any other is read as ISO-8859-1. So a line keeps its text whatever is
// appended after it, and a line still being written (cut inside a character) changes no other
// line. A file that is all UTF-8, or holds no valid multi-byte sequence, decodes as it would as a
// whole. A leading UTF-8 byte-order mark is dropped so it never sticks to the first field. A UTF-16
// or UTF-32 file (by its mark) is decoded as such, the mark dropped; see decode_units.
std::string decode_text(std::string_view bytes, std::string_view encoding);
// The same text, without a copy where none is needed: a view into `bytes` when they are valid
// UTF-8 (past a byte-order mark), otherwise into `storage`.
std::string_view decode_text_view(std::string_view bytes, std::string_view encoding, std::string& storage);
// One piece of a file laid out as `units` (text_units_of its first bytes), cut just after a line
// feed, which decodes alone exactly as it does within the file; `first` drops a byte-order mark.
std::string_view decode_text_view(std::string_view bytes, std::string_view encoding, std::string& storage,
                                  TextUnits units, bool first);

// True when the encoding setting forces UTF-8 ("utf-8", ASCII case ignored).
bool forces_utf8(std::string_view encoding);

// A JSON document is one value, not lines: under the automatic setting its whole text is UTF-8
// when all of its bytes (past a byte-order mark) are, and ISO-8859-1 otherwise; a UTF-16 or UTF-32
// document is decoded as its mark says.
std::string_view decode_document_view(std::string_view bytes, std::string_view encoding,
                                      std::string& storage);
// One piece of a JSON document laid out as `units`, cut just after an ASCII character (see
// LogFilePieces), decoded as decode_document_view decodes it inside the whole document: `first`
// drops a byte-order mark, and `file_is_utf8` tells whether the whole document past that mark is
// valid UTF-8 (false when not known, which is enough when the setting forces UTF-8 or the units
// are not bytes). A view into `bytes` or into `storage`.
std::string_view decode_piece_view(std::string_view bytes, std::string_view encoding, bool first,
                                   bool file_is_utf8, std::string& storage,
                                   TextUnits units = TextUnits::bytes);
// Drops a leading UTF-8 byte-order mark.
std::string_view without_bom(std::string_view bytes);

// UTF-16 or UTF-32 code units (whole ones from the first byte, no mark) appended to `out` as UTF-8.
// A surrogate without its partner, a value beyond U+10FFFF and a unit cut short at the end each
// become U+FFFD: a file never makes the read fail, and a half unit at a file's end shows as such.
void decode_units(std::string& out, std::string_view bytes, TextUnits units);

// For raw bytes of a file laid out as `units`, beginning at a unit's first byte: how many of them
// run up to and through the last line feed (0 when they hold none), and how many line feeds they
// hold. A byte 0A inside another UTF-16 or UTF-32 character is no line feed.
std::size_t through_last_line_feed(std::string_view bytes, TextUnits units);
std::uint64_t count_line_feeds(std::string_view bytes, TextUnits units);
// How many bytes at the end of a file's first bytes, read up to a bound, belong to a character the
// bound cut: dropped, so the cut alone never changes how the rest decodes.
std::size_t cut_tail_length(std::string_view bytes, TextUnits units);

// A line of decoded text that holds nothing but white space.
bool is_blank_line(std::string_view line);

}  // namespace mirvek::logs
