// zantvelk-velk: the companion client. See help_text() for the commands.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "tools/velk_connection.hpp"
#include "tools/velk_discovery.hpp"
#include "tools/velk_event_log.hpp"
#include "tools/velk_exchange.hpp"
#include "tools/velk_identity.hpp"
#include "tools/velk_key_file.hpp"
#include "tools/velk_options.hpp"
#include "tools/velk_pipe.hpp"
#include "tools/velk_presence.hpp"
#include "tools/velk_requests.hpp"

namespace zantvelk::velk {
namespace {

// Prints the text and hands back the number, so a command can end with `return fail(...)` or
// `co_return fail(...)`.
int fail(const Failure& f) {
  print_error(f.text);
  return to_int(f.code);
}

// Shared by `id` and `online`. The permission warning does not stop the command: the key is still
// returned and the exit code is unaffected.
Result<VelkIdentity, Failure> load_key(const std::string& path) {
  auto id = VelkIdentity::load(path);
  if (!id) return Failure{ExitCode::KeyFile, "cannot load key " + path + ": " + id.error()};
  // Only a real key is worth the warning; a file that is none fails above.
  if (auto warning = key_file_permission_warning(path)) print_error(*warning);
  return std::move(*id);
}

// Saves the key before printing its ID, so an ID on stdout belongs to a key that reached its file.
// `out_file` is dereferenced unchecked because the parser refuses keygen without it.
int run_keygen(const VelkOptions& o) {
  auto id = VelkIdentity::generate();
  if (!id) return fail({ExitCode::KeyFile, "cannot generate a key: " + id.error()});
  if (auto saved = id->save_new(*o.out_file); !saved) {
    return fail({ExitCode::KeyFile, "cannot create key file " + *o.out_file + ": " + saved.error()});
  }
  print_event(std::to_string(id->velk_id()));
  return 0;
}

int run_id(const VelkOptions& o) {
  auto id = load_key(*o.key_file);
  if (!id) return fail(id.error());
  print_event(std::to_string(id->velk_id()));
  return 0;
}

asio::awaitable<int> run_connect(const VelkOptions& o, const ServerDialer& dialer) {
  auto stream = co_await dialer.dial();
  if (!stream) co_return fail(stream.error());
  if (o.verbose) print_error("connected to server " + dialer.server().text());
  FrameReader reader;
  auto relay = co_await open_relay(*stream, reader, o.ids[0], o.relay_key, o.timeout);
  if (!relay) co_return fail(relay.error());
  if (o.verbose) {
    print_error("relay ready token=" + token_tag(relay->token) + " peer candidates a=" +
                printable(relay->peer_candidate_a) + " b=" + printable(relay->peer_candidate_b));
  }
  auto ex = co_await asio::this_coro::executor;
  LocalFd in(ex, STDIN_FILENO);
  LocalFd out(ex, STDOUT_FILENO);
  const auto started = std::chrono::steady_clock::now();
  const PipeOutcome end = co_await run_pipe(in, *stream, *stream, out);
  if (end.error) co_return fail({ExitCode::Failure, "relay ended: " + end.error.message()});
  if (o.verbose) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3fs", static_cast<double>(ms) / 1000.0);
    print_error("relay closed sent=" + std::to_string(end.a_to_b) + " received=" + std::to_string(end.b_to_a) +
                " duration=" + duration);
  }
  co_return 0;
}

asio::awaitable<int> run_query(const VelkOptions& o, const ServerDialer& dialer) {
  auto stream = co_await dialer.dial();
  if (!stream) co_return fail(stream.error());
  FrameReader reader;
  auto online = co_await query_presence(*stream, reader, o.ids, o.relay_key, o.timeout);
  if (!online) co_return fail(online.error());
  // Cleared by the first ID missing from the answer. Lines follow the order typed; with 3 IDs of
  // which 2 are online, all 3 lines are printed and the code is NotAllOnline.
  bool all = true;
  for (VelkId id : o.ids) {
    bool is_online = std::find(online->begin(), online->end(), id) != online->end();
    all = all && is_online;
    print_event(std::to_string(id) + (is_online ? " online" : " offline"));
  }
  co_return to_int(all ? ExitCode::Ok : ExitCode::NotAllOnline);
}

asio::awaitable<int> run_wake(const VelkOptions& o, const ServerDialer& dialer) {
  auto stream = co_await dialer.dial();
  if (!stream) co_return fail(stream.error());
  FrameReader reader;
  auto result = co_await request_wake(*stream, reader, o.ids[0], o.wake_text, o.relay_key, o.timeout);
  if (!result) co_return fail(result.error());
  // The answer can itself be a refusal, so getting one is not yet success: a code other than Ok
  // sends its text to `print_error` and becomes the exit code.
  ExitCode code = exit_code_for_wake(*result);
  if (code != ExitCode::Ok) co_return fail({code, printable(result->text)});
  print_event(printable(result->text));
  co_return 0;
}

asio::awaitable<int> run_discover(const VelkOptions& o) {
  // The last argument is at most one second: the default 10 s becomes 1000 ms, while `--timeout
  // 0.2` stays 200 ms.
  auto text = co_await discover_public_address(o.server, 3, std::min(o.timeout, std::chrono::milliseconds(1000)));
  if (!text) co_return fail(text.error());
  print_event(printable(*text));
  co_return 0;
}

asio::awaitable<int> run_network_command(const VelkOptions& o) {
  if (o.command == Command::Discover) co_return co_await run_discover(o);
  // Both optionals live in this coroutine's frame, because `run_online` takes the identity by
  // reference and the lock must last as long as it runs.
  std::optional<VelkIdentity> identity;
  std::optional<KeyFileLock> lock;  // held until `online` ends
  if (o.command == Command::Online) {
    // Locked before the key is read, so a second `online` stops here with KeyInUse and does not
    // reach the server.
    auto locked = KeyFileLock::take(*o.key_file);
    if (!locked) {
      const bool held = locked.error().error == KeyFileLock::Error::Held;
      co_return fail({held ? ExitCode::KeyInUse : ExitCode::KeyFile, locked.error().text});
    }
    // `emplace` because the lock's move assignment is deleted.
    lock.emplace(std::move(*locked));
    auto id = load_key(*o.key_file);
    if (!id) co_return fail(id.error());
    identity = std::move(*id);
  }
  auto dialer = ServerDialer::create(o.server, o.tls, o.timeout);
  if (!dialer) co_return fail(dialer.error());
  switch (o.command) {
    case Command::Online: {
      PresenceSettings settings;
      settings.relay_key = o.relay_key;
      settings.forward = o.forward;
      // Named locals: GCC 12 may destroy temporaries inside a co_await twice.
      const std::shared_ptr<const ServerDialer> shared = *dialer;
      co_return co_await run_online(shared, *identity, settings);
    }
    case Command::Connect: co_return co_await run_connect(o, **dialer);
    case Command::Query: co_return co_await run_query(o, **dialer);
    case Command::Wake: co_return co_await run_wake(o, **dialer);
    default: co_return to_int(ExitCode::Usage);
  }
}

int run(const VelkOptions& o) {
  if (o.command == Command::Keygen) return run_keygen(o);
  if (o.command == Command::Id) return run_id(o);

  int code = to_int(ExitCode::Failure);  // outlives the io_context whose handlers set it
  asio::io_context io(1);
  asio::signal_set stop_signals(io, SIGINT, SIGTERM);
  stop_signals.async_wait([&](error_code ec, int) {
    if (ec) return;
    code = 0;  // asked to stop: an orderly end
    io.stop();
  });
  // The pending signal wait would keep `io.run()` going after the command is done, so this handler
  // has to stop the context itself. An exception that escapes the command arrives here as `e`.
  asio::co_spawn(io, run_network_command(o), [&](std::exception_ptr e, int result) {
    code = e ? to_int(ExitCode::Failure) : result;
    if (e) print_error("internal error");
    io.stop();
  });
  io.run();
  return code;
}

}  // namespace
}  // namespace zantvelk::velk

int main(int argc, char** argv) {
  using namespace zantvelk::velk;
  // A reader that went away must show up as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = parse_command_line(args, std::getenv("ZANTVELK_RELAY_KEY"));
  if (std::holds_alternative<HelpRequested>(parsed)) {
    std::string help = help_text();
    std::fwrite(help.data(), 1, help.size(), stdout);
    return 0;
  }
  if (auto* usage = std::get_if<UsageError>(&parsed)) {
    print_error(usage->text);
    return to_int(ExitCode::Usage);
  }
  return run(std::get<VelkOptions>(parsed));
}
