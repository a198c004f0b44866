#pragma once
// A bounded first-in-first-out queue between coroutines on any executors and threads: any
// number of copyable Senders, one move-only Receiver.
//
// - async_send waits for room; it yields false once the receiver is gone (before or during
//   the wait). A cancelled send completes with operation_aborted and queued nothing.
//   try_send queues only when that needs no wait.
// - async_receive yields the next item, or nullopt (the end) once the last sender is gone
//   and the queue is drained. A cancelled or timed-out receive took nothing. try_receive
//   takes an item only when one is queued already.
// - Dropping the receiver discards the queued items and fails every waiting send.
// - With a byte budget, an item also waits while the items queued and its own size() would
//   pass it; an item larger than the whole budget goes into an empty queue. A bound on the
//   number alone would let a queue of large messages hold hundreds of times their size.
//
// Do not race async_receive against another operation with `||`: when the other operand
// wins after an item was handed over, `||` discards it. Use async_receive_until instead.
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/pending_wait.hpp"

namespace kolvi {

template <class T>
class BoundedQueue {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;
  class Sender;
  class Receiver;

  // capacity must be at least 1; a byte budget of 0 is none.
  static std::pair<Sender, Receiver> create(std::size_t capacity, std::size_t byte_budget = 0) {
    assert(capacity > 0);
    auto state = std::make_shared<State>(capacity, byte_budget);
    return {Sender(state), Receiver(state)};
  }

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
      if (state_) state_->add_sender();
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() {
      if (state_) state_->drop_sender();
    }

    // Completion: void(error_code, bool queued).
    template <class CompletionToken = boost::asio::use_awaitable_t<>>
    auto async_send(T item, CompletionToken&& token = {}) {
      return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, bool)>(
          [](auto handler, std::shared_ptr<State> state, T item) {
            if (!state) {
              typename State::SendWaiter(std::move(handler)).complete(boost::system::error_code{}, false);
              return;
            }
            state->start_send(typename State::SendWaiter(std::move(handler)), std::move(item));
          },
          token, state_, std::move(item));
    }

    // Queues `item` when there is room now (or hands it to a waiting receive), without a
    // round through the scheduler; `item` is moved from only when queued. A full queue, with
    // senders waiting or not, leaves it for async_send, so the order of sends is kept.
    enum class TrySend { queued, full, closed };
    TrySend try_send(T& item) {
      if (!state_) return TrySend::closed;
      return state_->try_put(item);
    }

    // When the receiver last took an item (when the queue was made, before its first).
    Clock::time_point last_take() const {
      if (!state_) return Clock::now();
      std::lock_guard lock(state_->mutex);
      return state_->last_take;
    }

