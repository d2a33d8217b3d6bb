#pragma once
// Build-time generator of the embedded asset table: reads the UI build output and writes a C++
// source holding every file as a brotli stream, plus the script hashes for the page's policy.
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace mirvek::assetgen {

struct DistFile {
  std::string key;    // "/assets/index.js"
  std::string bytes;  // as on disk
};

// Every regular file below `dist`, keyed by its path with forward slashes and a leading "/",
// in key order. Fails when the folder cannot be read or holds no "/index.html".
Result<std::vector<DistFile>> scan_dist(const std::filesystem::path& dist);

Result<std::string> brotli_compress(const std::string& bytes);

// "'sha256-<standard base64 with padding>'" of the bytes.
std::string script_hash(const std::string& bytes);

// "/theme-init.js" first, then every other script file in key order.
std::vector<std::string> global_script_hashes(const std::vector<DistFile>& files);

// The C++ source defining shell::embedded_assets().
Result<std::string> generate_table_source(const std::vector<DistFile>& files);

}  // namespace mirvek::assetgen
