#pragma once
// A watched flag that starts false and is set once, for good. Copies share the flag.
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "base/pending_wait.hpp"

namespace kolvi {

class ShutdownSignal {
 public:
  ShutdownSignal();

  // Sets the flag and wakes every wait; later calls do nothing.
  void set();
  bool is_set() const noexcept;

  // Completes (with no error) once the flag is set, at once if it already is. Cancellable;
  // a cancelled wait completes with operation_aborted.
  template <class CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_wait(CompletionToken&& token = {}) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [state = state_](auto handler) { state->start_wait(detail::Waiter<void(boost::system::error_code)>(std::move(handler))); },
        token);
  }

 private:
  struct State final : detail::WaitOwner, std::enable_shared_from_this<State> {
    void start_wait(detail::Waiter<void(boost::system::error_code)> waiter);
    void cancel(std::uint64_t id);
    void abandon_waits(boost::asio::execution_context& context) override;

    std::atomic<bool> flag{false};
    std::mutex mutex;
    struct Pending {
      std::uint64_t id;
      detail::Waiter<void(boost::system::error_code)> waiter;
    };
    std::list<Pending> waits;
    std::uint64_t next_id = 1;
    std::vector<boost::asio::execution_context*> watched;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kolvi
