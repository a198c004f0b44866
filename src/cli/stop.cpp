#include "base/error.hpp"
#include "cli/commands.hpp"

namespace kolvi::cli {

boost::asio::awaitable<void> run_stop(const Url&, const Stop&) {
  throw Error("The stop command is not yet available");
  co_return;
}

}  // namespace kolvi::cli
