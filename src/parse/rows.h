#pragma once
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/local_zone.h"
#include "common/time.h"
#include "parse/amounts.h"
#include "parse/dates.h"
#include "parse/kinds.h"
#include "parse/payload.h"

namespace mirvek::parse {

// Splits one CSV line: double quotes toggle quoting and are dropped, fields are trimmed.
// Never empty: an empty line gives one empty field.
std::vector<std::string> split_csv_line(std::string_view line, char32_t delimiter);

// The same split as views, for readers of many lines: a field without quotes is a view into `line`, one with
// quotes is pieced together in `storage`; the views last while both do. `views` and `storage` are cleared and
// reused. Returns the number of fields.
std::size_t split_csv_views(std::string_view line, char32_t delimiter, std::vector<std::string_view>& views,
                            std::string& storage);

// The field delimiter: ",", ";", "|", "\t" (backslash + t, as typed) and "tab" are fixed choices;
// any other setting counts ';', ',', TAB and '|' in the text's first line, the highest count
// winning, a tie going to the later of those four, and ';' when none occurs. A comma with a digit
// on each side is a decimal comma and is not counted.
char detect_delimiter(std::string_view text, std::string_view setting);

// A column name fragment. Most match anywhere inside the lower-cased header; a `whole` alias
// must be the entire header once trimmed and lower-cased (short ones like "ts" would otherwise
// hit "Deposits").
struct Alias {
  std::string_view text;
  bool whole = false;
};
using AliasTable = std::span<const Alias>;

inline constexpr std::array<Alias, 8> kKindAliases{{{"tipo"},
                                                    {"type"},
                                                    {"operazione"},
                                                    {"operation"},
                                                    {"movimiento"},
                                                    {"evento"},
                                                    {"descrizione"},
                                                    {"descripcion"}}};
inline constexpr std::array<Alias, 6> kEventDateAliases{
    {{"data"}, {"date"}, {"fecha"}, {"giorno"}, {"timestamp"}, {"ts", true}}};
inline constexpr std::array<Alias, 7> kAmountAliases{
    {{"importo"}, {"importe"}, {"amount"}, {"valore"}, {"valor"}, {"totale"}, {"total"}}};
inline constexpr std::array<Alias, 4> kDepositAliases{
    {{"deposito"}, {"deposit"}, {"versamento"}, {"entrada"}}};
inline constexpr std::array<Alias, 5> kDispenseAliases{
    {{"erogato"}, {"dispense"}, {"prelievo"}, {"salida"}, {"uscita"}}};
inline constexpr std::array<Alias, 5> kStatusAliases{
    {{"stato"}, {"estado"}, {"status"}, {"esito"}, {"result"}}};
inline constexpr std::array<Alias, 5> kOperatorAliases{
    {{"operatore"}, {"operador"}, {"operator"}, {"utente"}, {"user"}}};
inline constexpr std::array<Alias, 3> kSnapshotTotalAliases{{{"totale"}, {"total"}, {"total_efectivo"}}};
inline constexpr std::array<Alias, 3> kRecyclerAliases{{{"recycler"}, {"reciclador"}, {"recicladora"}}};
inline constexpr std::array<Alias, 2> kStackerAliases{{{"stacker"}, {"apilador"}}};
inline constexpr std::array<Alias, 5> kSnapshotDateAliases{
    {{"data"}, {"date"}, {"fecha"}, {"giorno"}, {"timestamp"}}};

// Position of the first header that matches any alias of the table (header order decides).
std::optional<std::size_t> find_column(std::span<const std::string> headers, AliasTable aliases);

// The last component of `path` as text (invalid sequences replaced by U+FFFD); "" when none.
std::string file_name_text(const std::filesystem::path& path);

// The columns of a header list that the row parsers read, found once for all rows under it.
struct RowColumns {
  using Column = std::optional<std::size_t>;
  Column kind, date, amount, deposit, dispense, status, operator_;            // events
  Column snapshot_total, snapshot_recycler, snapshot_stacker, snapshot_date;  // snapshots
  // The names of the total, recycler and stacker columns as a JSON object's text writes them
  // (quoted, escaped): in a row's raw JSON text they name the snapshot, not a movement.
  std::vector<std::string> snapshot_members;
};
RowColumns find_row_columns(std::span<const std::string> headers);

// The positions whose fields parse_event_row or parse_snapshot_row read as amounts under these
// columns (the amount, deposit, dispense, total, recycler and stacker columns found).
std::vector<std::size_t> amount_columns(const RowColumns& columns);

// One CSV row or JSON object of a log file as an event; none when it names no kind or no amount.
std::optional<EventPayload> parse_event_row(std::span<const std::string> headers,
                                            std::span<const std::string> fields,
                                            const std::filesystem::path& path, std::size_t line_number,
                                            std::string_view raw, CivilDate default_date, const Clock& clock,
                                            const LocalZone& zone);

// The same, written into `out` (a default-constructed record) for a reader that keeps records in
// a list of its own and found the columns and the file's name (file_name_text) once; false when
// the row gives no event, `out` then holding nothing of use.
bool parse_event_row_into(EventPayload& out, const RowColumns& columns,
                          std::span<const std::string_view> fields, std::string_view file_name,
                          std::size_t line_number, std::string_view raw, CivilDate default_date,
                          const Clock& clock, const LocalZone& zone);

// The same row as a totals reading; none when total, recycler and stacker are all zero or absent.
std::optional<SnapshotPayload> parse_snapshot_row(std::span<const std::string> headers,
                                                  std::span<const std::string> fields,
                                                  const std::filesystem::path& path, std::size_t line_number,
                                                  std::string_view raw, CivilDate default_date,
                                                  const Clock& clock, const LocalZone& zone);
std::optional<SnapshotPayload> parse_snapshot_row(const RowColumns& columns,
                                                  std::span<const std::string_view> fields,
                                                  std::string_view file_name, std::size_t line_number,
                                                  std::string_view raw, CivilDate default_date,
                                                  const Clock& clock, const LocalZone& zone);

// Source tags for parse_text_line.
inline constexpr std::string_view kSourceLogs = "logs";
inline constexpr std::string_view kSourceConnector = "connector";

// One free text line (text log or Connector movements reply) as an event.
std::optional<EventPayload> parse_text_line(std::string_view line, char32_t delimiter, CivilDate default_date,
                                            std::string_view source, const Clock& clock,
                                            const LocalZone& zone);
// The same, written into `out` (a default-constructed record); false when the line gives no event.
bool parse_text_line_into(EventPayload& out, std::string_view line, char32_t delimiter,
                          CivilDate default_date, std::string_view source, const Clock& clock,
                          const LocalZone& zone);

}  // namespace mirvek::parse
