/*
 * Tests poll_for_token against a simulated clock whose wait moves time forward at once. Each
 * exchange records when it started, so the test can check poll timing, expiry, a poll after the
 * deadline, an already expired deadline and a refusal without real waiting. It also checks the
 * form of a new pairing secret.
 */
#include "cli/pairing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/error.hpp"
#include "cli/digest.hpp"

namespace kolvi::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A simulated clock: waiting moves time forward at once, and every exchange is timestamped.
struct Simulation {
  Clock::time_point start{};
  Clock::time_point now = start;
  std::vector<Clock::duration> exchanges;  // when each exchange started, since `start`
  // Counts from 1 against the number of exchanges made so far, so 0 never matches and no token is
  // ever handed out.
  int token_on_poll = 0;                   // 0: never
  bool refuse = false;

  PairingClock clock() {
    return {[this] { return now; },
            [this](Clock::duration d) -> boost::asio::awaitable<void> {
              // Moving time forward at once lets the full 290-second lifetime pass in an instant.
              now += d;
              co_return;
            }};
  }
  std::string run(Clock::time_point deadline) {
    auto exchange = [this]() -> boost::asio::awaitable<std::optional<std::string>> {
      exchanges.push_back(now - start);
      if (refuse) throw Rejected(403, "Pairing was denied");
      if (static_cast<int>(exchanges.size()) == token_on_poll) co_return "tok";
      co_return std::nullopt;
    };
    boost::asio::io_context io;
    auto clock_pair = clock();
    auto result = boost::asio::co_spawn(io, poll_for_token(exchange, deadline, clock_pair),
                                        boost::asio::use_future);
    // run returns once the only coroutine finishes. get then returns the token or rethrows the
    // coroutine's error.
    io.run();
    return result.get();
  }
};

TEST(PairingPoll, WaitsBeforeEachExchangeUntilTheToken) {
  Simulation sim;
  sim.token_on_poll = 3;
  EXPECT_EQ(sim.run(sim.start + pairing_lifetime), "tok");
  EXPECT_EQ(sim.exchanges, (std::vector<Clock::duration>{2s, 4s, 6s}));
}

TEST(PairingPoll, ExpiresAfterTheLifetime) {
  Simulation sim;
  try {
    sim.run(sim.start + pairing_lifetime);
    ADD_FAILURE() << "expected the pairing to expire";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "The pairing expired. Run kolvi login again.");
    EXPECT_TRUE(e.causes().empty());
  }
  // Checks at 0, 2, ..., 288 s pass; the one at 290 s does not.
  ASSERT_EQ(sim.exchanges.size(), 145u);
  EXPECT_EQ(sim.exchanges.back(), 290s);
}

TEST(PairingPoll, ALastPollAfterTheDeadlineStillSignsIn) {
  Simulation sim;
  sim.token_on_poll = 1;
  // The check passes one second before the deadline; the exchange then starts after it.
  EXPECT_EQ(sim.run(sim.start + 1s), "tok");
  EXPECT_EQ(sim.exchanges, (std::vector<Clock::duration>{2s}));
}

TEST(PairingPoll, AnExpiredDeadlineSendsNothing) {
  Simulation sim;
  // With the deadline equal to the current time, the first check throws before any wait, so no
  // exchange runs.
  EXPECT_THROW(sim.run(sim.start), Error);
  EXPECT_TRUE(sim.exchanges.empty());
}

TEST(PairingPoll, ARefusalEndsAtOnce) {
  Simulation sim;
  sim.refuse = true;
  try {
    sim.run(sim.start + pairing_lifetime);
    ADD_FAILURE() << "expected the refusal";
  } catch (const Rejected& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_STREQ(e.what(), "Pairing was denied");
  }
  // The refusal passes through from the first exchange, and no retry follows it.
  EXPECT_EQ(sim.exchanges.size(), 1u);
}

TEST(PairingSecretTest, ChallengeIsTheDigestOfTheVerifierText) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  PairingSecret a = new_pairing_secret();
  PairingSecret b = new_pairing_secret();
  EXPECT_EQ(a.verifier.size(), 64u);
  EXPECT_EQ(a.verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.challenge, sha256_hex(a.verifier));
  // Two separate calls should draw different random bytes, so their verifiers differ.
  EXPECT_NE(a.verifier, b.verifier);
}

}  // namespace
}  // namespace kolvi::cli
