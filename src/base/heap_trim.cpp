/*
 * Checks glibc's free heap on a timer and calls malloc_trim only when enough lies free.
 * FreeHeapTrimmer starts that loop as a coroutine on its own strand when it is constructed, and
 * stops it from its destructor through a cancellation signal.
 */
#include "base/heap_trim.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <malloc.h>

namespace kolvi {

bool trim_free_heap(std::size_t at_least) {
  // A walk of the arenas' free lists, far cheaper than a trim that finds little to do.
  const struct mallinfo2 info = ::mallinfo2();
  // Below the threshold the trim is skipped, and false tells the caller that none was attempted.
  if (info.fordblks < at_least) return false;
  ::malloc_trim(0);
  return true;
}

namespace {

// Every `every`, trim_free_heap(at_least), until cancelled.
boost::asio::awaitable<void> keep_trimming_free_heap(std::chrono::milliseconds every, std::size_t at_least) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Any timer error ends the loop, including operation_aborted from the terminal stop signal.
    if (ec) co_return;
    trim_free_heap(at_least);
  }
}

}  // namespace

struct FreeHeapTrimmer::State {
  explicit State(const boost::asio::any_io_executor& executor) : strand(boost::asio::make_strand(executor)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal stop;
};

FreeHeapTrimmer::FreeHeapTrimmer(const boost::asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {
  // The completion handler captures State, so the strand and the signal stay alive until the
  // coroutine has finished, even after the trimmer is gone.
  boost::asio::co_spawn(state_->strand, keep_trimming_free_heap(std::chrono::seconds(5), heap_kept_free),
                        boost::asio::bind_cancellation_slot(state_->stop.slot(), [state = state_](std::exception_ptr) {}));
}

FreeHeapTrimmer::~FreeHeapTrimmer() {
  // The signal is emitted on the task's own strand.
  boost::asio::post(state_->strand, [state = state_] { state->stop.emit(boost::asio::cancellation_type::terminal); });
}

}  // namespace kolvi
