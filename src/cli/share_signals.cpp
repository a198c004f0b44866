#include "cli/share_signals.hpp"

#include <csignal>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kolvi::cli {
namespace asio = boost::asio;

struct ShareSignals::State {
  explicit State(const asio::any_io_executor& executor) : set(executor), wake(executor) {}
  asio::signal_set set;
  asio::steady_timer wake;  // never expires: cancelled to wake a wait once a signal arrived
  bool arrived = false;
};

ShareSignals::ShareSignals(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {
  state_->wake.expires_at(asio::steady_timer::time_point::max());
  // A signal the share was started with ignored (nohup) stays out: listening would take its
  // ignoring away for good.
  std::vector<int> endings{SIGINT};
  for (int signal : {SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) endings.push_back(signal);
  }
  for (int signal : endings) {
    boost::system::error_code error;
    state_->set.add(signal, error);
    if (error) {
      state_->arrived = true;
      return;
    }
  }
  // Runs on the share's own executor and holds only the shared state, so it may outlive this.
  state_->set.async_wait([state = state_, endings](const boost::system::error_code& error, int) {
    if (error) return;
    state->arrived = true;
    for (int signal : endings) {
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      ::sigaction(signal, &fallback, nullptr);
    }
    state->wake.cancel();
  });
}

// The set's removal hands the signals back to their default action.
ShareSignals::~ShareSignals() {
  boost::system::error_code ignored;
  state_->set.cancel(ignored);
  state_->set.clear(ignored);
  state_->wake.cancel();
}

bool ShareSignals::arrived() const { return state_->arrived; }

asio::awaitable<void> ShareSignals::wait_until(std::chrono::steady_clock::time_point due) {
  using namespace asio::experimental::awaitable_operators;
  if (state_->arrived) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, due);
  co_await (state_->wake.async_wait(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace kolvi::cli
