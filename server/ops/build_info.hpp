#pragma once
// What this binary is: the project's version, and the commit it was built from.

#include <string_view>

namespace zantvelk::build {

// The project's version, e.g. "0.1.0".
std::string_view version();
// `git describe --always --dirty` of the checkout it was built from (a commit,
// with "-dirty" when the tree had changes), or "unknown" (built from a tarball).
std::string_view revision();

}  // namespace zantvelk::build
