#include "base/worker_contexts.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

namespace kolvi {
namespace {

// A worker that carries a tunnel gets no new connections while others are free, and gets them
// again once the tunnel is gone.
TEST(WorkerContextsTest, NewConnectionsPassOverAWorkerCarryingATunnel) {
  WorkerContexts runtime(3);
  const auto held = connection_executor(runtime.main().get_executor());
  auto context_of = [](const boost::asio::any_io_executor& ex) {
    return &boost::asio::query(ex, boost::asio::execution::context);
  };
  {
    const TunnelWorkerHold hold(held);
    for (int i = 0; i < 6; ++i)
      EXPECT_NE(context_of(connection_executor(runtime.main().get_executor())), context_of(held)) << i;
  }
  bool again = false;
  for (int i = 0; i < 3; ++i) again = again || context_of(connection_executor(runtime.main().get_executor())) == context_of(held);
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace kolvi