    // True once the receiver is gone (or for a default-constructed sender).
    bool is_closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return !state_->receiver_alive;
    }

   private:
    friend class BoundedQueue;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    // Completion: void(error_code, std::optional<T>); nullopt is the end of the queue.
    // One receive at a time.
    template <class CompletionToken = boost::asio::use_awaitable_t<>>
    auto async_receive(CompletionToken&& token = {}) {
      return initiate_receive(std::nullopt, std::forward<CompletionToken>(token));
    }

    // The same, failing with asio::error::timed_out when nothing came by `deadline`.
    template <class CompletionToken = boost::asio::use_awaitable_t<>>
    auto async_receive_until(Clock::time_point deadline, CompletionToken&& token = {}) {
      return initiate_receive(deadline, std::forward<CompletionToken>(token));
    }

    // The next item when one is queued already, without waiting (and so without a timer);
    // nullopt otherwise, the end included.
    std::optional<T> try_receive() { return state_ ? state_->try_take() : std::nullopt; }

    // Discards the queued items and fails the waiting and later sends. Idempotent.
    void close() {
      if (auto state = std::move(state_)) state->close_receiver();
    }

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    template <class CompletionToken>
    auto initiate_receive(std::optional<Clock::time_point> deadline, CompletionToken&& token) {
      return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, std::optional<T>)>(
          [](auto handler, std::shared_ptr<State> state, std::optional<Clock::time_point> deadline) {
            if (!state) {
              typename State::ReceiveWaiter(std::move(handler))
                  .complete(boost::system::error_code{}, std::optional<T>());
              return;
            }
            boost::asio::any_io_executor executor;
            if (deadline) executor = boost::asio::get_associated_executor(handler);
            state->start_receive(typename State::ReceiveWaiter(std::move(handler)), deadline, std::move(executor));
          },
          token, state_, deadline);
    }

    std::shared_ptr<State> state_;
  };

 private:
  struct State final : detail::WaitOwner, std::enable_shared_from_this<State> {
    using SendWaiter = detail::Waiter<void(boost::system::error_code, bool)>;
    using ReceiveWaiter = detail::Waiter<void(boost::system::error_code, std::optional<T>)>;
    struct PendingSend {
      std::uint64_t id;
      T item;
      SendWaiter waiter;
    };
    struct PendingReceive {
      std::uint64_t id;
      ReceiveWaiter waiter;
      std::optional<Clock::time_point> deadline;
    };

    State(std::size_t cap, std::size_t budget) : capacity(cap), byte_budget(budget) {}

    static std::size_t bytes_of(const T& item) {
      if constexpr (requires { item.size(); }) {
        return item.size();
      } else {
        return 0;
      }
    }

    std::mutex mutex;
    const std::size_t capacity;
    const std::size_t byte_budget;
    std::size_t bytes = 0;  // of the queued items, counted only with a budget
    std::deque<T> items;
    Clock::time_point last_take = Clock::now();
    std::list<PendingSend> sends;  // only while `items` has no room for the first of them
    std::optional<PendingReceive> receive;  // only while `items` is empty
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::uint64_t next_id = 1;
    std::vector<boost::asio::execution_context*> watched;
    // Deadlines of receives share one timer on the receiver's executor. It is armed for the
    // earliest deadline still possibly pending and left armed when a receive completes, so a
    // loop that waits again and again for the same deadline (a writer's next ping) arms it once;
    // one that fires early finds the receive's later deadline and waits on. Touched only under
    // the mutex, from whichever thread. Ends with the receiver.
    std::optional<boost::asio::steady_timer> timer;
    boost::asio::any_io_executor timer_executor;
    Clock::time_point timer_expiry;
    std::uint64_t timer_generation = 0;  // of the timer's current wait
    bool timer_waiting = false;

    // Under the lock: whether `item` may join the queued items now.
    bool has_room(const T& item) const {
      if (items.size() >= capacity) return false;
      return byte_budget == 0 || items.empty() || bytes + bytes_of(item) <= byte_budget;
    }

    // Under the lock.
    void push(T item) {
      if (byte_budget != 0) bytes += bytes_of(item);
      items.push_back(std::move(item));
    }

    void add_sender() {
      std::lock_guard lock(mutex);
      ++senders;
    }

    void drop_sender() {
      std::optional<PendingReceive> ended;
      {
        std::lock_guard lock(mutex);
        if (--senders > 0 || !receive) return;
        ended.emplace(std::move(*receive));
        receive.reset();
      }
      finish_receive(std::move(*ended), boost::system::error_code{}, std::nullopt);
    }

    void close_receiver() {
      std::list<PendingSend> failed;
      // Made only when there is something to drop: an empty deque takes two heap blocks.
      std::optional<std::deque<T>> discarded;
      std::optional<PendingReceive> orphan;
      {
        std::lock_guard lock(mutex);
        receiver_alive = false;
        timer.reset();  // its wait ends, and holds the io_context no longer
        failed.swap(sends);
        if (!items.empty()) discarded.emplace().swap(items);
        if (receive) orphan.emplace(std::move(*receive));
        receive.reset();
      }
      for (auto& send : failed) std::move(send.waiter).complete(boost::system::error_code{}, false);
      if (orphan) finish_receive(std::move(*orphan), boost::asio::error::operation_aborted, std::nullopt);
    }

    void start_send(SendWaiter waiter, T item) {
      std::unique_lock lock(mutex);
      if (!receiver_alive) {
        lock.unlock();
        std::move(waiter).complete(boost::system::error_code{}, false);
        return;
      }
      if (receive) {  // the queue is empty and the receiver waits: hand the item over
        PendingReceive taker = std::move(*receive);
        receive.reset();
        last_take = Clock::now();
        lock.unlock();
        finish_receive(std::move(taker), boost::system::error_code{}, std::optional<T>(std::move(item)));
        std::move(waiter).complete(boost::system::error_code{}, true);
        return;
      }
      if (sends.empty() && has_room(item)) {
        push(std::move(item));
        lock.unlock();
        std::move(waiter).complete(boost::system::error_code{}, true);
        return;
      }
      const std::uint64_t id = next_id++;
      auto slot = waiter.cancellation_slot();
      auto* context = waiter.context();
      sends.push_back({id, std::move(item), std::move(waiter)});
      // Assigned under the lock so that no other thread can complete the wait (and let the
      // handler start its next operation on the same slot) before we are done with it.
      if (slot.is_connected()) {
        slot.assign([weak = this->weak_from_this(), id](boost::asio::cancellation_type type) {
          if (type == boost::asio::cancellation_type::none) return;
          if (auto self = weak.lock()) self->cancel_send(id);
        });
      }
      watch(context);
    }

    typename Sender::TrySend try_put(T& item) {
      using Result = typename Sender::TrySend;
      std::unique_lock lock(mutex);
      if (!receiver_alive) return Result::closed;
      if (receive) {
        PendingReceive taker = std::move(*receive);
        receive.reset();
        last_take = Clock::now();
        lock.unlock();
        finish_receive(std::move(taker), boost::system::error_code{}, std::optional<T>(std::move(item)));
        return Result::queued;
      }
      if (!sends.empty() || !has_room(item)) return Result::full;
      push(std::move(item));
      return Result::queued;
    }

    std::optional<T> try_take() {
      std::unique_lock lock(mutex);
      if (items.empty()) return std::nullopt;
      std::optional<T> item = pop();
      std::list<PendingSend> admitted = admit();
      lock.unlock();
      for (auto& send : admitted) std::move(send.waiter).complete(boost::system::error_code{}, true);
      return item;
    }

    // Under the lock.
    std::optional<T> pop() {
      std::optional<T> item(std::move(items.front()));
      items.pop_front();
      if (byte_budget != 0) bytes -= bytes_of(*item);
      last_take = Clock::now();
      return item;
    }

    // Under the lock, after an item left: the longest-waiting sends take its place, in their
    // order, as many as now have room.
    std::list<PendingSend> admit() {
      std::list<PendingSend> admitted;
      while (!sends.empty() && has_room(sends.front().item)) {
        admitted.splice(admitted.end(), sends, sends.begin());
        push(std::move(admitted.back().item));
      }
      return admitted;
    }

    void start_receive(ReceiveWaiter waiter, std::optional<Clock::time_point> deadline,
                       boost::asio::any_io_executor executor) {
      std::unique_lock lock(mutex);
      if (receive) {
        lock.unlock();
        std::move(waiter).complete(boost::asio::error::in_progress, std::optional<T>());
        return;
      }
      if (!items.empty()) {
        std::optional<T> item = pop();
        std::list<PendingSend> admitted = admit();
        lock.unlock();
        for (auto& send : admitted) std::move(send.waiter).complete(boost::system::error_code{}, true);
        std::move(waiter).complete(boost::system::error_code{}, std::move(item));
        return;
      }
      if (senders == 0) {
        lock.unlock();
        std::move(waiter).complete(boost::system::error_code{}, std::optional<T>());
        return;
      }
      if (deadline && *deadline <= Clock::now()) {
        lock.unlock();
        std::move(waiter).complete(boost::asio::error::timed_out, std::optional<T>());
        return;
      }
      const std::uint64_t id = next_id++;
      auto slot = waiter.cancellation_slot();
      auto* context = waiter.context();
      receive.emplace(PendingReceive{id, std::move(waiter), deadline});
      if (slot.is_connected()) {
        slot.assign([weak = this->weak_from_this(), id](boost::asio::cancellation_type type) {
          if (type == boost::asio::cancellation_type::none) return;
          if (auto self = weak.lock()) self->end_receive_early(id, boost::asio::error::operation_aborted);
        });
      }
      if (deadline) arm_timer(*deadline, std::move(executor));
      watch(context);
    }

    // Under the lock: the timer fires by `deadline` at the latest.
    void arm_timer(Clock::time_point deadline, boost::asio::any_io_executor executor) {
      if (!timer || timer_executor != executor) {
        // A receiver that moved to another executor gets a timer there (the old wait ends).
        timer.emplace(executor);
        timer_executor = std::move(executor);
        timer_waiting = false;
      }
      if (timer_waiting && timer_expiry <= deadline) return;
      timer_expiry = deadline;
      const std::uint64_t generation = ++timer_generation;
      timer->expires_at(deadline);  // ends an earlier wait, whose completion is then ignored
      timer->async_wait([weak = this->weak_from_this(), generation](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->timer_fired(generation);
      });
      timer_waiting = true;
    }

    void timer_fired(std::uint64_t generation) {
      std::optional<PendingReceive> ended;
      {
        std::lock_guard lock(mutex);
        if (!timer || generation != timer_generation) return;
        timer_waiting = false;
        if (!receive || !receive->deadline) return;
        if (*receive->deadline > Clock::now()) {
          arm_timer(*receive->deadline, timer_executor);
          return;
        }
        ended.emplace(std::move(*receive));
        receive.reset();
      }
      std::move(ended->waiter).complete(boost::asio::error::timed_out, std::optional<T>());
    }

    void cancel_send(std::uint64_t id) {
      std::list<PendingSend> cancelled;
      {
        std::lock_guard lock(mutex);
        for (auto it = sends.begin(); it != sends.end(); ++it) {
          if (it->id == id) {
            cancelled.splice(cancelled.end(), sends, it);
            break;
          }
        }
      }
      if (!cancelled.empty()) {
        std::move(cancelled.front().waiter).complete(boost::asio::error::operation_aborted, false);
      }
    }

    void end_receive_early(std::uint64_t id, boost::system::error_code ec) {
      std::optional<PendingReceive> ended;
      {
        std::lock_guard lock(mutex);
        if (!receive || receive->id != id) return;
        ended.emplace(std::move(*receive));
        receive.reset();
      }
      finish_receive(std::move(*ended), ec, std::nullopt);
    }

    static void finish_receive(PendingReceive pending, boost::system::error_code ec, std::optional<T> item) {
      std::move(pending.waiter).complete(ec, std::move(item));
    }

    void abandon_waits(boost::asio::execution_context& context) override {
      std::list<PendingSend> dropped_sends;
      std::optional<PendingReceive> dropped_receive;
      std::optional<boost::asio::steady_timer> dropped_timer;
      {
        std::lock_guard lock(mutex);
        if (timer && &boost::asio::query(timer_executor, boost::asio::execution::context) == &context) {
          dropped_timer.emplace(std::move(*timer));
          timer.reset();
        }
        for (auto it = sends.begin(); it != sends.end();) {
          auto next = std::next(it);
          if (it->waiter.context() == &context) dropped_sends.splice(dropped_sends.end(), sends, it);
          it = next;
        }
        if (receive && receive->waiter.context() == &context) {
          dropped_receive.emplace(std::move(*receive));
          receive.reset();
        }
        std::erase(watched, &context);
      }
      // Destroyed outside the lock: a handler may own a coroutine frame holding this queue.
    }

    // Under the lock.
    void watch(boost::asio::execution_context* context) {
      if (!context) return;
      for (auto* known : watched) {
        if (known == context) return;
      }
      watched.push_back(context);
      detail::watch_context_shutdown(*context, this->weak_from_this());
    }
  };
};

}  // namespace kolvi
