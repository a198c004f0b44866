#include "base/error.hpp"
#include "cli/commands.hpp"

namespace kolvi::cli {

boost::asio::awaitable<void> run_status(const Url&) {
  throw Error("The status command is not yet available");
  co_return;
}

}  // namespace kolvi::cli
