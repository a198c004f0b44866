#include "base/splice.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include "base/worker_contexts.hpp"

namespace kolvi {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPooledPipes = 16;
constexpr std::size_t kCopyPiece = 64 * 1024;
// A pipe holds 64 KiB unless told otherwise: a splice(2) each way per 64 KiB. A body the reader
// takes as fast as it comes moves through a larger one, a sixteenth of the calls; a slow
// reader's pipe stays small, so that it never holds more than that of the app's bytes.
constexpr int kSmallPipe = 64 * 1024;
constexpr int kLargePipe = 1024 * 1024;
// Pipes emptied into the sink in a row without waiting for it: the reader keeps up.
constexpr int kFreeRoundsToGrow = 16;

// An empty pipe, reused: every stream on this thread would otherwise cost three system calls
// to make its pipe and close it.
struct Pipe {
  int read = -1;
  int write = -1;
};

thread_local std::vector<Pipe> pipe_pool;

struct PipeLease {
  Pipe pipe;
  bool empty = true;
  bool valid = false;
  bool large = false;

  PipeLease() {
    if (!pipe_pool.empty()) {
      pipe = pipe_pool.back();
      pipe_pool.pop_back();
      valid = true;
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      pipe = {fds[0], fds[1]};
      valid = true;
    }
  }
  // Best effort: a pipe that cannot grow (the system's limit on pipe sizes) works as it is.
  void grow() {
    if (!large && ::fcntl(pipe.write, F_SETPIPE_SZ, kLargePipe) >= kLargePipe) large = true;
  }
  ~PipeLease() {
    if (!valid) return;
    // A pooled pipe starts small again for the next body.
    if (large && empty && ::fcntl(pipe.write, F_SETPIPE_SZ, kSmallPipe) < 0) empty = false;
    if (empty && pipe_pool.size() < kPooledPipes) {
      pipe_pool.push_back(pipe);
      return;
    }
    ::close(pipe.read);
    ::close(pipe.write);
  }
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;
};

// Puts the socket into non-blocking mode for splice(2) and restores what it was.
struct NonBlocking {
  tcp::socket& socket;
  bool was;
  explicit NonBlocking(tcp::socket& s) : socket(s), was(s.native_non_blocking()) {
    boost::system::error_code ec;
    socket.native_non_blocking(true, ec);
  }
  ~NonBlocking() {
    boost::system::error_code ec;
    if (socket.is_open()) socket.native_non_blocking(was, ec);
  }
};

// The same through this process's memory, where the system cannot splice.
asio::awaitable<SpliceEnd> copy_exactly(tcp::socket& from, tcp::socket& to, std::uint64_t remaining,
                                        const std::function<void(std::size_t)>& moved) {
  auto piece = std::make_unique_for_overwrite<char[]>(kCopyPiece);
  while (remaining > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kCopyPiece));
    auto [ec, n] = co_await from.async_read_some(asio::buffer(piece.get(), want), tuple_awaitable);
    if (ec) co_return SpliceEnd::source_failed;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(piece.get(), n), tuple_awaitable);
    if (wec) co_return SpliceEnd::sink_failed;
    remaining -= n;
    moved(n);
  }
  co_return SpliceEnd::done;
}

}  // namespace

asio::awaitable<SpliceEnd> splice_exactly(tcp::socket& from, tcp::socket& to, std::uint64_t length,
                                          std::chrono::milliseconds sink_limit,
                                          const std::function<void(std::size_t)>& moved) {
  PipeLease lease;
  if (!lease.valid) co_return SpliceEnd::source_failed;
  NonBlocking from_mode(from);
  NonBlocking to_mode(to);
  std::uint64_t remaining = length;
  std::size_t in_pipe = 0;
  int free_rounds = 0;
  for (;;) {
    if (in_pipe == 0) {
      lease.empty = true;
      if (remaining == 0) co_return SpliceEnd::done;
      if (free_rounds >= kFreeRoundsToGrow && remaining >= static_cast<std::uint64_t>(kLargePipe)) lease.grow();
      if (!from.is_open()) co_return SpliceEnd::source_failed;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 1u << 20));
      const ssize_t n = ::splice(from.native_handle(), nullptr, lease.pipe.write, nullptr, want,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        remaining -= static_cast<std::uint64_t>(n);
        in_pipe = static_cast<std::size_t>(n);
        lease.empty = false;
      } else if (n == 0) {
        co_return SpliceEnd::source_failed;  // the body ended before its length
      } else if (errno == EAGAIN) {
        auto [ec] = co_await from.async_wait(tcp::socket::wait_read, tuple_awaitable);
        if (ec) co_return SpliceEnd::source_failed;
        continue;
      } else if ((errno == EINVAL || errno == ENOSYS || errno == EPERM) && remaining == length) {
        co_return co_await copy_exactly(from, to, remaining, moved);  // no splice(2) here
      } else if (errno != EINTR) {
        co_return SpliceEnd::source_failed;
      }
      continue;
    }
    if (!to.is_open()) co_return SpliceEnd::sink_failed;
    const ssize_t n = ::splice(lease.pipe.read, nullptr, to.native_handle(), nullptr, in_pipe,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      in_pipe -= static_cast<std::size_t>(n);
      if (in_pipe == 0) ++free_rounds;
      moved(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      free_rounds = 0;
      // A reader that stopped must not hold both connections for as long as it stays connected.
      bool stalled = false;
      Deadline limit(co_await asio::this_coro::executor, [&] {
        stalled = true;
        boost::system::error_code ignored;
        to.cancel(ignored);
      });
      limit.expires_after(sink_limit);
      auto [ec] = co_await to.async_wait(tcp::socket::wait_write, tuple_awaitable);
      limit.clear();
      if (ec || stalled) co_return SpliceEnd::sink_failed;
    } else if (n == 0 || errno != EINTR) {
      co_return SpliceEnd::sink_failed;
    }
  }
}

}  // namespace kolvi
