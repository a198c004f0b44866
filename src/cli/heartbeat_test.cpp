/*
 * Tests HeartbeatLedger's bytes and sequence numbers against a table of ticks, its saturation at
 * the 64-bit maximum, and which refusal statuses end the lease.
 */
#include "cli/heartbeat.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace kolvi::cli {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(HeartbeatLedger, ReportsBytesWithSequenceNumbersAndCarriesFailures) {
  struct Step {
    std::uint64_t counted;
    HeartbeatOutcome outcome;
    std::optional<std::uint64_t> bytes;  // expected in the report
    std::optional<std::uint64_t> seq;
  };
  // A quiet start, 1000 bytes, quiet again, then a failed report whose bytes come back with the
  // next number, and a quiet failure that carries nothing.
  const Step steps[] = {
      {0, HeartbeatOutcome::ok, std::nullopt, std::nullopt},
      {1000, HeartbeatOutcome::ok, 1000, 1},
      {0, HeartbeatOutcome::ok, std::nullopt, std::nullopt},
      {1000, HeartbeatOutcome::retry, 1000, 2},
      {200, HeartbeatOutcome::ok, 1200, 3},
      {0, HeartbeatOutcome::retry, std::nullopt, std::nullopt},
      {5, HeartbeatOutcome::ok, 5, 4},
  };
  HeartbeatLedger ledger;
  Uuid lease = Uuid::random_v4();
  int i = 0;
  // Each step builds a report, then settles it. A retry carries its bytes into the next report:
  // the fourth step's 1000 plus the fifth's 200 go out as 1200 under sequence 3. A report with no
  // bytes spends no sequence number.
  for (const auto& s : steps) {
    auto report = ledger.next_report(lease, s.counted);
    EXPECT_EQ(report.lease_id, lease);
    EXPECT_EQ(report.bytes_transferred, s.bytes) << "step " << i;
    EXPECT_EQ(report.usage_seq, s.seq) << "step " << i;
    ledger.settle(s.outcome);
    ++i;
  }
}

TEST(HeartbeatLedger, SaturatesInsteadOfWrapping) {
  HeartbeatLedger ledger;
  Uuid lease = Uuid::random_v4();
  // The retry carries kMax - 10 bytes. Adding 100 would wrap past the maximum, so the next report
  // holds kMax instead.
  ledger.next_report(lease, kMax - 10);
  ledger.settle(HeartbeatOutcome::retry);
  auto report = ledger.next_report(lease, 100);
  EXPECT_EQ(report.bytes_transferred, kMax);
}

TEST(HeartbeatRefusal, OnlyTheLeaseEndingStatusesStopTheLoop) {
  for (int status : {401, 402, 410, 429}) EXPECT_TRUE(heartbeat_refusal_ends_lease(status)) << status;
  for (int status : {400, 403, 404, 409, 500, 503}) EXPECT_FALSE(heartbeat_refusal_ends_lease(status)) << status;
}

}  // namespace
}  // namespace kolvi::cli
