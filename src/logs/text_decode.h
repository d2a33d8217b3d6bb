#pragma once
// How a log file's bytes become UTF-8 text, whole or a piece at a time. The log-folder reader and
// the preview share these rules, so the preview shows exactly the text the reader reads.
#include <string>
#include <string_view>

namespace mirvek::logs {

// The file's bytes as UTF-8 text. "utf-8" (ASCII case ignored) decodes UTF-8 replacing invalid
// sequences; anything else keeps valid UTF-8 and reads other bytes as ISO-8859-1. A leading
// UTF-8 byte-order mark is dropped so it never sticks to the first field.
std::string decode_text(std::string_view bytes, std::string_view encoding);
// The same text, without a copy where none is needed: a view into `bytes` when they are valid
// UTF-8 (past a byte-order mark), otherwise into `storage`, which then holds decode_text's result.
std::string_view decode_text_view(std::string_view bytes, std::string_view encoding, std::string& storage);

// True when the encoding setting forces UTF-8 ("utf-8", ASCII case ignored). Otherwise the
// choice between UTF-8 and ISO-8859-1 is made for a whole file at once.
bool forces_utf8(std::string_view encoding);
// One piece of a file cut just after line feeds or other ASCII bytes (see LogFilePieces),
// decoded as decode_text decodes it inside the whole file: `first` drops a byte-order mark, and
// `file_is_utf8` tells whether the whole file past that mark is valid UTF-8 (false when not known, which is
// enough when the setting forces UTF-8). A view into `bytes` or into `storage`.
std::string_view decode_piece_view(std::string_view bytes, std::string_view encoding, bool first,
                                   bool file_is_utf8, std::string& storage);
// Drops a leading byte-order mark.
std::string_view without_bom(std::string_view bytes);

// A line of decoded text that holds nothing but white space.
bool is_blank_line(std::string_view line);

}  // namespace mirvek::logs
