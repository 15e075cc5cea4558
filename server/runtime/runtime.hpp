#pragma once
// The threads of a server and every task they run, and the orderly way they
// end. Start-up and the in-process test server build the same Runtime and
// stop it the same way:
//
//   1. end_services: the listeners' accept loops, the UDP service and the
//      server's own timers are cancelled and awaited, so the TCP port and the
//      UDP port are free (a graceful stop does this at once);
//   2. drain_connections (a graceful stop only): the connections end by
//      themselves, until a deadline;
//   3. end_connections: what is left is cancelled and awaited;
//   4. end: the threads are joined; what other threads may still post into
//      the contexts lets go (a cluster node's link); then every context's
//      services are shut down, and only then is anything destroyed.
//
// Every frame has ended on its own thread before step 4, while every other
// thread still runs: a frame on one worker may hold objects of another (a
// target's queue sender, a handed-over socket), which are then given back
// where they belong.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <boost/system/error_code.hpp>

#include "server/runtime/worker_pool.hpp"

namespace zantvelk {

// Why a serving server ends.
struct StopRequest {
  enum class Kind { signal, server_error } kind = Kind::signal;
  int signal = 0;                    // Kind::signal: SIGTERM or SIGINT
  boost::system::error_code error;  // Kind::server_error: the listener's error
};

// The first request wins; later ones (every worker's accept failing at once
// on a broken listener, a second signal) change nothing.
class StopLatch {
 public:
  void request(const StopRequest& request);  // any thread
  StopRequest wait();                        // blocks until a request came
  std::optional<StopRequest> requested();

 private:
  std::mutex mutex_;
  std::condition_variable came_;
  std::optional<StopRequest> request_;
};

class Runtime {
 public:
  // `workers` connection workers (at least one), the UDP thread, the control
  // thread (start-up, signals) and a thread for blocking calls (host-name
  // resolution, loading an identity), all started.
  explicit Runtime(std::size_t workers);
  ~Runtime();  // end()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  WorkerPool& pool() { return pool_; }
  // The UDP service and, without UDP, the expiry of the UDP grants: a datagram
  // flood never slows accepting, nor the other way round.
  Worker& udp() { return udp_; }
  // Start-up and the signal watch: an accept never waits behind a worker busy
  // checking a signature.
  Worker& control() { return control_; }
  asio::thread_pool& blocking() { return blocking_; }
  StopLatch& stop_latch() { return stop_; }

  // Returns once every thread has run what was posted to it before the call,
  // and what that posted in turn: a task spawned or woken before the call has
  // then run to its next wait (and read the runtime clock for it).
  void settle();

  // The steps of a stop, in order (see above). Each waits on the threads that
  // run the tasks; call them from none of those.
  void end_services();
  // True when every connection ended by `deadline`.
  bool drain_connections(std::chrono::steady_clock::time_point deadline);
  void end_connections();
  // The rest: the steps above not taken yet, the control thread's tasks, the
  // threads, `let_go`, the contexts. Idempotent.
  void end(const std::function<void()>& let_go = {});

 private:
  std::vector<Worker*> all_workers();

  WorkerPool pool_;
  Worker udp_;
  Worker control_;
  asio::thread_pool blocking_{1};
  StopLatch stop_;
  bool ended_ = false;
};

}  // namespace zantvelk
