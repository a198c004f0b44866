#include "base/error.hpp"
#include "cli/commands.hpp"

namespace kolvi::cli {

boost::asio::awaitable<void> run_relay(const Url&, const Relay&) {
  throw Error("The relay command is not yet available");
  co_return;
}

}  // namespace kolvi::cli
