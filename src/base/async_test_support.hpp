#pragma once
// Test helpers for coroutines: run one to completion on its own io_context, wait inside one.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace kolvi::testing {

// Runs `make()`'s coroutine on a fresh io_context served by `threads` threads and returns its
// result (or rethrows its exception). `make` receives the io_context.
template <class Make>
auto run_async(Make make, int threads = 1) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, make(io), boost::asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return future.get();
}

// Both ends of a fresh loopback TCP connection: the connecting one first.
inline boost::asio::awaitable<std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket>> connected_pair() {
  using tcp = boost::asio::ip::tcp;
  const auto ex = co_await boost::asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {boost::asio::ip::address_v4::loopback(), 0});
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), boost::asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(boost::asio::use_awaitable);
  co_return std::pair{std::move(client), std::move(server)};
}

// The byte at offset `i` of a test body: shifted copies and reordered pieces show.
inline char pattern_at(std::uint64_t i) { return static_cast<char>((i * 31 + 7) & 0xff); }

// Lets `d` pass without holding up the coroutine's executor.
inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace kolvi::testing
