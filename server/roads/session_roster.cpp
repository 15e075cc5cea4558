#include "server/roads/session_roster.hpp"

#include <vector>

#include <boost/asio/post.hpp>

namespace zantvelk {

namespace {

// A planned end, not a failure: the peer reads a clean end (after the closure
// alert on TLS) and reconnects, and a pending read here ends at once.
void end_stream(ClientStream& stream) { stream.end_cleanly(); }

}  // namespace

std::atomic<SessionRoster*> SessionRoster::active_{nullptr};

void SessionRoster::activate() {
  if (active()) return;
  active_.store(new SessionRoster, std::memory_order_release);  // lives as long as the process
}

SessionRoster::Entry SessionRoster::add(ClientStream& stream) {
  bool ending;
  {
    std::lock_guard lock(mutex_);
    ending = ending_;
    if (!ending) {
      auto [it, inserted] = members_.try_emplace(&stream, Member{stream.get_executor(), false});
      if (!inserted) {
        if (it->second.kept) --kept_;
        it->second = Member{stream.get_executor(), false};
      }
    }
  }
  if (ending) {
    end_stream(stream);  // came in while stopping (a handshake that just finished)
    return Entry{};
  }
  return Entry{&stream};
}

void SessionRoster::leave(ClientStream* stream) {
  std::lock_guard lock(mutex_);
  auto it = members_.find(stream);
  if (it == members_.end()) return;
  if (it->second.kept) --kept_;
  members_.erase(it);
}

void SessionRoster::keep(ClientStream& stream) {
  std::lock_guard lock(mutex_);
  auto it = members_.find(&stream);
  if (it == members_.end() || it->second.kept) return;
  it->second.kept = true;
  ++kept_;
}

void SessionRoster::end_all() {
  std::vector<std::pair<ClientStream*, ClientStream::executor_type>> targets;
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    for (auto& [stream, member] : members_) {
      if (!member.kept) targets.emplace_back(stream, member.executor);
    }
  }
  // A stream is touched only on its own worker, and only while it is still a
  // member: it leaves the roster on that worker before it is destroyed. Each
  // end runs there before what a stop queues later (the cancellation that
  // ends a drain), so every clean end reaches its peer.
  for (auto& [stream, executor] : targets) {
    asio::post(executor, [this, stream] {
      bool member;
      {
        std::lock_guard lock(mutex_);
        auto it = members_.find(stream);
        member = it != members_.end() && !it->second.kept;
      }
      if (member) end_stream(*stream);
    });
  }
}

std::size_t SessionRoster::kept() {
  std::lock_guard lock(mutex_);
  return kept_;
}

bool SessionRoster::ending() {
  std::lock_guard lock(mutex_);
  return ending_;
}

std::size_t SessionRoster::size() {
  std::lock_guard lock(mutex_);
  return members_.size();
}

}  // namespace zantvelk
