#include "cli/heartbeat.hpp"

#include <limits>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "protocol/api.hpp"

namespace kolvi::cli {
namespace asio = boost::asio;

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
}  // namespace

protocol::req::Heartbeat HeartbeatLedger::next_report(const Uuid& lease_id, std::uint64_t counted) {
  protocol::req::Heartbeat report{.lease_id = lease_id};
  in_flight_ = saturating_add(counted, carried_);
  if (in_flight_ > 0) {
    usage_seq_ = saturating_add(usage_seq_, 1);
    report.bytes_transferred = in_flight_;
    report.usage_seq = usage_seq_;
  }
  return report;
}

void HeartbeatLedger::settle(HeartbeatOutcome outcome) {
  // A failed report's bytes go out again with the next sequence number; the spent number stays.
  carried_ = outcome == HeartbeatOutcome::retry ? in_flight_ : 0;
  in_flight_ = 0;
}

bool heartbeat_refusal_ends_lease(int status) {
  return status == 401 || status == 402 || status == 410 || status == 429;
}

asio::awaitable<void> lease_heartbeat_loop(const protocol::ApiContext& ctx, Uuid lease_id,
                                           std::shared_ptr<std::atomic<std::uint64_t>> usage,
                                           std::function<void(const std::string&)> notice, ShareSignals& signals,
                                           std::chrono::steady_clock::duration period) {
  // Cancelled when the share ends for another reason: the loop then ends without a word.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  auto cancelled = [&] { return cancellation.cancelled() != asio::cancellation_type::none; };
  auto due = std::chrono::steady_clock::now();
  HeartbeatLedger ledger;

  for (;;) {
    co_await signals.wait_until(due);
    if (cancelled()) co_return;
    if (signals.arrived()) {
      // Ctrl-C or termination: what was served since the last report that got through still
      // goes out, once, before the share stops; its outcome changes nothing.
      if (usage->load() != 0 || ledger.carried_bytes() != 0) {
        const protocol::CliRequest last = ledger.next_report(lease_id, usage->exchange(0));
        try {
          co_await protocol::api_send(ctx, last);
        } catch (const std::exception&) {
        }
      }
      co_return;
    }
    {
      // Ticks stay on the start grid: an overdue tick fires at once, without drifting later ones.
      // Ticks missed meanwhile (a stopped process, a web app that kept timing out) are passed
      // over, not fired in a burst at a web app that may just be recovering.
      due += period;
      if (const auto now = std::chrono::steady_clock::now(); due <= now) due += period * ((now - due) / period + 1);
    }

    const protocol::CliRequest report = ledger.next_report(lease_id, usage->exchange(0));
    HeartbeatOutcome outcome = HeartbeatOutcome::ok;
    try {
      co_await protocol::api_send(ctx, report);
    } catch (const Rejected& refusal) {
      if (heartbeat_refusal_ends_lease(refusal.status())) {
        notice(refusal.message());
        co_return;
      }
      outcome = HeartbeatOutcome::retry;
    } catch (const std::exception&) {
      outcome = HeartbeatOutcome::retry;
    }
    if (cancelled()) co_return;
    ledger.settle(outcome);
    // Once the share is ending there is no retry to announce: the last report carries the bytes
    // (and a terminal that has closed could not take the line).
    if (outcome == HeartbeatOutcome::retry && !signals.arrived())
      notice("Could not refresh the preview lease. Retrying.");
  }
}

}  // namespace kolvi::cli
