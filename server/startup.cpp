/*
 * Supplies a server entry point that ignores its arguments and returns 0.
 */
#include "server/startup.hpp"

namespace zantvelk {

int server_main(int, char**) { return 0; }

}  // namespace zantvelk
