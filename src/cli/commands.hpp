#pragma once
// The command runner and the commands it dispatches to.
#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"

namespace kolvi::cli {

// Parses the process's command line and runs the chosen command. A refused command line, help
// and version leave as CliExit; a failed command as the exception it threw.
boost::asio::awaitable<void> run_command();

// One per command, each in its own file.
boost::asio::awaitable<void> run_login(const Url& app);
boost::asio::awaitable<void> run_status(const Url& app);
boost::asio::awaitable<void> run_share(const Url& app, const Share& args);
boost::asio::awaitable<void> run_stop(const Url& app, const Stop& args);
boost::asio::awaitable<void> run_relay(const Url& app, const Relay& args);

}  // namespace kolvi::cli
