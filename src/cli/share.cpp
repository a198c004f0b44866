// `kolvi share`: binds the gateway, starts the lease, serves the local app (through the tunnel
// when the preview is public) while the heartbeat runs, then stops the lease.
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/error.hpp"
#include "base/heap_trim.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/credential_store.hpp"
#include "cli/heartbeat.hpp"
#include "cli/share_signals.hpp"
#include "cli/runtime.hpp"
#include "gateway/gateway.hpp"
#include "http/headers.hpp"
#include "protocol/api.hpp"
#include "tunnel/tunnel_client.hpp"

namespace kolvi::cli {
namespace asio = boost::asio;
namespace p = kolvi::protocol;

namespace {

bool wants_tunnel(const Url& app, const Share& args) {
  if (args.tunnel) return true;
  if (!is_loopback_host(app)) return true;
  return args.preview_url && args.preview_url->scheme() == "https";
}

}  // namespace

asio::awaitable<void> run_share(const Url& app, const Share& args) {
  raise_open_files_limit();
  const p::ApiContext ctx = p::api_context_new(app, load_credential(app));

  // No app listens on port 0: such a share would be announced online and answer every
  // reviewer with the unavailable refusal.
  if (args.port == 0) throw Error("The local app port must not be 0");
  const bool tunnel = wants_tunnel(app, args);
  if (!tunnel && args.port == args.gateway_port)
    throw Error("Choose a different gateway port from the local app port");

  const http::TcpEndpoint app_addr(asio::ip::address_v4::loopback(), args.port);
  // The gateway's connections must not queue behind the runner's strand.
  auto executor = runtime_executor(co_await asio::this_coro::executor);
  std::optional<gateway::GatewayListener> listener;
  try {
    listener.emplace(gateway::GatewayListener::bind(executor, tunnel ? 0 : args.gateway_port));
  } catch (const boost::system::system_error& e) {
    throw Error("Could not bind the local preview gateway", {e.code().message()});
  }
  const std::uint16_t bound_port = listener->port();

  std::optional<std::string> origin;
  if (!tunnel) {
    // Named after the port actually bound, so a system-chosen port (0) is reachable.
    origin = Url::parse("http://localhost:" + std::to_string(bound_port)).href();
  }
  if (args.preview_url) origin = args.preview_url->href();

  // Listening from here on: a signal while the lease is being started would otherwise end the
  // process with the lease granted and running on the web app until it expires.
  std::optional<ShareSignals> signals;
  signals.emplace(co_await asio::this_coro::executor);
  // Requests are named, never temporaries inside co_await: GCC 12 destroys those twice.
  const p::CliRequest start = p::req::Start{.project_id = args.project, .origin = origin};
  const p::Lease lease = co_await p::api_post<p::Lease>(ctx, start);
  if (signals->arrived()) {
    try {
      const p::CliRequest stop = p::req::Stop{.lease_id = lease.lease_id};
      co_await p::api_send(ctx, stop);
    } catch (const std::exception&) {
    }
    co_return;
  }
  const Url preview_url = Url::parse(lease.origin);

  gateway::UsageCounter usage = gateway::make_usage_counter();
  auto router = gateway::build_gateway_router(ctx, app_addr, lease.lease_id, preview_url, args.project, usage);

  print_line("Preview " + lease.origin + " is online (local port " + std::to_string(args.port) + " via " +
             (tunnel ? "reverse tunnel" : "local gateway") +
             "). Send the client invitation from the project dashboard.");

  ShutdownSignal tunnel_shutdown;
  // The tunnel task and the signal that aborts it; the signal lives as long as the task.
  std::optional<asio::strand<asio::any_io_executor>> tunnel_strand;
  auto abort_tunnel = std::make_shared<asio::cancellation_signal>();
  if (tunnel) {
    if (!lease.tunnel_secret) throw Error("App did not return a tunnel secret");
    tunnel_strand.emplace(asio::make_strand(executor));
    const asio::ip::tcp::endpoint gateway_addr(asio::ip::address_v4::loopback(), bound_port);
    asio::co_spawn(*tunnel_strand,
                   tunnel::run_tunnel_client(preview_url, *lease.tunnel_secret, lease.lease_id, gateway_addr,
                                             tunnel_shutdown, [](std::string_view line) { print_notice(line); }),
                   asio::bind_cancellation_slot(abort_tunnel->slot(), [abort_tunnel](std::exception_ptr) {}));
  }

  std::optional<gateway::GatewayServer> server;
  server.emplace(gateway::serve_gateway(std::move(*listener), router, tunnel));

  // What bursts of connections leave free on the heap goes back to the system while sharing.
  FreeHeapTrimmer trimmer(executor);

  // The share lasts as long as the heartbeat, unless the gateway stops serving first.
  using namespace asio::experimental::awaitable_operators;
  auto heartbeat =
      lease_heartbeat_loop(ctx, lease.lease_id, usage, [](const std::string& line) { print_notice(line); }, *signals);
  // As an optional: the operator's wrapping of a result that cannot be default-constructed
  // never starts the wait under GCC 12.
  auto gateway_end = [](gateway::GatewayServer& s) -> asio::awaitable<std::optional<Error>> {
    co_return co_await s.wait_end();
  }(*server);
  auto ended = co_await (std::move(heartbeat) || std::move(gateway_end));
  // From here a signal has its default action again: the calls that remain are bounded.
  signals.reset();

  tunnel_shutdown.set();
  if (tunnel_strand) {
    // Cancellation is emitted on the task's own strand; the task is not waited for.
    asio::post(*tunnel_strand, [abort_tunnel] { abort_tunnel->emit(asio::cancellation_type::terminal); });
  }

  try {
    const p::CliRequest stop = p::req::Stop{.lease_id = lease.lease_id};
    co_await p::api_send(ctx, stop);
  } catch (const std::exception&) {
    // The lease expires on its own; nothing to tell the user.
  }
  server.reset();
  if (ended.index() == 1) throw Error::wrap("Preview gateway ended unexpectedly", *std::get<1>(ended));
}

}  // namespace kolvi::cli
