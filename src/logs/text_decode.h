#pragma once
// How a log file's bytes become UTF-8 text, whole or a piece at a time. The log-folder reader and
// the preview share these rules, so the preview shows exactly the text the reader reads.
#include <cstddef>
#include <string>
#include <string_view>

namespace mirvek::logs {

// A line file's bytes as UTF-8 text. "utf-8" (ASCII case ignored) decodes UTF-8 replacing invalid
// sequences; anything else decides each line (cut after its line feed) on its own: a line that is
// valid UTF-8 is kept, any other is read as ISO-8859-1. So a line keeps its text whatever is
// appended after it, and a line still being written (cut inside a character) changes no other
// line. A file that is all UTF-8, or holds no valid multi-byte sequence, decodes as it would as a
// whole. A leading UTF-8 byte-order mark is dropped so it never sticks to the first field.
std::string decode_text(std::string_view bytes, std::string_view encoding);
// The same text, without a copy where none is needed: a view into `bytes` when they are valid
// UTF-8 (past a byte-order mark), otherwise into `storage`. Also one piece of a file cut just
// after a line feed, which decodes alone exactly as it does within the file; `first` drops a
// byte-order mark.
std::string_view decode_text_view(std::string_view bytes, std::string_view encoding, std::string& storage,
                                  bool first = true);

// True when the encoding setting forces UTF-8 ("utf-8", ASCII case ignored).
bool forces_utf8(std::string_view encoding);

// A JSON document is one value, not lines: under the automatic setting its whole text is UTF-8
// when all of its bytes (past a byte-order mark) are, and ISO-8859-1 otherwise.
std::string_view decode_document_view(std::string_view bytes, std::string_view encoding,
                                      std::string& storage);
// One piece of a JSON document cut just after an ASCII byte (see LogFilePieces), decoded as
// decode_document_view decodes it inside the whole document: `first` drops a byte-order mark, and
// `file_is_utf8` tells whether the whole document past that mark is valid UTF-8 (false when not
// known, which is enough when the setting forces UTF-8). A view into `bytes` or into `storage`.
std::string_view decode_piece_view(std::string_view bytes, std::string_view encoding, bool first,
                                   bool file_is_utf8, std::string& storage);
// Drops a leading byte-order mark.
std::string_view without_bom(std::string_view bytes);

// A file in UTF-16 or UTF-32 little-endian (by its byte-order mark, at the start of `head`) ends
// its lines in a line feed code unit whose bytes are 0A and then 1 or 3 NUL bytes; this gives that
// number, 0 for any other file. Lines are cut at the 0A byte, so those NUL bytes open the next
// line: at the file's end they are no line of their own.
std::size_t line_feed_padding(std::string_view head);
// `text`, the last piece of a file, without the NUL bytes that finish its last line feed
// (`padding`, from line_feed_padding). `feed_before`: the piece before it ended in a line feed.
std::string_view without_line_feed_padding(std::string_view text, std::size_t padding, bool feed_before);

// A line of decoded text that holds nothing but white space.
bool is_blank_line(std::string_view line);

}  // namespace mirvek::logs
