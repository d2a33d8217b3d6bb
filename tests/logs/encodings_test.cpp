// A till's log in any of the encodings Windows programs write (UTF-8 with or without its mark,
// ISO-8859-1, UTF-16 in either byte order, UTF-32 LE) gives the same movements, in the read and in
// the preview alike, for text, CSV and JSON logs.
#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_write.h"
#include "common/utf8.h"
#include "logs/prefix_hash.h"
#include "logs/preview.h"
#include "logs/read_logs_fixture.h"
#include "logs/text_decode.h"

namespace mirvek::logs {
namespace {

enum class Enc { utf8, utf8_bom, latin1, utf16le, utf16be, utf32le };

// `text` (UTF-8) as a file in `enc`, with the byte-order mark the encoding takes.
std::string encode(std::string_view text, Enc enc) {
  std::string out;
  if (enc == Enc::utf8) return std::string(text);
  if (enc == Enc::utf8_bom) return "\xEF\xBB\xBF" + std::string(text);
  auto unit16 = [&](char32_t u) {
    const char hi = static_cast<char>(u >> 8);
    const char lo = static_cast<char>(u & 0xFF);
    if (enc == Enc::utf16le) {
      out += lo;
      out += hi;
    } else {
      out += hi;
      out += lo;
    }
  };
  if (enc == Enc::utf16le) out = "\xFF\xFE";
  if (enc == Enc::utf16be) out = "\xFE\xFF";
  if (enc == Enc::utf32le) out = std::string("\xFF\xFE\0\0", 4);
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = decode_utf8_at(text, pos);
    switch (enc) {
      case Enc::latin1:
        out += static_cast<char>(cp);
        break;
      case Enc::utf32le:
        for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((cp >> shift) & 0xFF);
        break;
      default:
        if (cp >= 0x10000) {
          unit16(0xD800 + ((cp - 0x10000) >> 10));
          unit16(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          unit16(cp);
        }
    }
  }
  return out;
}

const char* name_of(Enc enc) {
  switch (enc) {
    case Enc::utf8:
      return "UTF-8";
    case Enc::utf8_bom:
      return "UTF-8 with its mark";
    case Enc::latin1:
      return "ISO-8859-1";
    case Enc::utf16le:
      return "UTF-16 LE";
    case Enc::utf16be:
      return "UTF-16 BE";
    case Enc::utf32le:
      return "UTF-32 LE";
  }
  return "";
}

// The same movements in each format, CRLF line ends, an accented note that ISO-8859-1 can hold.
struct Format {
  const char* file;
  std::string text;
};
const std::vector<Format>& formats() {
  static const std::vector<Format> all{
      {"cassa.log",
       "2024-05-01 10:00:01;DEPOSIT;7,50;caff\xC3\xA8\r\n"
       "\r\n"
       "2024-05-01 10:05:30;Prelievo;2,00;citt\xC3\xA0\r\n"},
      {"cassa.csv",
       "Data;Tipo;Importo;Note\r\n"
       "2024-05-01 10:00:01;DEPOSIT;7,50;caff\xC3\xA8\r\n"
       "2024-05-01 10:05:30;Prelievo;2,00;citt\xC3\xA0\r\n"},
      {"cassa.json",
       "[\r\n"
       "{\"data\": \"2024-05-01 10:00:01\", \"tipo\": \"DEPOSIT\", \"importo\": \"7,50\", \"note\": "
       "\"caff\xC3\xA8\"},\r\n"
       "{\"data\": \"2024-05-01 10:05:30\", \"tipo\": \"Prelievo\", \"importo\": \"2,00\", \"note\": "
       "\"citt\xC3\xA0\"}\r\n"
       "]\r\n"},
  };
  return all;
}

class Encodings : public ReadLogs {
 protected:
  // The read of the folder holding only `bytes` under `file`, in pieces of `piece_bytes`.
  std::vector<parse::EventPayload> read_events(const char* file, const std::string& bytes,
                                               std::size_t piece_bytes = kLogsPieceBytes) {
    fs::remove_all(logs_.path());
    fs::create_directories(logs_.path());
    put_file(logs_ / file, bytes, kT0);
    auto r = read_logs(config_, env(), LogsReadSizes{.piece_bytes = piece_bytes});
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r) return {};
    EXPECT_TRUE(r->warnings.empty()) << r->warnings.front();
    return r->events;
  }

