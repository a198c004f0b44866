#pragma once
// The public relay: the shared state (web app context, configured public origins, the registry
// of connected tunnels) and the server the relay command runs.
//
//   auto listener = RelayListener::bind(executor, endpoint);  // throws system_error
//   print("kolvi relay listening on " + listener.address());
//   RelayServer server(std::move(listener), build_relay_router(api, origins));
//   Error reason = co_await server.wait_end();   // only when the listener fails
//
// Beast stays out of this header.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/poisonable_mutex.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "http/headers.hpp"
#include "protocol/api.hpp"
#include "tunnel/tunnel_handle.hpp"

namespace boost::asio {
class any_io_executor;
}

namespace kolvi::http {
class HttpServer;
}

namespace kolvi::tunnel {

// One configured public origin as the relay matches it.
struct RelayOrigin {
  std::string host;         // "preview.example" or "preview.example:8080" (no default port)
  std::string cookie_name;  // "__Host-kolvi-tunnel" on https, else "kolvi-tunnel"
  bool secure = false;
};

struct TunnelEntry {
  std::shared_ptr<TunnelHandle> handle;
  std::uint64_t serial = 0;
};

struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept;
};
using TunnelRegistry = std::unordered_map<Uuid, TunnelEntry, UuidHash>;

// The relay's waits; tests shorten them, the program uses these.
struct RelayTimings {
  std::chrono::milliseconds auth_wait{5'000};
  std::chrono::milliseconds ping_interval{15'000};
  std::chrono::milliseconds ws_open_wait{10'000};
  std::chrono::milliseconds head_wait{30'000};
  std::chrono::milliseconds frame_wait{30'000};
  std::chrono::milliseconds ws_idle{120'000};
};

struct RelayState {
  explicit RelayState(protocol::ApiContext context) : api(std::move(context)) {}
  protocol::ApiContext api;
  std::vector<RelayOrigin> origins;
  PoisonableMutex<TunnelRegistry> tunnels;
  std::atomic<std::uint64_t> next_serial{1};
  RelayTimings timings;
};

// The relay's one handler bound to its shared state.
using RelayRouter = std::shared_ptr<RelayState>;

RelayOrigin new_relay_origin(const Url& origin);
// The first origin whose host equals the request's first `host` value, ASCII case ignored;
// none without a visible `host` value. The pointer refers into `state.origins`.
const RelayOrigin* find_relay_origin(const RelayState& state, const http::HeaderMap& headers);
// The registered handle of the lease, or null (also when the registry is poisoned).
std::shared_ptr<TunnelHandle> lookup_tunnel(RelayState& state, const Uuid& lease_id);
// Registers a newly authenticated tunnel, replacing any older one of the lease; returns its
// serial (taken even when a poisoned registry refuses the entry).
std::uint64_t register_tunnel(RelayState& state, const Uuid& lease_id, std::shared_ptr<TunnelHandle> handle);
// Removes the lease's entry only while it still holds `serial`.
void unregister_tunnel(RelayState& state, const Uuid& lease_id, std::uint64_t serial);

RelayRouter build_relay_router(protocol::ApiContext api, std::vector<Url> origins);

// A bound, listening socket.
class RelayListener {
 public:
  // Throws boost::system::system_error.
  static RelayListener bind(const boost::asio::any_io_executor& executor, const http::TcpEndpoint& endpoint);
  RelayListener(RelayListener&&) noexcept;
  RelayListener& operator=(RelayListener&&) noexcept;
  ~RelayListener();
  // The address actually bound: "127.0.0.1:4100", "[::1]:4100".
  std::string address() const;

 private:
  friend class RelayServer;
  struct Impl;
  explicit RelayListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Serves the relay until destroyed.
class RelayServer {
 public:
  RelayServer(RelayListener listener, RelayRouter router);
  RelayServer(RelayServer&&) noexcept;
  RelayServer& operator=(RelayServer&&) noexcept;
  ~RelayServer();
  // Completes once serving has ended on its own (the listener can no longer accept), with the
  // reason; never while the relay serves. Cancellable.
  boost::asio::awaitable<Error> wait_end();

 private:
  std::unique_ptr<http::HttpServer> server_;
};

}  // namespace kolvi::tunnel
