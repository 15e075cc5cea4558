#pragma once
// The error value of every client operation: the exit code it leads to and the
// one line that explains it.

#include <string>

#include "proto/packet.hpp"
#include "tools/velk_exit_codes.hpp"

namespace zantvelk::velk {

struct Failure {
  ExitCode code = ExitCode::Failure;
  std::string text;
};

}  // namespace zantvelk::velk
