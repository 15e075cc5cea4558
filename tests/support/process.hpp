#pragma once
// A child process for tests: started with exact arguments and environment, its
// standard output and error captured, every wait bounded, and only this one
// process ever signalled.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zantvelk::test {

using namespace std::chrono_literals;

// The test's own environment without any ZANTVELK_ variable ("NAME=value" entries),
// so the sanitizer settings pass through but no server setting leaks in.
std::vector<std::string> clean_environment();

class Process {
 public:
  // `program` is a path, or a name looked up in PATH when it has no '/'.
  // `args` excludes the program itself, which becomes argv[0].
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env);
  ~Process();  // kills and reaps the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& start_error() const { return start_error_; }
  pid_t pid() const { return pid_; }

  // The next complete line of standard output (without its line feed) not yet
  // returned, or nothing if none arrives within `timeout`.
  std::optional<std::string> wait_for_stdout_line(std::chrono::milliseconds timeout);

  // Waits for the process to end and both streams to close. The exit status, or
  // 128 + the signal number when a signal ended it; nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  // SIGKILL to this process (if it has not been reaped yet) and reaps it.
  void kill();

  // Everything captured so far.
  const std::string& out();
  const std::string& err();

 private:
  // Reads what is available from both pipes, waiting at most `wait`.
  void pump(std::chrono::milliseconds wait);
  bool reap(bool block);

  pid_t pid_ = -1;
  std::string start_error_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t out_lines_taken_ = 0;  // offset past the last line handed out
  std::optional<int> exit_code_;
};

struct ProcessResult {
  std::optional<int> exit_code;  // nothing when it had to be killed after `timeout`
  std::string out;
  std::string err;
};

// Starts, waits up to `timeout` for the end (killing it after that), and collects.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env,
                          std::chrono::milliseconds timeout = 10s);

}  // namespace zantvelk::test
