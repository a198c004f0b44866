#pragma once
// The shared machinery of BoundedQueue and ShutdownSignal: a type-erased completion handler
// waiting for an event that may come from any thread, completed by posting it to its own
// executor, and dropped (never called) when its execution context shuts down.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/query.hpp>
#include <memory>
#include <utility>

namespace kolvi::detail {

// Holder of pending waits. Without this, a coroutine suspended on a queue whose other side
// never comes would form a cycle (frame -> queue -> handler -> frame) and leak when its
// io_context is destroyed.
class WaitOwner {
 public:
  // Drops, without calling them, the waiting handlers that belong to `context`.
  virtual void abandon_waits(boost::asio::execution_context& context) = 0;

 protected:
  ~WaitOwner() = default;
};

// Asks `context` to call owner->abandon_waits when it shuts down (if the owner still lives).
void watch_context_shutdown(boost::asio::execution_context& context, std::weak_ptr<WaitOwner> owner);

template <class Signature>
class Waiter;

template <class... Args>
class Waiter<void(Args...)> {
 public:
  using Handler = boost::asio::any_completion_handler<void(Args...)>;

  template <class H>
  explicit Waiter(H&& handler)
      // Keeps the handler's io_context running while we wait, as its own I/O objects would,
      // and never runs the handler inline.
      : executor_(boost::asio::prefer(
            boost::asio::require(boost::asio::any_io_executor(boost::asio::get_associated_executor(handler)),
                                 boost::asio::execution::blocking.never),
            boost::asio::execution::outstanding_work.tracked)),
        handler_(std::forward<H>(handler)) {}

  // Move-constructible only: any_completion_handler's move assignment recurses in Boost 1.81.
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&&) = delete;

  boost::asio::cancellation_slot cancellation_slot() const {
    return boost::asio::get_associated_cancellation_slot(handler_);
  }
  boost::asio::execution_context* context() const noexcept {
    return &boost::asio::query(executor_, boost::asio::execution::context);
  }

  // Never runs the handler inline: the caller may hold locks or be inside the initiation.
  template <class... A>
  void complete(A&&... args) && {
    auto executor = std::move(executor_);
    boost::asio::post(executor, [handler = std::move(handler_), ... args = std::forward<A>(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
  }

 private:
  boost::asio::any_io_executor executor_;
  Handler handler_;
};

}  // namespace kolvi::detail
