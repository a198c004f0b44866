#include "base/splice.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "base/async_test_support.hpp"

namespace kolvi {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using testing::connected_pair;
using testing::pattern_at;

struct Outcome {
  SpliceEnd end;
  std::uint64_t moved = 0;
  bool intact = false;   // the sink got exactly the body, in order
  std::string left;      // what stayed unread on the source after the body
};

// The app writes `sent` bytes and closes; `length` of them are spliced to a reader that starts
// after `reader_delay` and reads until the splice side closes.
asio::awaitable<Outcome> splice_once(std::uint64_t sent, std::uint64_t length, std::chrono::milliseconds reader_delay) {
  auto [app, from] = co_await connected_pair();
  auto [to, reader] = co_await connected_pair();
  Outcome out;
  auto write_app = [&]() -> asio::awaitable<void> {
    std::vector<char> piece(256 * 1024);
    for (std::uint64_t off = 0; off < sent;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), sent - off));
      for (std::size_t i = 0; i < n; ++i) piece[i] = pattern_at(off + i);
      auto [ec, w] = co_await asio::async_write(app, asio::buffer(piece.data(), n), tuple_awaitable);
      if (ec) co_return;
      off += n;
    }
    app.shutdown(tcp::socket::shutdown_send);
  };
  auto run_splice = [&]() -> asio::awaitable<void> {
    // Well past the readers' delays; the context then runs until this limit's timer is due.
    out.end = co_await splice_exactly(from, to, length, std::chrono::seconds(1), [&](std::size_t n) { out.moved += n; });
    to.shutdown(tcp::socket::shutdown_send);
  };
  auto read_all = [&]() -> asio::awaitable<void> {
    co_await testing::sleep_for(reader_delay);
    std::vector<char> piece(100 * 1024);
    std::uint64_t got = 0;
    bool in_order = true;
    for (;;) {
      auto [ec, n] = co_await reader.async_read_some(asio::buffer(piece), tuple_awaitable);
      for (std::size_t i = 0; i < n && in_order; ++i) in_order = piece[i] == pattern_at(got + i);
      got += n;
      if (ec) break;
    }
    out.intact = in_order && got == length;
  };
  co_await (write_app() && run_splice() && read_all());
  std::vector<char> rest(sent);
  auto [ec, n] = co_await asio::async_read(from, asio::buffer(rest), tuple_awaitable);
  out.left.assign(rest.data(), n);
  co_return out;
}

// The body reaches the sink whole and in order, every byte is reported, and nothing past its
// length is taken from the source: small bodies, bodies past a pipe's room, long bodies that a
// fast reader takes (the pipe grows), and a reader that starts late. All on one thread, one
// after another, so later ones reuse the pipes that earlier ones gave back.
TEST(SpliceTest, MovesExactlyTheBodyAndLeavesWhatFollows) {
  struct Case {
    std::uint64_t length;
    std::chrono::milliseconds reader_delay;
  } cases[] = {
      {1, {}},
      {64 * 1024 + 1, {}},
      {9 * 1024 * 1024 + 7, {}},
      {5 * 1024 * 1024, std::chrono::milliseconds(300)},
      {9 * 1024 * 1024 + 7, {}},
      {100 * 1000, std::chrono::milliseconds(100)},
  };
  testing::run_async([&](asio::io_context&) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      const std::string after = "NEXT";
      auto out = co_await splice_once(c.length + after.size(), c.length, c.reader_delay);
      EXPECT_EQ(out.end, SpliceEnd::done) << c.length;
      EXPECT_EQ(out.moved, c.length) << c.length;
      EXPECT_TRUE(out.intact) << c.length;
      std::string expected;
      for (std::uint64_t i = 0; i < after.size(); ++i) expected += pattern_at(c.length + i);
      EXPECT_EQ(out.left, expected) << c.length;
    }
  });
}

// A source that ends before the length has failed, after passing on what it had.
TEST(SpliceTest, ASourceThatEndsShortFails) {
  testing::run_async([&](asio::io_context&) -> asio::awaitable<void> {
    for (std::uint64_t sent : {std::uint64_t{0}, std::uint64_t{3 * 1024 * 1024}}) {
      auto out = co_await splice_once(sent, sent + 10, {});
      EXPECT_EQ(out.end, SpliceEnd::source_failed) << sent;
      EXPECT_EQ(out.moved, sent) << sent;
    }
  });
}

}  // namespace
}  // namespace kolvi
