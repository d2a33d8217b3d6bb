#pragma once
// Which column of a log file's header holds what: the alias tables of each column, and the
// columns found once for all the rows under a header. Pure functions and constant tables: safe
// from any thread; a RowColumns is a plain value its holder owns.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirvek::parse {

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

}  // namespace mirvek::parse