  std::vector<PreviewRow> preview_rows() {
    auto p = build_logs_preview(config_, 40, clock_, *zone_);
    EXPECT_TRUE(p.has_value()) << p.error();
    return p ? p->rows : std::vector<PreviewRow>{};
  }
};

// Kinds, amounts, times (10:00:01 at two hours east of UTC), ids and raw texts: every encoding gives
// the UTF-8 file's records, whatever the piece size, and the preview shows the same rows. The
// preview of a text or CSV file reads the read's movements off the same lines.
TEST_F(Encodings, EveryEncodingGivesTheMovementsItHoldsInTheReadAndThePreview) {
  for (const auto& format : formats()) {
    SCOPED_TRACE(format.file);
    const std::vector<parse::EventPayload> want = read_events(format.file, format.text);
    ASSERT_EQ(want.size(), 2u);
    EXPECT_EQ(want[0].kind, "DEPOSIT");
    EXPECT_EQ(want[0].depositCents, 750);
    EXPECT_EQ(want[0].amountCents, 750);
    EXPECT_EQ(want[0].occurredAt.view(), "2024-05-01T08:00:01+00:00");
    EXPECT_EQ(want[1].kind, "DISPENSE_CASH");
    EXPECT_EQ(want[1].amountCents, 200);
    EXPECT_EQ(want[1].occurredAt.view(), "2024-05-01T08:05:30+00:00");
    const std::vector<PreviewRow> want_rows = preview_rows();

    for (const Enc enc : {Enc::utf8_bom, Enc::latin1, Enc::utf16le, Enc::utf16be, Enc::utf32le}) {
      SCOPED_TRACE(name_of(enc));
      const std::string bytes = encode(format.text, enc);
      for (const std::size_t piece : {kLogsPieceBytes, std::size_t{1}, std::size_t{7}, std::size_t{40}}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(read_events(format.file, bytes, piece), want);
      }
      const std::vector<PreviewRow> rows = preview_rows();
      EXPECT_EQ(rows, want_rows);
      if (std::string_view(format.file).ends_with(".json")) continue;
      // Each movement read is a preview row with the same line, kind, time and amount (and, for a
      // text line, read by the same parser, the same split into deposit and dispense).
      const bool text_lines = std::string_view(format.file).ends_with(".log");
      std::size_t matched = 0;
      for (const auto& event : want) {
        for (const auto& row : rows) {
          if (event.raw.text() == nullptr || row.raw != *event.raw.text()) continue;
          EXPECT_EQ(row.kind, event.kind);
          EXPECT_EQ(row.occurredAt, std::string(event.occurredAt.view()));
          EXPECT_EQ(row.amountCents, event.amountCents);
          if (text_lines) {
            EXPECT_EQ(row.depositCents, event.depositCents);
            EXPECT_EQ(row.dispenseCents, event.dispenseCents);
          }
          ++matched;
        }
      }
      EXPECT_EQ(matched, want.size());
    }
  }
}

// Characters holding a byte 0A (U+010A, U+0A05) and a surrogate pair (U+1D11E), in a UTF-16 or
// UTF-32 file read in pieces of any size: no line is cut inside a character, and the records are
// those of the same file in UTF-8.
TEST_F(Encodings, AByte0AInsideACharacterCutsNoLineWhateverThePieceSize) {
  const std::string text =
      "2024-05-01 10:00:01;DEPOSIT;7,50;\xC4\x8A\xE0\xA8\x85 \xF0\x9D\x84\x9E\r\n"
      "2024-05-01 10:05:30;Prelievo;2,00;\xE0\xA8\x85\xC4\x8A\r\n";
  const std::vector<parse::EventPayload> want = read_events("cassa.log", text);
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(want[0].depositCents, 750);
  const std::vector<PreviewRow> want_rows = preview_rows();
  for (const Enc enc : {Enc::utf16le, Enc::utf16be, Enc::utf32le}) {
    SCOPED_TRACE(name_of(enc));
    const std::string bytes = encode(text, enc);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                                    std::size_t{8}, std::size_t{64}, kLogsPieceBytes}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(read_events("cassa.log", bytes, piece), want);
    }
    EXPECT_EQ(preview_rows(), want_rows);
  }
}

