#pragma once
// The tunnel client: keeps one authenticated WebSocket to the relay, carries the relay's
// tunneled requests and WebSockets to the local gateway, and reconnects with back-off.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/shutdown_signal.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"

namespace kolvi::tunnel {

// "wss://host[:port]/__kolvi/tunnel" for an https preview, "ws://..." otherwise; the default
// port is left out, and so are the preview's path, query and credentials.
std::string tunnel_url(const Url& preview_url);

// The reconnection schedule: doubling from 1 s up to 15 s, restarting after a session.
struct Backoff {
  std::chrono::seconds delay{1};
  std::uint32_t attempt = 0;
  bool connected_once = false;

  void after_session();
  void after_failed_attempt();
  // "Preview tunnel disconnected. Reconnecting in 2s (attempt 1)..."
  std::string notice() const;
};

// Timings, shortened by tests; the program uses the defaults.
struct TunnelClientTimings {
  // Connecting, TLS and the WebSocket handshake together: a relay host that went away without
  // a word, or a relay that takes connections and never answers them, would otherwise hold the
  // client in one attempt for good.
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds auth_timeout{5000};
  std::chrono::milliseconds ping_interval{15000};
  // One second of back-off lasts this long (the notice still counts whole seconds).
  std::chrono::milliseconds backoff_second{1000};
};

// Writes one notice line (the program passes its standard-error writer).
using NoticeSink = std::function<void(std::string_view)>;

// Runs until `shutdown` is set (or the task is cancelled). Never fails. Spawn it on the
// io_context's executor: it makes its own strands for the connection and for each stream.
boost::asio::awaitable<void> run_tunnel_client(Url preview_url, std::string tunnel_secret, Uuid lease_id,
                                               boost::asio::ip::tcp::endpoint gateway_addr, ShutdownSignal shutdown,
                                               NoticeSink notice, TunnelClientTimings timings = {});

}  // namespace kolvi::tunnel
