# Run at every build (cmake -P): writes OUT, a source that holds the project's
# version and the commit the tree was built from, and rewrites it only when that
# changes, so an unchanged tree rebuilds nothing.
#   -DSOURCE_DIR=... -DOUT=... -DVERSION=...
set(revision "unknown")
# A checkout has .git (a directory, or a file in a worktree); a tarball has none
# and builds with the version alone.
if(EXISTS "${SOURCE_DIR}/.git")
  find_program(GIT_EXECUTABLE git)
  if(GIT_EXECUTABLE)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12
                    OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND described MATCHES "^[0-9A-Za-z._+-]+$")
      set(revision "${described}")
    endif()
  endif()
endif()
set(text "// Written by cmake/write_build_info.cmake at build time.
#include \"server/ops/build_info.hpp\"

namespace zantvelk::build {
std::string_view version() { return \"${VERSION}\"; }
std::string_view revision() { return \"${revision}\"; }
}  // namespace zantvelk::build
")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
