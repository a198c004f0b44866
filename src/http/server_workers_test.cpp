// The serving loop on the program's worker contexts.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "base/worker_contexts.hpp"
#include "http/server_test_support.hpp"

namespace kolvi::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Connections held open at once land on every worker in turn, and each is served on the thread
// of its own context, including what it starts nearby.
TEST(WorkerContextsTest, ConnectionsAreSpreadOverTheWorkersAndServedThere) {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  bool nearby_on_same_thread = true;
  {
    WorkerContexts runtime(3);
    server_test::ServedForTest served;
    served.serve(runtime.main().get_executor(), [&](HttpExchange& ex) -> asio::awaitable<void> {
      const auto here = std::this_thread::get_id();
      const auto there = co_await asio::co_spawn(
          nearby_executor(co_await asio::this_coro::executor),
          []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }, asio::use_awaitable);
      {
        std::lock_guard lock(mutex);
        threads.insert(here);
        nearby_on_same_thread = nearby_on_same_thread && there == here;
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = "served";
      co_await ex.respond(res);
    });
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < 6; ++i) {
      sockets.push_back(served.connect());
      EXPECT_EQ(served.roundtrip(sockets.back(), "GET / HTTP/1.1\r\nhost: x\r\n\r\n").body(), "served")
          << "connection " << i;
    }
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_TRUE(nearby_on_same_thread);
}

}  // namespace
}  // namespace kolvi::http
