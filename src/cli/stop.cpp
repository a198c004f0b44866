// `kolvi stop`: ends a project's active preview.
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/credential_store.hpp"
#include "protocol/api.hpp"

namespace kolvi::cli {

boost::asio::awaitable<void> run_stop(const Url& app, const Stop& args) {
  namespace p = kolvi::protocol;
  const p::ApiContext ctx = p::api_context_new(app, load_credential(app));
  // Named, not a temporary of the co_await expression (GCC 12 may destroy those twice).
  const p::CliRequest request = p::req::Stop{.lease_id = std::nullopt, .project_id = args.project};
  co_await p::api_send(ctx, request);
  print_line("Preview stopped.");
}

}  // namespace kolvi::cli
