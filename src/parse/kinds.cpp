/*
 * Decides a text's movement kind by lower-casing it whole, then searching each rule's words in
 * table order; the first rule with a hit wins.
 */
#include "parse/kinds.h"

#include <string>

#include "common/text.h"

namespace mirvek::parse::detail {

std::string_view classify_kind_reference(std::string_view text) {
  const std::string lower = to_lower(text);
  for (const KindRule& rule : kKindRules) {
    for (std::string_view w : rule.words) {
      if (!w.empty() && lower.find(w) != std::string::npos) return rule.kind;
    }
  }
  return kKindOther;
}

}  // namespace mirvek::parse::detail
