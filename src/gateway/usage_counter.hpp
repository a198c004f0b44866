#pragma once
// The count of response-body bytes the gateway has passed on, shared with the lease heartbeat,
// which takes and zeroes it on each tick (`exchange(0)`).
#include <atomic>
#include <cstdint>
#include <memory>

namespace kolvi::gateway {

using UsageCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

inline UsageCounter make_usage_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

}  // namespace kolvi::gateway
