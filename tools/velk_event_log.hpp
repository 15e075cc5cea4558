#pragma once
// The lines `online` prints: one per event on stdout, flushed at once so that a
// supervisor or a pipe sees each event as it happens. Fatal errors go to stderr.

#include <cstdio>
#include <string>
#include <string_view>

namespace zantvelk::velk {

inline void print_event(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

inline void print_error(std::string_view line) {
  std::string out = "zantvelk-velk: ";
  out.append(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zantvelk::velk
