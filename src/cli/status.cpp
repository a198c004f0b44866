// `kolvi status`: a line per project of the account, with its preview state.
#include <string>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/credential_store.hpp"
#include "protocol/api.hpp"

namespace kolvi::cli {

boost::asio::awaitable<void> run_status(const Url& app) {
  namespace p = kolvi::protocol;
  const p::ApiContext ctx = p::api_context_new(app, load_credential(app));
  const p::CliRequest request = p::req::Projects{};
  const p::Projects answer = co_await p::api_post<p::Projects>(ctx, request);
  for (const p::Project& project : answer.projects) {
    // A project without a preview origin still gets its two separating spaces.
    print_line(project.id.to_string() + "  " + project.name + "  " +
               (project.online ? "online" : "offline") + "  " + project.preview_origin.value_or(""));
  }
}

}  // namespace kolvi::cli
