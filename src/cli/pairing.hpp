#pragma once
// The waiting part of `login`: poll the web app until it hands out the device credential.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kolvi::cli {

inline constexpr std::chrono::seconds pairing_poll_interval{2};
inline constexpr std::chrono::seconds pairing_lifetime{290};

// The clock and the wait of the poll loop; tests substitute a simulated pair.
struct PairingClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> wait;
};
// The monotonic clock and a timer of the current executor.
PairingClock steady_pairing_clock();

// A fresh verifier (64 lower-case hex digits of 32 secure random bytes) and its challenge
// (lower-case hex SHA-256 of the verifier text).
struct PairingSecret {
  std::string verifier;
  std::string challenge;
};
PairingSecret new_pairing_secret();

// Until `deadline`: wait one interval, then ask `exchange`, which yields the token once the
// pairing is confirmed. The deadline is checked before each wait, so the last poll may start
// up to one interval after it. Throws Error "The pairing expired. Run kolvi login again.";
// errors of `exchange` pass through at once. Takes its callbacks by value: the coroutine
// outlives the expression that starts it.
boost::asio::awaitable<std::string> poll_for_token(
    std::function<boost::asio::awaitable<std::optional<std::string>>()> exchange,
    std::chrono::steady_clock::time_point deadline, PairingClock clock);

}  // namespace kolvi::cli
