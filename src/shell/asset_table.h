#pragma once
// The web UI compiled into the executable: brotli streams under their "/path" keys, plus the
// script hashes the page's content-security policy is extended by.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace mirvek::shell {

enum class HashKind { Script, Style };

struct CspHash {
  HashKind kind;
  std::string_view text;  // "'sha256-<base64>'"
};

struct AssetEntry {
  std::string_view key;                 // "/index.html"
  std::span<const unsigned char> data;  // one brotli stream
  std::size_t raw_size;                 // bytes once decompressed
};

struct PageHashes {
  std::string_view page;  // key of an HTML page
  std::span<const CspHash> hashes;
};

struct AssetTable {
  std::span<const AssetEntry> files;
  std::span<const CspHash> global_hashes;
  std::span<const PageHashes> page_hashes;
};

// The table generated from the UI build at compile time.
const AssetTable& embedded_assets();

// Exact-key lookup; nullptr when absent.
const AssetEntry* find_asset(const AssetTable& table, std::string_view key);

// The entry that answers a request path: the path without its leading "/" ("" means
// "index.html"), then with ".html" appended, then with "/index.html" appended, and finally
// "/index.html" itself. nullptr only when the table has no "/index.html".
const AssetEntry* resolve_asset(const AssetTable& table, std::string_view request_path);

// The stored stream decompressed; an error when it is damaged or its length disagrees.
Result<std::string> decompress_asset(const AssetEntry& entry);

// The hashes for a key: the global ones, then the page's own list when the key is a page.
std::vector<CspHash> hashes_for(const AssetTable& table, std::string_view key);

// Content type chosen by the extension of the resolved key.
std::string_view content_type_for(std::string_view key);

bool is_html_key(std::string_view key);

}  // namespace mirvek::shell
