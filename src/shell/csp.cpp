/*
 * Prepares the page's policy and places it in each HTML answer. policy_with_hashes adds the script
 * and style hashes to the directives that need them. inject_policy_meta then writes the result as
 * an escaped meta attribute in the page's head, creating a head when the page has none.
 */
#include "shell/csp.h"

#include <fmt/format.h>

#include <optional>

#include "common/text.h"

namespace mirvek::shell {

std::string policy_with_hashes(std::string_view policy, std::span<const CspHash> hashes) {
  std::string out;
  std::size_t start = 0;
  // Walks directives split on "; ". For "a; b" it reads "a" (start becomes 3), then "b" (start 6
  // is past the size 4, so the loop ends).
  while (start <= policy.size()) {
    auto end = policy.find("; ", start);
    if (end == std::string_view::npos) end = policy.size();
    std::string directive(policy.substr(start, end - start));
    // For example, "script-src 'self'" with one Script hash becomes "script-src 'self'
    // 'sha256-…'"; directives with any other name pass through unchanged.
    const std::string name = directive.substr(0, directive.find(' '));  // a copy: directive grows below
    for (const auto& h : hashes) {
      if ((name == "script-src" && h.kind == HashKind::Script) ||
          (name == "style-src" && h.kind == HashKind::Style)) {
        directive += ' ';
        directive += h.text;
      }
    }
    if (!out.empty()) out += "; ";
    out += directive;
    start = end + 2;
  }
  return out;
}

namespace {

// Only these four characters are replaced, which is enough for a value inside double quotes.
std::string escape_attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Only the text is lowercased, so `word` must already be lowercase, like "head" or "!doctype".
bool iequals_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(text[pos + i]) != word[i]) return false;
  }
  return true;
}

// Position just after the start tag named `tag` ("<head ...>"), skipping comments; a tag whose
// name merely begins with `tag` (<header>) does not count.
std::optional<std::size_t> after_start_tag(std::string_view html, std::string_view tag) {
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    if (html.compare(pos, 4, "<!--") == 0) {
      const auto close = html.find("-->", pos + 4);
      // An unclosed comment hides the rest of the page, so no tag is found after it.
      if (close == std::string_view::npos) return std::nullopt;
      pos = close + 3;
      continue;
    }
    const auto name_end = pos + 1 + tag.size();
    // Requiring '>', '/' or a space right after the name is what rejects "<header>" when looking
    // for "head".
    if (iequals_at(html, pos + 1, tag) && name_end < html.size() &&
        (html[name_end] == '>' || html[name_end] == '/' ||
         std::isspace(static_cast<unsigned char>(html[name_end])))) {
      const auto close = html.find('>', name_end);
      if (close == std::string_view::npos) return std::nullopt;
      return close + 1;
    }
    ++pos;
  }
  return std::nullopt;
}

}  // namespace

std::string inject_policy_meta(std::string_view html, std::string_view policy) {
  const std::string meta =
      fmt::format(R"(<meta http-equiv="Content-Security-Policy" content="{}">)", escape_attribute(policy));
  std::string out(html);
  // An existing head is preferred, then the html tag, then the doctype, so the meta tag always
  // lands inside a head.
  if (const auto at = after_start_tag(html, "head")) {
    out.insert(*at, meta);
  } else if (const auto at_html = after_start_tag(html, "html")) {
    out.insert(*at_html, "<head>" + meta + "</head>");
  } else if (const auto at_doctype = after_start_tag(html, "!doctype")) {
    out.insert(*at_doctype, "<head>" + meta + "</head>");
  } else {
    out.insert(0, "<head>" + meta + "</head>");
  }
  return out;
}

}  // namespace mirvek::shell
