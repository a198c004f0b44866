#pragma once
// The local preview gateway, as the share command drives it:
//
//   auto listener = GatewayListener::bind(executor, gateway_port);   // before asking the web app
//   ...start the lease...
//   auto router = build_gateway_router(api, app_addr, lease_id, preview_url, project_id, usage);
//   GatewayServer server = serve_gateway(std::move(listener), router, /*behind_tunnel=*/false);
//   ...heartbeat until the share ends...
//   // destroying `server` stops accepting and lets open exchanges finish
//
// Serving ends on its own only when the listener fails. Beast stays out of this header.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "http/headers.hpp"
#include "gateway/usage_counter.hpp"
#include "protocol/api.hpp"

namespace boost::asio {
class any_io_executor;
}

namespace kolvi::http {
class HttpServer;
}

namespace kolvi::gateway {

struct GatewayState;

// The gateway's one handler bound to its shared state: every request, whatever its method and
// path, goes to the same handler with this state.
using GatewayRouter = std::shared_ptr<GatewayState>;

// Derives the state for one share. `app_addr` is the local app (127.0.0.1:PORT).
GatewayRouter build_gateway_router(protocol::ApiContext api, const http::TcpEndpoint& app_addr, Uuid lease_id,
                                   const Url& preview_url, Uuid project_id, UsageCounter usage);

// A listening socket on 127.0.0.1.
class GatewayListener {
 public:
  // Port 0 lets the system choose. Throws boost::system::system_error (e.g. address in use).
  static GatewayListener bind(const boost::asio::any_io_executor& executor, std::uint16_t port);
  GatewayListener(GatewayListener&&) noexcept;
  GatewayListener& operator=(GatewayListener&&) noexcept;
  ~GatewayListener();
  // The port actually bound.
  std::uint16_t port() const;
  // "127.0.0.1:PORT".
  std::string address() const;

 private:
  friend class GatewayServer;
  struct Impl;
  explicit GatewayListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Serves the gateway until destroyed.
class GatewayServer {
 public:
  // Behind the tunnel the gateway takes longer request heads (see gateway_request_head_limit).
  GatewayServer(GatewayListener listener, GatewayRouter router, bool behind_tunnel);
  GatewayServer(GatewayServer&&) noexcept;
  GatewayServer& operator=(GatewayServer&&) noexcept;
  // Stops accepting; idle connections close, open exchanges finish, then their connections close.
  ~GatewayServer();
  std::uint16_t port() const;
  // Completes once serving has ended on its own (the listener can no longer accept), with the
  // reason; never while the gateway serves. Cancellable.
  boost::asio::awaitable<Error> wait_end();

 private:
  std::unique_ptr<http::HttpServer> server_;
  std::uint16_t port_ = 0;
};

inline GatewayServer serve_gateway(GatewayListener listener, GatewayRouter router, bool behind_tunnel) {
  return GatewayServer(std::move(listener), std::move(router), behind_tunnel);
}

}  // namespace kolvi::gateway
