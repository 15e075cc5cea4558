/*
 * Starts a child program with its output on two pipes and gathers what it writes in memory, all on
 * the caller's thread. Bytes move only inside pump, which the waits, kill and the output getters
 * call, so a child that fills a pipe stalls until one of them runs. A descriptor member of -1
 * means that stream is finished. Once reap has stored exit_code_, the pid is neither signalled nor
 * waited for again.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace zantvelk::test {
namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::vector<std::string> clean_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ZANTVELK_", 9) != 0) env.emplace_back(*e);
  }
  return env;
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps both ends out of children started meanwhile; a write end held there would
  // delay end of file here.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    start_error_ = std::strerror(errno);
    return;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    start_error_ = std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return;
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads standard input gets end of file at once. The dup2 copies on 1 and 2 lose
  // close-on-exec, so they survive the exec while the original pipe ends close.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  const bool search_path = program.find('/') == std::string::npos;
  pid_t pid = -1;
  int rc = search_path ? ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data())
                       : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent must give up its write ends, spawned or not: while it held them, the reads could
  // not reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (rc != 0) {
    start_error_ = program + ": " + std::strerror(rc);
    close_fd(out_fd_);
    close_fd(err_fd_);
    return;
  }
  // Set only after a successful spawn, as started() and kill() judge by it. Non-blocking reads let
  // pump drain a pipe without hanging.
  pid_ = pid;
  ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, ::fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
}

Process::~Process() {
  kill();
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void Process::pump(std::chrono::milliseconds wait) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return;
  if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait.count())) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
    std::string& sink = fds[i].fd == out_fd_ ? out_ : err_;
    char buffer[4096];
    // Bounded: a pipe holds at most a few hundred kilobytes at a time.
    for (int round = 0; round < 64; ++round) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        sink.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      // End of file or a real error ends the stream; EAGAIN and EINTR leave it open for the next
      // pump.
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) close_fd(fd);
      break;
    }
  }
}

bool Process::reap(bool block) {
  if (exit_code_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r != pid_) return false;
  // A child ended by SIGKILL (9) gives 128 + 9 = 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<std::string> Process::wait_for_stdout_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto newline = out_.find('\n', out_lines_taken_);
    if (newline != std::string::npos) {
      // With "ab\ncd\n" captured, the first call finds the feed at 2, returns "ab" and moves the
      // offset to 3; the second returns "cd" and moves it to 6.
      std::string line = out_.substr(out_lines_taken_, newline - out_lines_taken_);
      out_lines_taken_ = newline + 1;
      return line;
    }
    auto now = Clock::now();
    if (now >= deadline || out_fd_ < 0) return std::nullopt;
    // The cast rounds down, so the extra millisecond keeps a remainder of 0.4 ms from becoming a
    // busy loop of zero waits.
    pump(std::min<std::chrono::milliseconds>(
        20ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms));
  }
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Both streams are drained to their end before the child is reaped, so a result returned here
    // comes with complete output. If a descendant keeps a pipe open, the loop runs to the deadline
    // and the last reap below still reports a child that has exited.
    if (out_fd_ >= 0 || err_fd_ >= 0) {
      pump(20ms);
    } else {
      if (reap(false)) return exit_code_;
      std::this_thread::sleep_for(5ms);
    }
  }
  pump(0ms);
  if (reap(false)) return exit_code_;
  return std::nullopt;
}

void Process::kill() {
  if (pid_ <= 0 || exit_code_) return;
  // Only this child, by its own id; the pid cannot have been reused while it
  // is unreaped.
  ::kill(pid_, SIGKILL);
  reap(true);
  pump(0ms);
}

const std::string& Process::out() {
  pump(0ms);
  return out_;
}

const std::string& Process::err() {
  pump(0ms);
  return err_;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, std::chrono::milliseconds timeout) {
  Process process(program, args, env);
  ProcessResult result;
  if (!process.started()) {
    result.err = process.start_error();
    return result;
  }
  result.exit_code = process.wait_exit(timeout);
  // The status of the kill is not copied, so an empty exit_code keeps meaning a time-out.
  if (!result.exit_code) process.kill();
  result.out = process.out();
  result.err = process.err();
  return result;
}

}  // namespace zantvelk::test
