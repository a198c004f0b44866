// `kolvi login`: pairs this device with an account and stores the credential it hands out.
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/credential_store.hpp"
#include "cli/pairing.hpp"
#include "protocol/api.hpp"

namespace kolvi::cli {

// Requests and callbacks are named rather than built inside the co_await expressions: GCC 12
// destroys some temporaries of a co_await expression twice.
boost::asio::awaitable<void> run_login(const Url& app) {
  namespace p = kolvi::protocol;
  // Pairing happens before there is a credential: no Authorization on these calls.
  const p::ApiContext ctx = p::api_context_new(app, std::nullopt);
  const PairingSecret secret = new_pairing_secret();
  const p::CliRequest begin = p::req::Begin{secret.challenge};
  const p::Pairing pairing = co_await p::api_post<p::Pairing>(ctx, begin);
  print_line("Open " + pairing.url + " in your browser.");
  print_line("Terminal code: " + pairing.code);

  const PairingClock clock = steady_pairing_clock();
  const auto deadline = clock.now() + pairing_lifetime;
  const p::CliRequest exchange_request = p::req::Exchange{pairing.id, secret.verifier};
  const std::function<boost::asio::awaitable<std::optional<std::string>>()> exchange =
      [&]() -> boost::asio::awaitable<std::optional<std::string>> {
    p::Exchange answer = co_await p::api_post<p::Exchange>(ctx, exchange_request);
    co_return std::move(answer.token);
  };
  const std::string token = co_await poll_for_token(exchange, deadline, clock);
  // A token that no later call could carry would replace a working credential with a dead one
  // behind a success line; white space at its ends is trimmed on reading and does not count.
  if (!p::credential_fits_header(trim_white_space(token)))
    throw Error("Invalid response from kolvi", {"the device credential contains a control character"});
  store_credential(ctx.origin, token);
  print_line("Signed in. Revoke this device from CLI devices in kolvi.");
}

}  // namespace kolvi::cli
