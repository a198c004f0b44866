#pragma once
// Bytes on their way out, shared by many producers on any executors and threads: each takes
// the bytes it made before it queues them (waiting, first come first served, while they would
// not fit) and the consumer gives them back once it has sent them. A producer that may wait
// long for its input sizes its reads by what is left (`begin_read`), so that what it holds
// while it waits for room stays small.
//
// - async_take(n) completes with true once `n` more bytes fit under the limit, or at once when
//   nothing is taken (a piece larger than the limit still goes); false once closed. A
//   cancelled take completes with operation_aborted and took nothing.
// - give_back(n) returns bytes and admits the waiting takes that now fit, in order.
// - close() fails every waiting and later take.
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/pending_wait.hpp"

namespace kolvi {

class ByteBudget final : public detail::WaitOwner, public std::enable_shared_from_this<ByteBudget> {
  using TakeWaiter = detail::Waiter<void(boost::system::error_code, bool)>;

 public:
  // `small_read`: what begin_read allows when the bytes are spent.
  static std::shared_ptr<ByteBudget> create(std::size_t limit, std::size_t small_read = 0) {
    return std::make_shared<ByteBudget>(limit, small_read);
  }
  ByteBudget(std::size_t limit, std::size_t small_read) : limit_(limit), small_read_(small_read) {}

  // How much to read next, at most `full`: all of it when it fits beside what is taken and what
  // others are reading at more than the small size, the small size otherwise. Pair with
  // end_read(the result) once the read is over.
  std::size_t begin_read(std::size_t full) {
    if (full <= small_read_) return full;
    std::lock_guard lock(mutex_);
    if (taken_ + reading_ + full > limit_) return small_read_;
    reading_ += full;
    return full;
  }
  void end_read(std::size_t size) {
    if (size <= small_read_) return;
    std::lock_guard lock(mutex_);
    reading_ -= std::min(size, reading_);
  }

  // What one of the readers that share the room evenly may read at once: the limit divided
  // among them. A reader of a long body counts itself in for as long as it reads (`Sharer`),
  // so that many long bodies each get their part of the room rather than a few getting all.
  std::size_t fair_share() const noexcept {
    return limit_ / std::max<std::size_t>(1, sharers_.load(std::memory_order_relaxed));
  }
  class Sharer {
   public:
    explicit Sharer(ByteBudget& budget) : budget_(budget) { budget_.sharers_.fetch_add(1, std::memory_order_relaxed); }
    ~Sharer() { budget_.sharers_.fetch_sub(1, std::memory_order_relaxed); }
    Sharer(const Sharer&) = delete;
    Sharer& operator=(const Sharer&) = delete;

   private:
    ByteBudget& budget_;
  };

  // Takes `n` when that needs no wait and nobody waits before us.
  bool try_take(std::size_t n) {
    std::lock_guard lock(mutex_);
    if (closed_ || !waits_.empty() || !fits(n)) return false;
    taken_ += n;
    return true;
  }

  // Completion: void(error_code, bool taken).
  template <class CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_take(std::size_t n, CompletionToken&& token = {}) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, bool)>(
        [](auto handler, std::shared_ptr<ByteBudget> self, std::size_t n) {
          self->start_take(TakeWaiter(std::move(handler)), n);
        },
        token, shared_from_this(), n);
  }

  void give_back(std::size_t n) {
    std::list<PendingTake> admitted;
    {
      std::lock_guard lock(mutex_);
      taken_ -= std::min(n, taken_);
      admit(admitted);
    }
    for (auto& take : admitted) std::move(take.waiter).complete(boost::system::error_code{}, true);
  }

  void close() {
    std::list<PendingTake> failed;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      failed.swap(waits_);
    }
    for (auto& take : failed) std::move(take.waiter).complete(boost::system::error_code{}, false);
  }

  std::size_t taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  struct PendingTake {
    std::uint64_t id;
    std::size_t bytes;
    TakeWaiter waiter;
  };

  // Under the lock.
  bool fits(std::size_t n) const noexcept { return taken_ == 0 || taken_ + n <= limit_; }

  // Under the lock: the takes at the front that fit now, in order.
  void admit(std::list<PendingTake>& out) {
    while (!waits_.empty() && fits(waits_.front().bytes)) {
      taken_ += waits_.front().bytes;
      out.splice(out.end(), waits_, waits_.begin());
    }
  }

  void start_take(TakeWaiter waiter, std::size_t n) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      std::move(waiter).complete(boost::system::error_code{}, false);
      return;
    }
    if (waits_.empty() && fits(n)) {
      taken_ += n;
      lock.unlock();
      std::move(waiter).complete(boost::system::error_code{}, true);
      return;
    }
    const std::uint64_t id = next_id_++;
    auto slot = waiter.cancellation_slot();
    auto* context = waiter.context();
    waits_.push_back({id, n, std::move(waiter)});
    // Assigned under the lock: no other thread can complete the take before we are done with it.
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        if (auto self = weak.lock()) self->cancel_take(id);
      });
    }
    watch(context);
  }

  void cancel_take(std::uint64_t id) {
    std::list<PendingTake> cancelled;
    std::list<PendingTake> admitted;
    {
      std::lock_guard lock(mutex_);
      for (auto it = waits_.begin(); it != waits_.end(); ++it) {
        if (it->id == id) {
          cancelled.splice(cancelled.end(), waits_, it);
          break;
        }
      }
      admit(admitted);  // those behind a large take may fit now
    }
    for (auto& take : cancelled) std::move(take.waiter).complete(boost::asio::error::operation_aborted, false);
    for (auto& take : admitted) std::move(take.waiter).complete(boost::system::error_code{}, true);
  }

  void abandon_waits(boost::asio::execution_context& context) override {
    std::list<PendingTake> dropped;
    {
      std::lock_guard lock(mutex_);
      for (auto it = waits_.begin(); it != waits_.end();) {
        auto next = std::next(it);
        if (it->waiter.context() == &context) dropped.splice(dropped.end(), waits_, it);
        it = next;
      }
      std::erase(watched_, &context);
    }
    // Destroyed outside the lock: a handler may own a coroutine frame holding this budget.
  }

  // Under the lock.
  void watch(boost::asio::execution_context* context) {
    if (!context) return;
    for (auto* known : watched_) {
      if (known == context) return;
    }
    watched_.push_back(context);
    detail::watch_context_shutdown(*context, weak_from_this());
  }

  mutable std::mutex mutex_;
  const std::size_t limit_;
  const std::size_t small_read_;
  std::size_t taken_ = 0;
  std::size_t reading_ = 0;
  std::atomic<std::size_t> sharers_{0};
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::list<PendingTake> waits_;
  std::vector<boost::asio::execution_context*> watched_;
};

}  // namespace kolvi
