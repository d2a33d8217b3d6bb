#include "assetgen.h"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace mirvek::assetgen {

namespace fs = std::filesystem;

namespace {

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("read {}: cannot open", path.string()));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return fail(fmt::format("read {}: read error", path.string()));
  return buf.str();
}

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A C++ string literal for a key (keys are plain ASCII paths, but escape anything else).
std::string cpp_literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

Result<std::vector<DistFile>> scan_dist(const fs::path& dist) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) return fail(fmt::format("UI build folder {} not found", dist.string()));
  std::vector<DistFile> files;
  fs::recursive_directory_iterator it(dist, ec), end;
  if (ec) return fail(fmt::format("read {}: {}", dist.string(), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(fmt::format("read {}: {}", dist.string(), ec.message()));
    if (!it->is_regular_file(ec)) continue;
    auto bytes = read_file(it->path());
    if (!bytes) return fail(bytes.error());
    files.push_back({"/" + fs::relative(it->path(), dist).generic_string(), std::move(*bytes)});
  }
  std::ranges::sort(files, {}, &DistFile::key);
  if (std::ranges::find(files, std::string("/index.html"), &DistFile::key) == files.end()) {
    return fail(fmt::format("UI build folder {} holds no index.html", dist.string()));
  }
  return files;
}

Result<std::string> brotli_compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::vector<std::string> global_script_hashes(const std::vector<DistFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (f.key == "/theme-init.js") out.push_back(script_hash(f.bytes));
  }
  for (const auto& f : files) {
    if (f.key != "/theme-init.js" && (ends_with(f.key, ".js") || ends_with(f.key, ".mjs"))) {
      out.push_back(script_hash(f.bytes));
    }
  }
  return out;
}

Result<std::string> generate_table_source(const std::vector<DistFile>& files) {
  std::string blob_src;
  std::string entries;
  std::size_t offset = 0;
  for (const auto& f : files) {
    auto packed = brotli_compress(f.bytes);
    if (!packed) return fail(fmt::format("{}: {}", f.key, packed.error()));
    for (std::size_t i = 0; i < packed->size(); ++i) {
      blob_src += fmt::format("{},", static_cast<unsigned>(static_cast<unsigned char>((*packed)[i])));
      if ((offset + i) % 32 == 31) blob_src += '\n';
    }
    entries += fmt::format("    {{{}, std::span<const unsigned char>(kBlob + {}, {}), {}}},\n",
                           cpp_literal(f.key), offset, packed->size(), f.bytes.size());
    offset += packed->size();
  }
  const std::vector<std::string> script_hashes = global_script_hashes(files);
  std::string hashes;
  for (const auto& h : script_hashes) {
    hashes += fmt::format("    {{HashKind::Script, {}}},\n", cpp_literal(h));
  }
  std::string pages;
  for (const auto& f : files) {
    if (ends_with(f.key, ".html")) pages += fmt::format("    {{{}, {{}}}},\n", cpp_literal(f.key));
  }
  return fmt::format(
      "// Generated from the UI build output; do not edit.\n"
      "#include \"shell/asset_table.h\"\n\n"
      "namespace mirvek::shell {{\nnamespace {{\n\n"
      "alignas(16) const unsigned char kBlob[] = {{\n{}0}};\n\n"
      "const AssetEntry kFiles[] = {{\n{}}};\n\n"
      "const CspHash kGlobalHashes[] = {{\n{}    {{HashKind::Script, {{}}}}}};\n\n"
      "const PageHashes kPages[] = {{\n{}}};\n\n"
      "}}  // namespace\n\n"
      "const AssetTable& embedded_assets() {{\n"
      "  static const AssetTable table{{std::span(kFiles), std::span(kGlobalHashes, {}), "
      "std::span(kPages)}};\n"
      "  return table;\n}}\n\n"
      "}}  // namespace mirvek::shell\n",
      blob_src, entries, hashes, pages, script_hashes.size());
}

}  // namespace mirvek::assetgen
