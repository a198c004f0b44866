#pragma once
// Test helper: run one coroutine to completion on its own io_context.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>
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

}  // namespace kolvi::testing
