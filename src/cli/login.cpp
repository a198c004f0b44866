#include "base/error.hpp"
#include "cli/commands.hpp"

namespace kolvi::cli {

boost::asio::awaitable<void> run_login(const Url&) {
  throw Error("The login command is not yet available");
  co_return;
}

}  // namespace kolvi::cli
