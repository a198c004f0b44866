// The serving loop on the program's worker contexts.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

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

// A connection moved between two exchanges keeps every byte: the request that came in the same
// read as the one that asked for the move is answered on the new worker, as are later ones.
TEST(WorkerContextsTest, AConnectionContinuesOnTheWorkerItsExchangeNames) {
  std::mutex mutex;
  std::map<std::string, std::thread::id> served_on;
  std::thread::id target_thread;
  {
    WorkerContexts runtime(3);
    server_test::ServedForTest served;
    served.serve(runtime.main().get_executor(), [&](HttpExchange& ex) -> asio::awaitable<void> {
      const std::string path(ex.request().target());
      if (path == "/move") {
        const auto current = co_await asio::this_coro::executor;
        asio::any_io_executor target = current;
        while (!other_worker(current, target)) target = connection_executor(current);
        const auto thread = co_await asio::co_spawn(
            target, []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
            asio::use_awaitable);
        std::lock_guard lock(mutex);
        target_thread = thread;
        ex.continue_on(target);
      }
      {
        std::lock_guard lock(mutex);
        served_on[path] = std::this_thread::get_id();
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = path;
      co_await ex.respond(res);
    });
    auto socket = served.connect();
    // A lost request fails the test instead of hanging it.
    const timeval wait{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    asio::write(socket, asio::buffer(std::string("GET /move HTTP/1.1\r\nhost: x\r\n\r\n"
                                                 "GET /pipelined HTTP/1.1\r\nhost: x\r\n\r\n")));
    EXPECT_EQ(served.roundtrip(socket, "").body(), "/move");
    EXPECT_EQ(served.roundtrip(socket, "").body(), "/pipelined");
    EXPECT_EQ(served.roundtrip(socket, "GET /later HTTP/1.1\r\nhost: x\r\n\r\n").body(), "/later");
  }
  ASSERT_EQ(served_on.size(), 3u);
  EXPECT_NE(served_on["/move"], target_thread);
  EXPECT_EQ(served_on["/pipelined"], target_thread);
  EXPECT_EQ(served_on["/later"], target_thread);
}

}  // namespace
}  // namespace kolvi::http
