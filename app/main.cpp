/*
 * Hands the command line to server_main and returns its result as exit status.
 */
#include "server/runtime/startup.hpp"

int main(int argc, char** argv) {
  return zantvelk::server_main(argc, argv);
}