// A UTF-16 or UTF-32 log written a line at a time, its writer pausing in the middle of a line (even
// in the middle of a code unit), read by cycles of one process and then after a restart: the half
// line waits, each cycle gives only the lines that are new, and together they are the records of a
// whole read of the file, ids and all.
TEST_F(Encodings, AGrownFileGivesOnlyItsNewLinesAndAHalfLineWaits) {
  config_.watch = true;
  config_.skipProcessed = true;
  const std::string line1 = "2024-05-01 10:00:01;DEPOSIT;7,50;caff\xC3\xA8\r\n";
  const std::string line2 = "2024-05-01 10:05:30;Prelievo;2,00;\xF0\x9D\x84\x9E\r\n";
  const std::string line3 = "2024-05-01 10:10:00;Versamento;1.500,00\r\n";
  const std::string line4 = "2024-05-01 10:20:00;Versamento;3,00\r\n";
  const std::string line5 = "2024-05-01 10:30:00;Versamento;4,00\r\n";
  auto raw = [](const std::string& line) { return line.substr(0, line.size() - 2); };
  for (const Enc enc : {Enc::utf16le, Enc::utf16be, Enc::utf32le}) {
    for (const std::size_t piece : {std::size_t{3}, kLogsPieceBytes}) {
      SCOPED_TRACE(::testing::Message() << name_of(enc) << ", pieces of " << piece);
      fs::remove_all(data_.path());
      fs::create_directories(data_.path());
      const LogsReadSizes sizes{.piece_bytes = piece};
      const std::string all = encode(line1 + line2 + line3 + line4 + line5, enc);
      // Cut inside line 3's "1.500", one byte into a code unit.
      const std::size_t cut = encode(line1 + line2 + "2024-05-01 10:10:00;Versamento;1", enc).size() + 1;
      const std::size_t four = encode(line1 + line2 + line3 + line4, enc).size();
      // A file written just now: a last line without its line feed waits for it.
      auto write = [&](std::size_t size, std::int64_t ago) {
        put_file(logs_ / "cassa.log", std::string_view(all).substr(0, size), clock_.now().secs - ago);
      };
      auto memory = std::make_unique<LogsState>();
      std::vector<parse::EventPayload> got;
      auto cycle = [&](const std::vector<std::string>& raws) {
        std::vector<parse::EventPayload> events = read_cycle(*memory, sizes);
        EXPECT_EQ(raws_of(events), raws);
        for (auto& e : events) got.push_back(std::move(e));
      };
      write(cut, 30);
      cycle({raw(line1), raw(line2)});
      ASSERT_TRUE(memory->commit(data_.path(), 1'000'000).has_value());
      write(four, 20);
      cycle({raw(line3), raw(line4)});
      ASSERT_TRUE(memory->commit(data_.path(), 1'000'000).has_value());
      memory = std::make_unique<LogsState>();  // a restart
      write(all.size(), 10);
      cycle({raw(line5)});

      // The records, ids and all, are those of a whole read.
      config::LogsConfig whole = config_;
      whole.watch = false;
      auto expected = read_logs(whole, env());
      ASSERT_TRUE(expected.has_value()) << expected.error();
      EXPECT_EQ(got, expected->events);
      ASSERT_EQ(expected->events.size(), 5u);
      EXPECT_EQ(expected->events[2].depositCents, 150000);
    }
  }
}

// A UTF-16 log already read by a version that cut its lines at each byte 0A, and grown since: that
// version's checkpoint ends just after a byte 0A. In a big-endian file that is just after a line
// feed, and the file resumes there; in a little-endian one it is inside a line feed, which no
// resume may take, and the file is read whole.
TEST_F(Encodings, ACheckpointOfAnEarlierVersionResumesOnlyAtALineEnd) {
  config_.watch = true;
  config_.skipProcessed = true;
  const std::string before = "2024-05-01 10:00:01;DEPOSIT;7,50\r\n2024-05-01 10:05:30;Prelievo;2,00\r\n";
  const std::string after = "2024-05-01 10:20:00;Versamento;3,00\r\n";
  struct Case {
    Enc enc;
    std::vector<std::string> raws;
  };
  for (const auto& c : std::vector<Case>{
           {Enc::utf16be, {"2024-05-01 10:20:00;Versamento;3,00"}},
           {Enc::utf16le,
            {"2024-05-01 10:00:01;DEPOSIT;7,50", "2024-05-01 10:05:30;Prelievo;2,00",
             "2024-05-01 10:20:00;Versamento;3,00"}},
       }) {
    SCOPED_TRACE(name_of(c.enc));
    const std::string old_bytes = encode(before, c.enc);
    const std::size_t point = old_bytes.rfind('\n') + 1;  // just after the last byte 0A
    PrefixHash hash;
    hash.add(std::string_view(old_bytes).substr(0, point));
    const Json state{{"files",
                      {{"cassa.log",
                        {{"mtime", kT0},
                         {"size", old_bytes.size()},
                         {"lines", 2},
                         {"bytes", point},
                         {"sha256", hash.hex().value_or("")}}}}}};
    mirvek::testing::write_file(state_path(), dump_pretty(state));
    put_file(logs_ / "cassa.log", encode(before + after, c.enc), kT0 + 10);
    LogsState memory;
    EXPECT_EQ(raws_of(read_cycle(memory)), c.raws);
  }
}

