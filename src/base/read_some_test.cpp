#include "base/read_some.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/async_test_support.hpp"

namespace kolvi {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using testing::pattern_at;

// Small turns with no wait for delayed acknowledgements.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> connected_pair() {
  auto pair = co_await testing::connected_pair();
  pair.first.set_option(tcp::no_delay(true));
  pair.second.set_option(tcp::no_delay(true));
  co_return pair;
}

// Reads exactly `length` bytes with read_some into pieces of `piece` bytes: true when they
// follow the pattern from `offset`.
asio::awaitable<bool> read_pattern(tcp::socket& socket, std::uint64_t offset, std::size_t length, std::size_t piece) {
  std::vector<char> buffer(piece);
  bool intact = true;
  for (std::size_t got = 0; got < length;) {
    auto [ec, n] = co_await read_some(socket, asio::buffer(buffer.data(), std::min(piece, length - got)));
    if (ec || n == 0) co_return false;
    for (std::size_t i = 0; i < n; ++i) intact = intact && buffer[i] == pattern_at(offset + got + i);
    got += n;
  }
  co_return intact;
}

std::string pattern(std::uint64_t offset, std::size_t length) {
  std::string s(length, '\0');
  for (std::size_t i = 0; i < length; ++i) s[i] = pattern_at(offset + i);
  return s;
}

// A read that waits for bytes that never come fails the test instead of holding it up.
asio::awaitable<bool> within_limit(asio::awaitable<bool> check) {
  auto outcome = co_await (std::move(check) || testing::sleep_for(20s));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

// The turns of a proxied exchange: a message, read until whole (the socket then drained), a
// reply, and the next message only after it: each read after the first waits for an edge.
// Every other turn the next message also follows at once, before the reply is read, so that
// bytes come just after a read that found the socket empty.
asio::awaitable<bool> turns(std::size_t piece) {
  const std::size_t sizes[] = {1, 171, 511, 512, 513, 4096, 65536, 300000};
  auto [writer, reader] = co_await connected_pair();
  std::uint64_t sent = 0, read = 0;
  bool intact = true;
  for (int turn = 0; turn < 400 && intact; ++turn) {
    const std::size_t size = sizes[turn % std::size(sizes)];
    const int messages = turn % 2 ? 2 : 1;
    for (int m = 0; m < messages; ++m) {
      auto text = pattern(sent, size);
      auto write = asio::async_write(writer, asio::buffer(text), asio::use_awaitable);
      auto [written, whole] = co_await (std::move(write) && read_pattern(reader, read, size, piece));
      sent += written;
      read += size;
      intact = intact && whole;
    }
    char reply = 'r';
    co_await asio::async_write(reader, asio::buffer(&reply, 1), asio::use_awaitable);
    co_await asio::async_read(writer, asio::buffer(&reply, 1), asio::use_awaitable);
  }
  co_return intact && sent == read;
}

TEST(ReadSome, EveryByteArrivesInOrderTurnAfterTurn) {
  for (const std::size_t piece : {512, 65536}) {
    EXPECT_TRUE(testing::run_async([&](asio::io_context&) { return within_limit(turns(piece)); })) << "pieces of " << piece;
  }
}

// Bytes written from another thread at random moments, read on a context served by two
// threads: no edge is lost between a read that finds the socket empty and the wait after it.
TEST(ReadSome, NoBytesAreMissedWhenTheyComeFromAnotherThread) {
  constexpr std::size_t total = 4 * 1024 * 1024;
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket reader(io);
  std::thread writer_thread([port = acceptor.local_endpoint().port()] {
    asio::io_context wio;
    tcp::socket writer(wio);
    writer.connect({asio::ip::address_v4::loopback(), port});
    std::mt19937 random(7);
    for (std::uint64_t off = 0; off < total;) {
      const std::size_t n = std::min<std::size_t>(total - off, 1 + random() % 3000);
      asio::write(writer, asio::buffer(pattern(off, n)));
      off += n;
      if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
    }
  });
  acceptor.accept(reader);
  auto done = asio::co_spawn(io, read_pattern(reader, 0, total, 512), asio::use_future);
  std::thread second([&] { io.run(); });
  io.run_for(60s);
  second.join();
  writer_thread.join();
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the read was still waiting";
  EXPECT_TRUE(done.get());
}

// A waiting read ends on the socket's cancel and on its coroutine's cancellation, and the next
// one still gets what comes later; the peer's close ends a read with the bytes before it first.
TEST(ReadSome, EndsOnCancelAndAtTheEndOfTheStream) {
  auto check = []() -> asio::awaitable<bool> {
    auto [writer, reader] = co_await connected_pair();
    std::array<char, 512> buffer{};
    bool fine = true;
    // Drained first, so that the reads below wait for an edge.
    co_await asio::async_write(writer, asio::buffer("x", 1), asio::use_awaitable);
    auto [first_ec, first_n] = co_await read_some(reader, asio::buffer(buffer));
    fine = fine && !first_ec && first_n == 1;

    asio::steady_timer later(co_await asio::this_coro::executor, 50ms);
    auto cancel_soon = [&]() -> asio::awaitable<void> {
      co_await later.async_wait(asio::use_awaitable);
      reader.cancel();
    };
    auto [cancelled, none] = co_await (read_some(reader, asio::buffer(buffer)) && cancel_soon());
    fine = fine && cancelled == asio::error::operation_aborted && none == 0;

    auto raced = co_await (read_some(reader, asio::buffer(buffer)) || testing::sleep_for(50ms));
    fine = fine && raced.index() == 1;

    co_await asio::async_write(writer, asio::buffer("tail", 4), asio::use_awaitable);
    writer.shutdown(tcp::socket::shutdown_send);
    auto [tail_ec, tail_n] = co_await read_some(reader, asio::buffer(buffer));
    fine = fine && !tail_ec && std::string(buffer.data(), tail_n) == "tail";
    auto [end_ec, end_n] = co_await read_some(reader, asio::buffer(buffer));
    fine = fine && end_ec == asio::error::eof && end_n == 0;
    co_return fine;
  };
  EXPECT_TRUE(testing::run_async([&](asio::io_context&) { return within_limit(check()); }));
}

}  // namespace
}  // namespace kolvi
