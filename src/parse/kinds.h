#pragma once
// Movement kinds, named by the words of a free text.
#include <array>
#include <cstddef>
#include <string_view>

namespace mirvek::parse {

// Movement kinds.
inline constexpr std::string_view kKindStacker = "STACKER";
inline constexpr std::string_view kKindDispenseChange = "DISPENSE_CHANGE";
inline constexpr std::string_view kKindDispenseCash = "DISPENSE_CASH";
inline constexpr std::string_view kKindDeposit = "DEPOSIT";
inline constexpr std::string_view kKindAdjust = "ADJUST";
inline constexpr std::string_view kKindOther = "OTHER";

// The kind named by the words of `text` (Italian, Spanish or English); kKindOther when none.
// The result is one of the constants above.
std::string_view classify_kind(std::string_view text);

namespace detail {

struct KindRule {
  std::array<std::string_view, 7> words;
  std::string_view kind;
};

// Order matters: "Resto erogato" is change, not cash; "Prelievo verso stacker" is the stacker.
constexpr std::array<KindRule, 5> kKindRules{{
    {{"stacker"}, kKindStacker},
    {{"resto", "cambio", "change", "vuelto"}, kKindDispenseChange},
    {{"prelievo", "dispens", "dispense", "erogat", "salida", "retirada", "withdraw"}, kKindDispenseCash},
    {{"versament", "deposit", "deposito", "entrada", "ingreso", "ricarica"}, kKindDeposit},
    {{"rettific", "adjust", "ajuste", "correzione"}, kKindAdjust},
}};

constexpr bool is_kind_word(std::string_view w) {
  if (w.size() < 4) return false;
  for (char c : w)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// The word index takes at most 64 words of four lower-case ASCII letters or more.
constexpr bool kind_rules_fit_index() {
  std::size_t words = 0;
  for (std::size_t r = 0; r < kKindRules.size(); ++r) {
    if (kKindRules[r].words[0].empty()) return false;
    for (std::size_t k = 0; k < kKindRules[r].words.size(); ++k) {
      // By reference: GCC 12 refuses copying these views in a constant expression.
      const std::string_view& w = kKindRules[r].words[k];
      if (w.empty()) continue;
      if (!is_kind_word(w)) return false;
      ++words;
    }
  }
  return words <= 64;
}
static_assert(kind_rules_fit_index());

// classify_kind by the plain route: the text lower-cased whole, then each rule's words looked
// for in turn. classify_kind gives the same answer through its word index.
std::string_view classify_kind_reference(std::string_view text);

}  // namespace detail

}  // namespace mirvek::parse