// A file holding its byte-order mark alone (a till's program that has just created it) gives no
// row and fails nothing, in the read and the preview; once its first line comes, that line is read.
TEST_F(Encodings, AFileOfItsMarkAloneGivesNothingUntilItsFirstLine) {
  config_.watch = true;
  config_.skipProcessed = true;
  const std::string line = "2024-05-01 10:00:01;DEPOSIT;7,50\r\n";
  for (const Enc enc : {Enc::utf16le, Enc::utf16be, Enc::utf32le}) {
    SCOPED_TRACE(name_of(enc));
    fs::remove_all(data_.path());
    fs::create_directories(data_.path());
    const std::string mark = encode("", enc);
    put_file(logs_ / "cassa.log", mark, clock_.now().secs - 20);
    LogsState memory;
    EXPECT_TRUE(read_cycle(memory).empty());
    ASSERT_TRUE(memory.commit(data_.path(), 1'000'000).has_value());
    EXPECT_TRUE(preview_rows().empty());
    put_file(logs_ / "cassa.log", encode(line, enc), clock_.now().secs - 10);
    EXPECT_EQ(raws_of(read_cycle(memory)), (std::vector<std::string>{"2024-05-01 10:00:01;DEPOSIT;7,50"}));
  }
}

// The ids of records already sent from UTF-8 and ISO-8859-1 logs stay as they were.
TEST_F(Encodings, IdsOfUtf8AndLatin1LogsStayAsTheyWere) {
  struct Case {
    const char* file;
    Enc enc;
    std::vector<std::string_view> ids;
  };
  // Taken from the reader as it was before UTF-16 and UTF-32 logs were decoded.
  const std::vector<Case> cases{
      {"cassa.log",
       Enc::utf8,
       {"8a4e4e25171ba441f94bd653124df2c62c1d5aa6bdd7d41f2f2be53287c3cf4f",
        "9d83be5a937d9cabcae4144403c295e187730fb47ef0bf4bf19d6b6e0162004e"}},
      {"cassa.log",
       Enc::latin1,
       {"8a4e4e25171ba441f94bd653124df2c62c1d5aa6bdd7d41f2f2be53287c3cf4f",
        "9d83be5a937d9cabcae4144403c295e187730fb47ef0bf4bf19d6b6e0162004e"}},
      {"cassa.csv",
       Enc::utf8,
       {"78c388596ae159287bed9758b515d1c30ddfb7cf69a313d3e99a5beb5f3de269",
        "9b4aca0fd0d90602cdead37479b0d04fc90a2aa49383b53e0bf3b4af8dd90900"}},
      {"cassa.csv",
       Enc::latin1,
       {"78c388596ae159287bed9758b515d1c30ddfb7cf69a313d3e99a5beb5f3de269",
        "9b4aca0fd0d90602cdead37479b0d04fc90a2aa49383b53e0bf3b4af8dd90900"}},
      {"cassa.json",
       Enc::utf8,
       {"4879b1e563542b7781d2def36b39e152f36bf1babf921ffce8cbfd5c4ffb7ab2",
        "0e594be51937b4440e092bf05d8f635773c0532ad87030f38f568cc763467405"}},
      {"cassa.json",
       Enc::latin1,
       {"4879b1e563542b7781d2def36b39e152f36bf1babf921ffce8cbfd5c4ffb7ab2",
        "0e594be51937b4440e092bf05d8f635773c0532ad87030f38f568cc763467405"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + name_of(c.enc));
    const Format* format = nullptr;
    for (const auto& f : formats()) {
      if (std::string_view(f.file) == c.file) format = &f;
    }
    ASSERT_NE(format, nullptr);
    std::vector<std::string_view> got;
    const auto events = read_events(c.file, encode(format->text, c.enc));
    for (const auto& e : events) got.push_back(e.externalId.view());
    EXPECT_EQ(got, c.ids);
  }
}

}  // namespace
}  // namespace mirvek::logs
