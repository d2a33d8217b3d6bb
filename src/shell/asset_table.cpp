/*
 * Serves embedded, brotli-compressed files to the page. resolve_asset maps a request path to a
 * table entry by trying a few key forms, falling back to the index page. decompress_asset unpacks
 * an entry to exactly its recorded size. hashes_for gathers the CSP hashes for a key.
 * content_type_for and is_html_key judge a key by its lowercased extension.
 */
#include "shell/asset_table.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.h"

namespace mirvek::shell {

// Linear scan; with duplicate keys the first entry wins, and nullptr means no match.
const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
  for (const auto& entry : table.files) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

const AssetEntry* resolve_asset(const AssetTable& table, std::string_view request_path) {
  std::string path(request_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  // An empty path or a bare "/" both become the index page.
  if (path.empty()) path = "index.html";
  const std::string key = "/" + path;
  // For "/about" this tries "/about", "/about.html", then "/about/index.html". With none found it
  // falls back to "/index.html", which is nullptr if that is missing too.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (const auto* entry = find_asset(table, candidate)) return entry;
  }
  return find_asset(table, "/index.html");
}

Result<std::string> decompress_asset(const AssetEntry& entry) {
  // decoded goes in as the buffer size and comes back as the bytes written.
  std::string out(entry.raw_size, '\0');
  std::size_t decoded = out.size();
  // A stream longer than recorded does not fit the buffer and fails here.
  const auto rc = BrotliDecoderDecompress(entry.data.size(), entry.data.data(), &decoded,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS)
    return fail(fmt::format("asset {}: damaged brotli stream", entry.key));
  // Catches a stream that decodes to fewer bytes than recorded.
  if (decoded != entry.raw_size) {
    return fail(fmt::format("asset {}: {} bytes instead of {}", entry.key, decoded, entry.raw_size));
  }
  return out;
}

std::vector<CspHash> hashes_for(const AssetTable& table, std::string_view key) {
  // Global hashes come first, then those of every page entry matching the key, in table order.
  std::vector<CspHash> out(table.global_hashes.begin(), table.global_hashes.end());
  for (const auto& page : table.page_hashes) {
    if (page.page == key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

namespace {

std::string lower_extension(std::string_view key) {
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  // A dot before the last slash is not an extension: "/a.b/c" gives "", while "/app.JS" gives
  // "js".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return ascii_lower(key.substr(dot + 1));
}

}  // namespace

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
  }};
  const std::string ext = lower_extension(key);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  // Used for a key with no extension or one not in the table.
  return "application/octet-stream";
}

bool is_html_key(std::string_view key) {
  const std::string ext = lower_extension(key);
  return ext == "html" || ext == "htm";
}

}  // namespace mirvek::shell
