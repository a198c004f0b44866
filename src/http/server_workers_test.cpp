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
  std::optional<HttpServer> server;
  {
    WorkerContexts runtime(3);
    auto handler = [&](HttpExchange& ex) -> asio::awaitable<void> {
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
    };
    server.emplace(http_listen(runtime.main().get_executor(), {asio::ip::make_address("127.0.0.1"), 0}), handler);
    asio::io_context client;
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < 6; ++i) {
      sockets.emplace_back(client).connect(server->local_endpoint());
      asio::write(sockets.back(), asio::buffer(std::string("GET / HTTP/1.1\r\nhost: x\r\n\r\n")));
      beast::flat_buffer buffer;
      http::response<http::string_body> res;
      http::read(sockets.back(), buffer, res);
      EXPECT_EQ(res.body(), "served") << "connection " << i;
    }
    server.reset();
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_TRUE(nearby_on_same_thread);
}

}  // namespace
}  // namespace kolvi::http
