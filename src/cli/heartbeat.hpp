#pragma once
// The lease heartbeat: every 6 seconds, refresh the preview lease and report the bytes the
// gateway served since the last report that got through.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/uuid.hpp"
#include "cli/share_signals.hpp"
#include "protocol/cli_request.hpp"

namespace kolvi::protocol {
struct ApiContext;
}

namespace kolvi::cli {

// What one heartbeat's outcome means for the loop.
enum class HeartbeatOutcome { ok, retry, lease_over };

// The arithmetic of the loop, apart from timers and calls: which bytes and sequence number a
// report carries, and what is carried into the next one when it fails.
class HeartbeatLedger {
 public:
  // The request for a tick that took `counted` bytes from the usage counter.
  protocol::req::Heartbeat next_report(const Uuid& lease_id, std::uint64_t counted);
  // Records how the last report ended.
  void settle(HeartbeatOutcome outcome);
  std::uint64_t usage_seq() const { return usage_seq_; }
  std::uint64_t carried_bytes() const { return carried_; }

 private:
  std::uint64_t usage_seq_ = 0;
  std::uint64_t carried_ = 0;
  std::uint64_t in_flight_ = 0;
};

// The status of a refusal that ends the lease (401, 402, 410, 429).
bool heartbeat_refusal_ends_lease(int status);

// Runs until a signal arrives (during a heartbeat call it takes effect once the call is over;
// the bytes not reported yet then go out in one last report), or the web app refuses the lease;
// every error is handled inside. `notice` writes one line to standard error. The period is 6
// seconds; tests may shorten it.
boost::asio::awaitable<void> lease_heartbeat_loop(
    const protocol::ApiContext& ctx, Uuid lease_id, std::shared_ptr<std::atomic<std::uint64_t>> usage,
    std::function<void(const std::string&)> notice, ShareSignals& signals,
    std::chrono::steady_clock::duration period = std::chrono::seconds(6));

}  // namespace kolvi::cli
