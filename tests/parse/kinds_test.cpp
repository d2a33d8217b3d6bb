#include "parse/kinds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirvek::parse {
namespace {

TEST(ClassifyKind, FirstRuleHitDecidesWhateverTheCase) {
  struct Case {
    std::string_view text;
    std::string_view kind;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"DEPOSIT", kKindDeposit},
           {"stacker", kKindStacker},
           {"Cambio monete", kKindDispenseChange},
           {"Versamento contanti", kKindDeposit},
           {"Resto erogato", kKindDispenseChange},  // change before cash
           {"Prelievo verso stacker", kKindStacker},
           {"RETIRADA", kKindDispenseCash},
           {"Withdrawal", kKindDispenseCash},
           {"Ingreso de efectivo", kKindDeposit},
           {"RICARICA ÀÈ", kKindDeposit},
           {"Ajuste manual", kKindAdjust},
           {"Correzione cassa", kKindAdjust},
           {"Totale cassa", kKindOther},
           {"", kKindOther},
           // Non-ASCII letters are compared lower-cased like the rest: the Kelvin sign becomes
           // "k", and the dotted capital I becomes "i" plus a combining dot, which breaks the word.
           {"STAC\xE2\x84\xAA"
            "ER",
            kKindStacker},
           {"\xC4\xB0NGRESO", kKindOther},
           {"D\xC3\xA9p\xC3\xB4t DEPOSITO \xC3\xA8", kKindDeposit},
           {"Prelievo\xFFresto", kKindDispenseChange},
       }) {
    EXPECT_EQ(classify_kind(c.text), c.kind) << c.text;
  }
}

}  // namespace
}  // namespace mirvek::parse
