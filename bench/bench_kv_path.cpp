// The registry bucket's write path alone, without the nodes: compare-and-set
// writes through NatsLink, as claims make them, against one nats-server with
// JetStream on loopback.
//   - creates of new keys (a new Velk ID), updates of existing ones (a Velk
//     back), with LINKS links (one per node) and IN_FLIGHT writes at once each;
//   - file storage (as the registry) and memory storage.
// It tells whether the bucket or the node sets the pace of registrations.
//
//   bench_kv_path [WRITES=20000] [IN_FLIGHT=128]
//
// Starts nats-server itself (a temporary store) and stops exactly it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/bench_process.hpp"
#include "server/cluster/nats_link.hpp"

using namespace zantvelk;
using namespace zantvelk::cluster;
using namespace std::chrono_literals;
using zantvelk::bench::free_port;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

pid_t g_nats = -1;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_kv_path: %s\n", why.c_str());
  bench::stop_child(g_nats, SIGKILL);
  std::exit(1);
}


bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Figure {
  double per_s = 0;
  std::size_t failed = 0;
};

// `writes` writes split over `buckets` (one link each), `in_flight` at once on
// each; `update` rewrites the keys the creates made.
Figure run(std::vector<std::unique_ptr<KvBucket>>& buckets, std::vector<std::unique_ptr<asio::io_context>>& ios,
           std::size_t writes,
           std::size_t in_flight, const std::string& prefix, bool update, std::vector<std::uint64_t>& revisions) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> failed{0};
  const Bytes value(100, 'v');  // an entry's size
  const auto start = Clock::now();
  std::vector<std::future<void>> workers;
  for (std::size_t b = 0; b < buckets.size(); ++b) {
    for (std::size_t k = 0; k < in_flight; ++k) {
      auto task = [&, b]() -> asio::awaitable<void> {
        for (;;) {
          const std::size_t i = next.fetch_add(1);
          if (i >= writes) co_return;
          const std::string key = prefix + std::to_string(i);
          KvBucket& kv = *buckets[(i + b) % buckets.size()];
          auto written = update ? co_await kv.update(key, value, revisions[i]) : co_await kv.create(key, value);
          if (written) {
            revisions[i] = *written;
          } else {
            failed.fetch_add(1);
          }
          done.fetch_add(1);
        }
      };
      // Each link's writes on a worker of its own, single-threaded as the node's are.
      workers.push_back(asio::co_spawn(*ios[b % ios.size()], task(), asio::use_future));
    }
  }
  for (auto& w : workers) w.get();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return Figure{static_cast<double>(done.load()) / seconds, failed.load()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t writes = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 20000;
  const std::size_t in_flight = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 128;
  ::signal(SIGPIPE, SIG_IGN);
  const std::string store =
      (std::filesystem::temp_directory_path() / ("zv-bench-kv-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(store);
  const std::uint16_t port = free_port();
  {
    const std::vector<std::string> args{"nats-server", "-js", "-a", "127.0.0.1", "-p", std::to_string(port),
                                        "-sd", store, "-l", store + "/log"};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawnp(&g_nats, "nats-server", nullptr, nullptr, argv.data(), environ) != 0) fail("no nats-server");
  }
  for (int i = 0; i < 200 && !accepts(port); ++i) std::this_thread::sleep_for(50ms);
  if (!accepts(port)) fail("nats-server did not start");

  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*ios.back()));
  }
  for (auto& io : ios) threads.emplace_back([&io = *io] { io.run(); });

  for (const bool memory : {false, true}) {
    for (const std::size_t link_count : {std::size_t{1}, std::size_t{3}}) {
      std::vector<std::unique_ptr<NatsLink>> links;
      std::vector<std::unique_ptr<KvBucket>> buckets;
      const std::string name = std::string("bench_") + (memory ? "mem" : "file") + std::to_string(link_count);
      for (std::size_t l = 0; l < link_count; ++l) {
        NatsLink::Options o;
        o.urls = {"nats://127.0.0.1:" + std::to_string(port)};
        o.events = ios[l]->get_executor();
        o.on_state = [](bool) {};
        auto link = NatsLink::open(std::move(o));
        if (!link) fail(link.error());
        for (int i = 0; i < 100 && !(*link)->connected(); ++i) std::this_thread::sleep_for(20ms);
        auto b = (*link)->bucket(name, memory, std::chrono::hours(1));
        if (!b) fail(b.error());
        buckets.push_back(std::move(*b));
        links.push_back(std::move(*link));
      }
      std::vector<std::uint64_t> revisions(writes, 0);
      const auto created = run(buckets, ios, writes, in_flight, "k", false, revisions);
      const auto updated = run(buckets, ios, writes, in_flight, "k", true, revisions);
      std::printf("%s storage, %zu link(s), %zu in flight each: creates %.0f/s (%zu failed), updates %.0f/s (%zu failed)\n",
                  memory ? "memory" : "file", link_count, in_flight, created.per_s, created.failed, updated.per_s,
                  updated.failed);
      buckets.clear();
      links.clear();
    }
  }
  guards.clear();
  for (auto& io : ios) io->stop();
  for (auto& t : threads) t.join();
  bench::stop_child(g_nats, SIGTERM);
  std::error_code ignored;
  std::filesystem::remove_all(store, ignored);
  return 0;
}
