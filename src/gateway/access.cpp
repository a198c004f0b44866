// Confirmation of access cookies by the web app: the check cache, and the preview-check calls
// that requests of one cookie share. A call runs as a task of its own, so the request that
// started it may go away without taking the answer from the others.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

#include "gateway/gateway_internal.hpp"
#include "protocol/api.hpp"

namespace kolvi::gateway {

namespace asio = boost::asio;

struct CheckCall {
  Clock::time_point started;  // taken before the web app was asked
  bool record = false;        // a non-navigation relies on it; guarded by the calls map's lock

  // The answer, once it came, and the requests asleep until then (each on its own executor).
  std::mutex mutex;
  std::optional<bool> outcome;
  std::vector<std::shared_ptr<asio::steady_timer>> sleepers;

  void complete(bool ok) {
    std::vector<std::shared_ptr<asio::steady_timer>> wake;
    {
      std::lock_guard lock(mutex);
      outcome = ok;
      wake.swap(sleepers);
    }
    for (auto& timer : wake) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

  asio::awaitable<bool> wait() {
    // Far past the call's own 8 seconds: only a lost answer would reach it.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::seconds(30));
    std::optional<bool> now;
    {
      std::lock_guard lock(mutex);
      now = outcome;
      if (!now) sleepers.push_back(timer);
    }
    if (now) co_return *now;
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(mutex);
      now = outcome;
    }
    if (now) co_return *now;
    // Cancelled: this request is going away; the call goes on for the others.
    if (ec) throw boost::system::system_error(ec);
    co_return false;
  }
};

namespace {

// The cookie's confirmation, when there is one.
std::optional<Clock::time_point> cached_expiry(PoisonableMutex<CheckCache>& cache, std::string_view cookie) {
  return cache
      .with_lock([&](CheckCache& map) -> std::optional<Clock::time_point> {
        auto it = map.find(cookie);
        if (it == map.end()) return std::nullopt;
        return it->second;
      })
      .value_or(std::nullopt);
}

std::shared_ptr<CheckCall> new_call(GatewayState& s, bool record) {
  auto call = std::make_shared<CheckCall>();
  call->started = s.now();
  call->record = record;
  return call;
}

asio::awaitable<void> run_call(std::shared_ptr<GatewayState> state, std::string cookie, std::shared_ptr<CheckCall> call) {
  GatewayState& s = *state;
  bool ok = false;
  try {
    const protocol::CliRequest request = protocol::req::PreviewCheck{s.lease_id, cookie};
    co_await protocol::api_send(s.api, request);
    ok = true;
  } catch (const std::exception&) {
  }
  // Out of the map first: whoever joined it did so under this lock, so `record` is final.
  bool record = false;
  s.check_calls.with_lock([&](CheckCalls& map) {
    record = call->record;
    if (auto it = map.find(cookie); it != map.end() && it->second == call) map.erase(it);
  });
  // The cache is settled before anyone wakes, so no waiter sees a stale entry.
  if (!ok) forget_confirmation(s.check_cache, cookie);
  else if (record) record_confirmation(s.check_cache, cookie, call->started);
  call->complete(ok);
}

// The latest call about `cookie` when it may serve this request (a fresh one must have started
// at or after `arrival`), else a new call, started here. `relies`: success is to be recorded.
// A poisoned map shares nothing: every request then asks on its own.
asio::awaitable<std::shared_ptr<CheckCall>> join_or_start(const std::shared_ptr<GatewayState>& state,
                                                          const std::string& cookie, Clock::time_point arrival,
                                                          bool fresh_only, bool relies) {
  GatewayState& s = *state;
  std::shared_ptr<CheckCall> call;
  bool started = false;
  s.check_calls.with_lock([&](CheckCalls& map) {
    if (auto it = map.find(cookie); it != map.end() && (!fresh_only || it->second->started >= arrival)) {
      call = it->second;
      call->record = call->record || relies;
      return;
    }
    call = new_call(s, relies);
    map.insert_or_assign(cookie, call);
    started = true;
  });
  if (!call) {
    call = new_call(s, relies);
    started = true;
  }
  if (started) asio::co_spawn(co_await asio::this_coro::executor, run_call(state, cookie, call), asio::detached);
  co_return call;
}

// Starts a renewal unless a call about the cookie is already under way.
void renew(const std::shared_ptr<GatewayState>& state, const std::string& cookie,
           const asio::any_io_executor& executor) {
  GatewayState& s = *state;
  std::shared_ptr<CheckCall> call;
  s.check_calls.with_lock([&](CheckCalls& map) {
    if (map.contains(cookie)) return;
    call = new_call(s, true);
    map.emplace(cookie, call);
  });
  if (call) asio::co_spawn(executor, run_call(state, cookie, call), asio::detached);
}

}  // namespace

bool check_cache_valid(PoisonableMutex<CheckCache>& cache, const std::string& cookie, Clock::time_point now) {
  auto expiry = cached_expiry(cache, cookie);
  return expiry && now < *expiry;
}

void record_confirmation(PoisonableMutex<CheckCache>& cache, const std::string& cookie, Clock::time_point now) {
  cache.with_lock([&](CheckCache& map) {
    if (map.size() >= kCheckCacheCapacity) std::erase_if(map, [&](const auto& e) { return e.second <= now; });
    if (map.size() < kCheckCacheCapacity) map.insert_or_assign(cookie, now + kCheckCacheLifetime);
  });
}

void forget_confirmation(PoisonableMutex<CheckCache>& cache, const std::string& cookie) {
  cache.with_lock([&](CheckCache& map) { map.erase(cookie); });
}

bool admitted_on_confirmation(const std::shared_ptr<GatewayState>& state, std::string_view cookie,
                              const asio::any_io_executor& executor) {
  const auto arrival = state->now();
  const auto expiry = cached_expiry(state->check_cache, cookie);
  if (!expiry || arrival >= *expiry) return false;
  if (*expiry - arrival <= kRenewWindow) renew(state, std::string(cookie), executor);
  return true;
}

asio::awaitable<bool> confirm_access(std::shared_ptr<GatewayState> state, std::string cookie, bool navigation) {
  GatewayState& s = *state;
  if (!navigation && admitted_on_confirmation(state, cookie, co_await asio::this_coro::executor)) co_return true;
  const auto arrival = s.now();
  // An answer asked for after this request arrived is as good as its own. An older one serves a
  // non-navigation only while it is younger than a confirmation may be; else ask afresh.
  bool fresh_only = navigation;
  for (;;) {
    auto call = co_await join_or_start(state, cookie, arrival, fresh_only, !navigation);
    const bool ok = co_await call->wait();
    if (call->started >= arrival) co_return ok;
    if (!navigation && s.now() < call->started + kCheckCacheLifetime) co_return ok;
    fresh_only = true;
  }
}

}  // namespace kolvi::gateway
