/*
 * Creates a uniquely named temporary directory and removes it with its contents on destruction;
 * the path stays empty if creation fails.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <system_error>

namespace zantvelk::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zantvelk-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);  // best effort
}

}  // namespace zantvelk::test
