/*
 * Keeps a set-once flag and its pending waits in a shared State: set completes every pending wait,
 * a wait's cancellation slot removes it by id, and waits of an execution context being shut down
 * are destroyed without completing. Handlers are completed or destroyed only after the mutex is
 * released.
 */
#include "base/shutdown_signal.hpp"

#include <algorithm>
#include <boost/asio/cancellation_type.hpp>

namespace kolvi {

ShutdownSignal::ShutdownSignal() : state_(std::make_shared<State>()) {}

void ShutdownSignal::set() {
  std::list<State::Pending> woken;
  {
    std::lock_guard lock(state_->mutex);
    // Only the first set takes the list; later calls return at once.
    if (state_->flag.exchange(true)) return;
    woken.swap(state_->waits);
  }
  for (auto& pending : woken) std::move(pending.waiter).complete(boost::system::error_code{});
}

bool ShutdownSignal::is_set() const noexcept { return state_->flag.load(); }

void ShutdownSignal::State::start_wait(detail::Waiter<void(boost::system::error_code)> waiter) {
  std::unique_lock lock(mutex);
  // Testing the flag under the mutex means a concurrent set either finds this wait in the list or
  // has already set the flag, so no wait is missed.
  if (flag.load()) {
    lock.unlock();
    std::move(waiter).complete(boost::system::error_code{});
    return;
  }
  const std::uint64_t id = next_id++;
  auto slot = waiter.cancellation_slot();
  auto* context = waiter.context();
  waits.push_back({id, std::move(waiter)});
  if (slot.is_connected()) {
    // The weak pointer makes a cancellation after State is gone do nothing, and an id already
    // taken by set or cancel is ignored.
    slot.assign([weak = weak_from_this(), id](boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto self = weak.lock()) self->cancel(id);
    });
  }
  if (context && std::find(watched.begin(), watched.end(), context) == watched.end()) {
    watched.push_back(context);
    detail::watch_context_shutdown(*context, weak_from_this());
  }
}

void ShutdownSignal::State::cancel(std::uint64_t id) {
  std::list<Pending> cancelled;
  {
    std::lock_guard lock(mutex);
    auto it = std::find_if(waits.begin(), waits.end(), [id](const Pending& p) { return p.id == id; });
    if (it == waits.end()) return;
    cancelled.splice(cancelled.end(), waits, it);
  }
  std::move(cancelled.front().waiter).complete(boost::asio::error::operation_aborted);
}

void ShutdownSignal::State::abandon_waits(boost::asio::execution_context& context) {
  std::list<Pending> dropped;
  {
    std::lock_guard lock(mutex);
    for (auto it = waits.begin(); it != waits.end();) {
      auto next = std::next(it);
      if (it->waiter.context() == &context) dropped.splice(dropped.end(), waits, it);
      it = next;
    }
    std::erase(watched, &context);
  }
  // `dropped` is destroyed here, outside the lock: destroying a handler may destroy a
  // coroutine frame that owns other queues and signals.
}

}  // namespace kolvi
