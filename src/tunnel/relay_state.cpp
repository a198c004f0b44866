// The relay's shared state: origins matched by Host, the tunnel registry, and the server.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstring>

#include "base/ascii.hpp"
#include "http/headers.hpp"
#include "http/server.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/relay_internal.hpp"

namespace kolvi::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Reads the 16 bytes as two 64-bit halves with memcpy, so no alignment is assumed. The second half
// is multiplied before the XOR, so an id whose two halves are equal does not always hash to zero.
std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

RelayOrigin new_relay_origin(const Url& origin) {
  RelayOrigin o;
  o.host = std::string(origin.host().value_or(""));
  if (!o.host.empty() && origin.port()) o.host += ":" + std::to_string(*origin.port());
  o.secure = origin.scheme() == "https";
  // Secure origins take the __Host- prefix. Browsers keep such a cookie only with Secure, Path=/
  // and no Domain, which is exactly what the handler's cookie attributes send.
  o.cookie_name = std::string(o.secure ? "__Host-" : "") + "kolvi-tunnel";
  return o;
}

const RelayOrigin* find_relay_origin(const RelayState& state, const http::HeaderMap& headers) {
  auto it = headers.find("host");
  // find returns the first host field, so a second Host header is never consulted. A value with
  // bytes outside visible ASCII matches no origin.
  if (it == headers.end()) return nullptr;
  std::string_view value = it->value();
  if (!http::is_visible_header_value(value)) return nullptr;
  // Matching ignores ASCII case only, and the first equal origin wins. If two configured URLs
  // reduce to the same host, the earlier one's address is returned.
  for (const auto& origin : state.origins)
    if (ascii_iequals(origin.host, value)) return &origin;
  return nullptr;
}

std::shared_ptr<TunnelHandle> lookup_tunnel(RelayState& state, const Uuid& lease_id) {
  // with_lock yields an empty optional when the registry cannot be used, as the poisoned-registry
  // test shows. value_or turns that into "no tunnel", the same as an unknown lease.
  return state.tunnels
      .with_lock([&](TunnelRegistry& map) -> std::shared_ptr<TunnelHandle> {
        auto it = map.find(lease_id);
        return it == map.end() ? nullptr : it->second.handle;
      })
      .value_or(nullptr);
}

std::uint64_t register_tunnel(RelayState& state, const Uuid& lease_id, std::shared_ptr<TunnelHandle> handle) {
  // The serial comes from the atomic counter outside the lock, so it advances even when the
  // registry refuses the update.
  const std::uint64_t serial = state.next_serial.fetch_add(1);
  // The replaced entry's handle is released outside the lock.
  TunnelEntry replaced;
  state.tunnels.with_lock([&](TunnelRegistry& map) {
    // operator[] creates an empty entry for a new lease. An older entry is moved into `replaced`,
    // so its handle is destroyed only after the lock is released.
    auto& slot = map[lease_id];
    replaced = std::move(slot);
    slot = TunnelEntry{std::move(handle), serial};
  });
  return serial;
}

void unregister_tunnel(RelayState& state, const Uuid& lease_id, std::uint64_t serial) {
  TunnelRegistry::node_type removed;
  state.tunnels.with_lock([&](TunnelRegistry& map) {
    auto it = map.find(lease_id);
    // The serial check stops a replaced tunnel, when it ends late, from removing the newer tunnel
    // registered under the same lease. The extracted node is destroyed after the lock is released.
    if (it != map.end() && it->second.serial == serial) removed = map.extract(it);
  });
}

RelayRouter build_relay_router(protocol::ApiContext api, std::vector<Url> origins) {
  auto state = std::make_shared<RelayState>(std::move(api));
  state->origins.reserve(origins.size());
  for (const auto& url : origins) state->origins.push_back(new_relay_origin(url));
  return state;
}

// ---- listener and server ----

struct RelayListener::Impl {
  tcp::acceptor acceptor;
};

RelayListener::RelayListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayListener::RelayListener(RelayListener&&) noexcept = default;
RelayListener& RelayListener::operator=(RelayListener&&) noexcept = default;
RelayListener::~RelayListener() = default;

RelayListener RelayListener::bind(const asio::any_io_executor& executor, const http::TcpEndpoint& endpoint) {
  return RelayListener(std::make_unique<Impl>(Impl{http_listen(executor, endpoint)}));
}

std::string RelayListener::address() const { return http::endpoint_text(impl_->acceptor.local_endpoint()); }

RelayServer::RelayServer(RelayListener listener, RelayRouter router) {
  // The router is the shared RelayState, captured once and handed to every request's handler call.
  HttpHandler handler = [router = std::move(router)](HttpExchange& ex) { return handle_relay_request(router, ex); };
  server_ = std::make_unique<HttpServer>(std::move(listener.impl_->acceptor), std::move(handler));
}

RelayServer::RelayServer(RelayServer&&) noexcept = default;
RelayServer& RelayServer::operator=(RelayServer&&) noexcept = default;
RelayServer::~RelayServer() = default;

asio::awaitable<Error> RelayServer::wait_end() { return server_->wait_end(); }

}  // namespace kolvi::tunnel
