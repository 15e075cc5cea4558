#include "server/net/task_group.hpp"

#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace zantvelk {

TaskGroup::TaskGroup(asio::any_io_executor executor) : executor_(std::move(executor)) {}

TaskGroup::~TaskGroup() = default;

TaskGroup::Member* TaskGroup::join() {
  std::lock_guard lock(mutex_);
  if (cancelled_) return nullptr;
  Member* member = free_;
  if (member) {
    free_ = member->next_free;
  } else {
    member = &members_.emplace_back();
  }
  member->live = true;
  ++live_;
  return member;
}

TaskGroup::Hold TaskGroup::hold() {
  Member* member = join();
  // A spawn takes a slot over with its own handler at once; a hold puts one
  // there only when it waits, and until then a cancellation must not reach
  // the chain an ended task left behind.
  if (member) member->signal.slot().clear();
  return Hold(this, member);
}

TaskGroup::Hold::~Hold() {
  if (!member_) return;
  // What waited here is gone: a cancellation must not reach its handler.
  member_->signal.slot().clear();
  group_->leave(member_);
}

void TaskGroup::leave(Member* member) {
  std::lock_guard lock(mutex_);
  // The signal keeps what the ended task's spawn put into its slot until the
  // next task's spawn takes the slot over (and reuses that memory).
  member->live = false;
  member->next_free = free_;
  free_ = member;
  if (--live_ == 0) idle_.notify_all();
}

void TaskGroup::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
  }
  // Emitted on the tasks' own thread: a cancellation runs the handler of the
  // operation a task awaits, which only that thread may touch. The group
  // outlives what is posted here (see the destructor).
  asio::post(executor_, [this] { emit(); });
}

void TaskGroup::emit() {
  std::vector<Member*> live;
  {
    std::lock_guard lock(mutex_);
    for (Member& m : members_) {
      if (m.live) live.push_back(&m);
    }
  }
  // Outside the lock: an emission may end a task inline. A member that ends
  // meanwhile cannot be taken again (the group starts nothing once cancelled),
  // and a signal whose task has ended has nothing left to cancel.
  for (Member* m : live) m->signal.emit(asio::cancellation_type::terminal);
}

bool TaskGroup::on_own_thread() const {
  if (auto* io = executor_.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  if (auto* strand = executor_.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->running_in_this_thread();
  }
  return false;  // unknown: taken as another thread, which is always safe
}

bool TaskGroup::cancelled() {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool TaskGroup::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [this] { return live_ == 0; });
}

void TaskGroup::wait() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return live_ == 0; });
}

std::size_t TaskGroup::size() {
  std::lock_guard lock(mutex_);
  return live_;
}

}  // namespace zantvelk
