#include "base/worker_contexts.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Deadlines fire when their own time passes, whatever the order they were set in, and never once
// cleared or moved later: on a worker context, and on a strand of a context that several threads
// run.
TEST(DeadlineTest, FiresAtItsOwnTimeUnlessClearedOrMoved) {
  namespace asio = boost::asio;
  using Clock = Deadline::Clock;
  using std::chrono::milliseconds;
  for (const bool on_workers : {true, false}) {
    SCOPED_TRACE(on_workers ? "worker context" : "strand");
    std::optional<WorkerContexts> runtime;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    asio::any_io_executor ex;
    if (on_workers) {
      runtime.emplace(2);
      ex = runtime->main().get_executor();
    } else {
      ex = asio::make_strand(io);
      for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
    }
    auto on = [&ex](auto f) { asio::post(ex, asio::use_future(f)).get(); };

    std::mutex mutex;
    std::map<std::string, Clock::duration> fired;
    const auto start = Clock::now();
    std::map<std::string, std::optional<Deadline>> deadlines;
    on([&] {
      for (const char* name : {"late", "early", "cleared", "moved", "renewed"})
        deadlines[name].emplace(ex, [&, name] {
          std::lock_guard lock(mutex);
          fired[name] = Clock::now() - start;
        });
      deadlines["late"]->expires_after(milliseconds(900));
      deadlines["early"]->expires_after(milliseconds(150));  // before the one armed
      deadlines["cleared"]->expires_after(milliseconds(50));
      deadlines["cleared"]->clear();
      deadlines["moved"]->expires_after(milliseconds(50));
      deadlines["moved"]->expires_after(milliseconds(400));
      deadlines["renewed"]->expires_after(milliseconds(100));
    });
    std::this_thread::sleep_for(milliseconds(300));
    on([&] { deadlines["renewed"]->expires_after(milliseconds(100)); });  // after it fired: fires again
    std::this_thread::sleep_for(milliseconds(1200));
    on([&] { deadlines.clear(); });
    work.reset();
    for (auto& t : threads) t.join();

    std::lock_guard lock(mutex);
    EXPECT_FALSE(fired.contains("cleared"));
    ASSERT_TRUE(fired.contains("early") && fired.contains("moved") && fired.contains("late") && fired.contains("renewed"));
    EXPECT_GE(fired["early"], milliseconds(150));
    EXPECT_GE(fired["moved"], milliseconds(400));
    EXPECT_GE(fired["late"], milliseconds(900));
    EXPECT_GE(fired["renewed"], milliseconds(400));
    EXPECT_LT(fired["early"], fired["moved"]);
    EXPECT_LT(fired["moved"], fired["late"]);
  }
}

}  // namespace
}  // namespace kolvi
