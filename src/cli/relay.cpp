// `kolvi relay`: checks the relay's settings, binds its listener and serves until the listener
// fails or the process is ended.
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/error.hpp"
#include "base/heap_trim.hpp"
#include "base/utf8.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/runtime.hpp"
#include "protocol/api.hpp"
#include "tunnel/relay.hpp"

namespace kolvi::cli {
namespace asio = boost::asio;

namespace {

asio::ip::tcp::endpoint endpoint_of(const SocketAddress& address) {
  if (address.v6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(address.ip.begin(), address.ip.end(), bytes.begin());
    return {asio::ip::address_v6(bytes), address.port};
  }
  asio::ip::address_v4::bytes_type bytes;
  std::copy(address.ip.begin(), address.ip.begin() + 4, bytes.begin());
  return {asio::ip::address_v4(bytes), address.port};
}

}  // namespace

asio::awaitable<void> run_relay(const Url& app, const Relay& args) {
  if (args.origins.empty()) throw Error("Provide at least one preview origin");
  if (trim_white_space(args.secret).empty()) throw Error("Provide KOLVI_RELAY_SECRET");
  // Such a secret could never be sent to the web app: every tunnel and review link would be
  // refused while the relay looked healthy (a CRLF environment file leaves a carriage return).
  if (!protocol::credential_fits_header(args.secret))
    throw Error("Provide KOLVI_RELAY_SECRET", {"the secret contains a control character and cannot be sent in a header"});
  // The secret is the credential exactly as given: white space inside it counts.
  protocol::ApiContext api = protocol::api_context_new(app, args.secret);
  raise_open_files_limit();

  // Connections run on the runtime's own executor, not behind the runner's strand.
  auto executor = runtime_executor(co_await asio::this_coro::executor);
  std::optional<tunnel::RelayListener> listener;
  try {
    listener.emplace(tunnel::RelayListener::bind(executor, endpoint_of(args.listen)));
  } catch (const boost::system::system_error& e) {
    throw Error("Could not bind relay listener", {e.code().message()});
  }
  // The address actually bound, so that a system-chosen port can be reached.
  print_line("kolvi relay listening on " + listener->address());

  tunnel::RelayServer server(std::move(*listener), tunnel::build_relay_router(std::move(api), args.origins));
  // What bursts of connections and refused tunnels leave free on the heap goes back to the system.
  FreeHeapTrimmer trimmer(executor);
  // The relay runs until the process is ended from outside, or until its listener fails.
  const Error reason = co_await server.wait_end();
  throw Error::wrap("Relay server ended unexpectedly", reason);
}

}  // namespace kolvi::cli
