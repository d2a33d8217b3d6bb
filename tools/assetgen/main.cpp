// mirvek-assetgen <UI build folder> <output .cpp>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "assetgen.h"
#include "common/atomic_write.h"

// Exits with 2 on wrong usage and with 1 on any scan, generation or write failure, printing the
// reason to stderr.
int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: mirvek-assetgen <UI build folder> <output .cpp>\n");
    return 2;
  }
  const std::filesystem::path out = argv[2];
  auto files = mirvek::assetgen::scan_dist(argv[1]);
  if (!files) {
    fmt::print(stderr, "mirvek-assetgen: {}\n", files.error());
    return 1;
  }
  auto source = mirvek::assetgen::generate_table_source(*files);
  if (!source) {
    fmt::print(stderr, "mirvek-assetgen: {}\n", source.error());
    return 1;
  }
  // write_file_atomic gets the sibling "<out>.tmp" as its scratch path, and the table is written
  // with mode 0644.
  std::filesystem::path tmp = out;
  tmp += ".tmp";
  if (auto written = mirvek::write_file_atomic(out, tmp, *source, 0644, "asset table "); !written) {
    fmt::print(stderr, "mirvek-assetgen: {}\n", written.error());
    return 1;
  }
  return 0;
}
