#include "base/error.hpp"
#include "cli/commands.hpp"

namespace kolvi::cli {

boost::asio::awaitable<void> run_share(const Url&, const Share&) {
  throw Error("The share command is not yet available");
  co_return;
}

}  // namespace kolvi::cli
