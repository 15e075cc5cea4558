#pragma once

namespace zantvelk {

// Builds the settings, binds, prints the banner and serves until accepting fails.
// Returns the process exit code.
int server_main(int argc, char** argv);

}  // namespace zantvelk
