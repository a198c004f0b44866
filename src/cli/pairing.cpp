/*
 * Supplies the pieces of login pairing: a real clock whose wait is an asio timer, a random
 * verifier with its SHA-256 challenge, and a loop that polls an exchange callback until it yields
 * a token or the deadline passes.
 */
#include "cli/pairing.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "cli/digest.hpp"

namespace kolvi::cli {

PairingClock steady_pairing_clock() {
  return {
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::steady_clock::duration d) -> boost::asio::awaitable<void> {
        // The timer runs on the executor of the coroutine that awaits it, so no context has to be
        // passed in.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
        co_await timer.async_wait(boost::asio::use_awaitable);
      },
  };
}

PairingSecret new_pairing_secret() {
  PairingSecret secret;
  secret.verifier = random_hex(32);
  secret.challenge = sha256_hex(secret.verifier);
  return secret;
}

boost::asio::awaitable<std::string> poll_for_token(
    std::function<boost::asio::awaitable<std::optional<std::string>>()> exchange,
    std::chrono::steady_clock::time_point deadline, PairingClock clock) {
  for (;;) {
    if (clock.now() >= deadline) throw Error("The pairing expired. Run kolvi login again.");
    co_await clock.wait(pairing_poll_interval);
    // An empty optional means the pairing is not confirmed yet, and the loop goes round again. An
    // exception from exchange leaves the loop at once.
    if (std::optional<std::string> token = co_await exchange()) co_return std::move(*token);
  }
}

}  // namespace kolvi::cli
