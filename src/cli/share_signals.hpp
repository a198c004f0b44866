#pragma once
// The share's own handling of Ctrl-C, SIGTERM and SIGHUP.
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kolvi::cli {

// The share's listener for Ctrl-C, SIGTERM and SIGHUP (those the share was not started with
// ignored), from before the lease is asked for until the share ends, so that no signal ends the
// process while a lease the web app granted would be left running. The first signal is kept
// for the share to act on once the call in flight is over, and gives the signals their default
// action back at once: a second one ends the process there and then. A listener that cannot be
// set up counts as a signal that arrived.
class ShareSignals {
 public:
  explicit ShareSignals(const boost::asio::any_io_executor& executor);
  ~ShareSignals();
  ShareSignals(const ShareSignals&) = delete;
  ShareSignals& operator=(const ShareSignals&) = delete;

  bool arrived() const;
  // Waits until `due`, or less once a signal arrives; cancellable.
  boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point due);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kolvi::cli
