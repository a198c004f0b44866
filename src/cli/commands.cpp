// The command runner: the parsed command line decides which command runs.
#include "cli/commands.hpp"

namespace kolvi::cli {

boost::asio::awaitable<void> run_command() {
  const Cli cli = cli_from_arg_matches();
  if (std::holds_alternative<Login>(cli.command)) {
    co_await run_login(cli.app);
  } else if (std::holds_alternative<Status>(cli.command)) {
    co_await run_status(cli.app);
  } else if (auto* share = std::get_if<Share>(&cli.command)) {
    co_await run_share(cli.app, *share);
  } else if (auto* stop = std::get_if<Stop>(&cli.command)) {
    co_await run_stop(cli.app, *stop);
  } else {
    co_await run_relay(cli.app, std::get<Relay>(cli.command));
  }
}

}  // namespace kolvi::cli
