#pragma once
// The owner of tasks: every coroutine the server starts is spawned into the
// group of the thread it runs on, bound to a cancellation slot of the group
// (the pattern of Beast's task_group, which spawns with
// bind_cancellation_slot(sig.slot(), ...); here the completion handler names
// the slot itself).
// A stop cancels the group, which ends every task where it stands, and waits
// until the last one has ended; nothing runs on without an owner that can end
// it and wait for it.
//
// Cancellation is Asio's terminal cancellation, emitted on the group's own
// thread: the operation a task awaits completes with operation_aborted, and
// the coroutine unwinds at its next co_await (Asio throws operation_aborted
// there once its cancellation state is set), releasing what its frames hold on
// the way out. The exception ends in the task's completion, which ignores it.
//
// A task costs the group no allocation of its own beyond the spawn's: its
// cancellation signal is a slot of the group's, kept for the next task once
// this one has ended, and its completion handler carries two pointers more.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace zantvelk {

namespace asio = boost::asio;

class TaskGroup {
 public:
  // The tasks run on `executor`, which runs one handler at a time (one thread).
  explicit TaskGroup(asio::any_io_executor executor);
  // Call only once no task is left (wait), or after the executor's context was
  // shut down (which destroys what was pending there, tasks included).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const asio::any_io_executor& executor() const { return executor_; }

  // Starts `task` on the group's executor; `done` is its completion, as
  // co_spawn's (the task's exception, then its result unless void), called on
  // that executor. Once the group has been cancelled nothing starts any more:
  // the task and `done` are destroyed here, `done` uncalled. Any thread.
  template <class T, class Done>
  void spawn(asio::awaitable<T> task, Done done) {
    Member* member = join();
    if (!member) return;
    Completion<Done> completion(std::move(done), this, member);
    if (on_own_thread()) {
      asio::co_spawn(executor_, std::move(task), std::move(completion));
      return;
    }
    // From another thread the spawn is made on the group's own: a spawn sets
    // up the task's cancellation state where it is made, and a cancel emits
    // into it on the group's thread. A cancel that came meanwhile missed it:
    // it is cancelled as soon as it is made.
    asio::post(executor_, [this, member, task = std::move(task), completion = std::move(completion)]() mutable {
      asio::co_spawn(executor_, std::move(task), std::move(completion));
      if (cancelled()) member->signal.emit(asio::cancellation_type::terminal);
    });
  }
  // The same for a task whose end nobody reads.
  template <class T>
  void spawn(asio::awaitable<T> task) {
    spawn(std::move(task), [](std::exception_ptr, auto&&...) {});
  }

  // Ends every task (terminal cancellation, delivered on the group's thread)
  // and refuses new ones from now on. Any thread; once is enough.
  void cancel();
  bool cancelled();

  // Blocks until no task is left, or until `deadline`; true when none is left.
  // Never on the group's own thread.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  void wait();

  // Tasks started and not yet ended.
  std::size_t size();

 private:
  struct Member {
    asio::cancellation_signal signal;
    Member* next_free = nullptr;
    bool live = false;
  };

 public:
  // A place in the group for what waits without a coroutine, as a plain
  // handler of an operation: it counts as a task until it goes, so a stop
  // waits for it, and a cancellation of the group runs the handler put into
  // its slot, on the group's thread. Keep it until everything it stands for
  // has gone (declare it first).
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept
        : group_(std::exchange(o.group_, nullptr)), member_(std::exchange(o.member_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();
    // Empty when the group had been cancelled: nothing may wait then.
    explicit operator bool() const { return member_ != nullptr; }
    TaskGroup& group() const { return *group_; }
    asio::cancellation_slot slot() const { return member_->signal.slot(); }

   private:
    friend class TaskGroup;
    Hold(TaskGroup* group, Member* member) : group_(group), member_(member) {}
    TaskGroup* group_ = nullptr;
    Member* member_ = nullptr;
  };
  // A place in the group (empty once it was cancelled). On the group's
  // thread: it clears what a task that ended there left in the slot.
  Hold hold();

 private:
  // A task's completion handler: `done`, bound to the task's cancellation
  // slot (what bind_cancellation_slot would add, without storing the slot);
  // the task leaves the group when the handler goes, after it was called or
  // with the frame that never completed. It names no executor of its own, so
  // the spawn delivers a cancellation straight to the task, on the thread
  // that emits it (always the task's own: see cancel), and keeps no copy of
  // the executor for it.
  template <class Done>
  class Completion {
   public:
    using cancellation_slot_type = asio::cancellation_slot;

    Completion(Done done, TaskGroup* group, Member* member)
        : done_(std::move(done)), group_(group), member_(member) {}
    Completion(Completion&& o) noexcept
        : done_(std::move(o.done_)), group_(std::exchange(o.group_, nullptr)), member_(o.member_) {}
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
      if (group_) group_->leave(member_);
    }

    cancellation_slot_type get_cancellation_slot() const noexcept { return member_->signal.slot(); }

    template <class... Args>
    void operator()(Args&&... args) {
      done_(std::forward<Args>(args)...);
    }

   private:
    Done done_;
    TaskGroup* group_;
    Member* member_;
  };

  Member* join();
  void leave(Member* member);
  void emit();
  // Whether the calling thread is the one that runs the group's executor.
  bool on_own_thread() const;

  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::condition_variable idle_;
  // A deque, so a member's signal keeps its address while others are added.
  std::deque<Member> members_;
  Member* free_ = nullptr;
  std::size_t live_ = 0;
  bool cancelled_ = false;
};

}  // namespace zantvelk
