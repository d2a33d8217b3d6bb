#pragma once
// The benchmark process's own figures, read from /proc: resident memory now and at its peak, a new
// start for that peak, and the bytes written so far.
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace mirvek::bench {

// The number after "<key>:" on its line of a /proc/self file; 0 when the line is absent.
inline std::uint64_t proc_figure(const char* file, std::string_view key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// Resident memory now (VmRSS), in bytes.
inline std::uint64_t resident_bytes() { return proc_figure("/proc/self/status", "VmRSS") * 1024; }

// The peak of resident memory (VmHWM) since the start or the last reset_peak_resident, in bytes.
inline std::uint64_t peak_resident_bytes() { return proc_figure("/proc/self/status", "VmHWM") * 1024; }

// Gives freed memory back and starts the peak again from the current resident memory; false when
// the kernel does not allow it, so the peak then covers the whole run so far.
inline bool reset_peak_resident() {
  ::malloc_trim(0);
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Bytes this process has handed to write calls so far (wchar): exact and counted on any file
// system, where the storage counter (write_bytes) rounds to pages and stays 0 on tmpfs.
inline std::uint64_t written_bytes() { return proc_figure("/proc/self/io", "wchar"); }

}  // namespace mirvek::bench
