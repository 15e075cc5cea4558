#pragma once
// The sessions a graceful stop ends. Kept only when ZANTVELK_GRACE is set (the
// runtime switches it on at start-up and calls end_all at a stop); then each
// session enters itself when it starts and leaves when it ends, and the relay
// road marks its requester's connection as one to keep. A stop shuts down every
// other connection on its own worker, so registered sessions and pending
// brokerings see their stream end at once while relays run on.

#include <atomic>
#include <cstdint>
#include <mutex>

#include <absl/container/flat_hash_map.h>

#include "server/net/client_stream.hpp"

namespace zantvelk {

class SessionRoster {
 public:
  // Leaves the roster when destroyed; declare it after the stream it names, so it
  // goes first.
  // It names only the stream (it is part of every session's frame): the roster
  // is the process's one, which never changes once switched on.
  class Entry {
   public:
    Entry() = default;
    explicit Entry(ClientStream* stream) : stream_(stream) {}
    Entry(Entry&& o) noexcept : stream_(std::exchange(o.stream_, nullptr)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
      if (stream_) active()->leave(stream_);
    }

   private:
    ClientStream* stream_ = nullptr;  // null: not entered
  };

  // The process's roster, or null when graceful stop is off.
  static SessionRoster* active() { return active_.load(std::memory_order_acquire); }
  // Switches the roster on for the process (once, at start-up).
  static void activate();

  // Call on the stream's own worker, first thing in a session.
  static Entry enter(ClientStream& stream) {
    SessionRoster* r = active();
    if (!r) [[likely]]
      return Entry{};
    return r->add(stream);
  }
  // A relay's connection: a stop leaves it alone.
  static void keep_through_stop(ClientStream& stream) {
    if (SessionRoster* r = active()) r->keep(stream);
  }
  // True once a stop has begun ending sessions: a session that ends from now
  // on was ended by it (or would have been).
  static bool stopping() {
    SessionRoster* r = active();
    return r && r->ending();
  }

  // Ends every session not kept, and every one that enters from now on. Each
  // end runs on its stream's worker, queued there by this call.
  void end_all();

  std::size_t size();
  // Sessions kept through a stop (relays) still running.
  std::size_t kept();
  bool ending();

 private:
  Entry add(ClientStream& stream);
  void leave(ClientStream* stream);
  void keep(ClientStream& stream);

  struct Member {
    ClientStream::executor_type executor;
    bool kept = false;
  };
  static std::atomic<SessionRoster*> active_;
  std::mutex mutex_;
  absl::flat_hash_map<ClientStream*, Member> members_;
  std::size_t kept_ = 0;  // members kept through a stop
  bool ending_ = false;
};

}  // namespace zantvelk
