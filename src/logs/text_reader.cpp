// Text log files: each line that is not blank one event, its fields cut by the detected delimiter.
#include "config/config.h"
#include "logs/file_reader.h"
#include "parse/text_lines.h"

namespace mirvek::logs {

Status FileReader::text_lines(parse::CivilDate date) {
  char delimiter = ';';
  auto line_fn = [&](std::string_view line, std::uint64_t) {
    count_line(line);
    if (held_back() || is_blank_line(line) || physical_ < plan_.from_line) return true;
    ++counts_.rows;
    add_event([&](parse::EventPayload& event) {
      return parse::parse_text_line_into(event, line, static_cast<unsigned char>(delimiter), date,
                                         parse::kSourceLogs, clock_, zone_);
    });
    return true;
  };
  return each_line(delimiter, line_fn);
}

}  // namespace mirvek::logs
