#pragma once
// Processes a benchmark starts and watches: the server binary it measures, or
// itself re-run in a serving mode, each of which reports on its first line of
// standard output where it listens. Loopback only; every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace zantvelk::bench {

// A loopback TCP port the system gave out and nothing holds right now.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A field of /proc/PID/status in kB ("VmRSS:", "VmHWM:"), or -1.
inline long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t len = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, len, field) == 0) return std::atol(line.c_str() + len + 1);
  }
  return -1;
}

// The server binary started with --listen 127.0.0.1:0, and the port its
// banner names (0 when it did not start).
struct ListeningServer {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// alarm_seconds > 0 bounds the server's life even if the benchmark dies.
inline ListeningServer start_listening_server(const char* server, unsigned alarm_seconds = 0) {
  ListeningServer s;
  int out[2];
  if (pipe(out) != 0) return s;
  s.pid = fork();
  if (s.pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    if (alarm_seconds > 0) alarm(alarm_seconds);
    execl(server, server, "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char buf[512];
  const auto n = read(out[0], buf, sizeof buf - 1);
  if (n <= 0) return s;
  buf[n] = 0;
  const char* at = std::strstr(buf, "127.0.0.1:");
  if (at) s.port = static_cast<std::uint16_t>(std::atoi(at + 10));
  return s;
}

// Starts args[0] with args, its standard output on a pipe, and reads its first
// line (waiting at most wait_ms for each piece of it). Returns false when it
// could not start; `first_line` holds what it wrote, without parsing.
inline bool spawn_reporting_child(std::vector<std::string> args, int wait_ms, pid_t& pid, std::string& first_line) {
  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return false;
  }
  char line[64] = {};
  std::size_t used = 0;
  pollfd p{out[0], POLLIN, 0};
  while (used < sizeof line - 1 && std::strchr(line, '\n') == nullptr && poll(&p, 1, wait_ms) == 1) {
    const ssize_t n = read(out[0], line + used, sizeof line - 1 - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  close(out[0]);
  first_line = line;
  return true;
}

// Ends a child this benchmark started (if it still runs) and reaps it.
inline void stop_child(pid_t& pid, int signal_number) {
  if (pid <= 0) return;
  kill(pid, signal_number);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace zantvelk::bench
