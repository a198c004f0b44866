#pragma once
// The program's runtime: one single-threaded io_context per worker thread. A connection and the
// tasks it starts stay on one context, so their handlers never hand over between threads: a
// cross-thread wake-up costs more than the work of a small request.
//
// Code that runs on other executors (tests run one io_context on several threads) gets a new
// strand where a worker runtime would give it a context, so it is correct either way.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kolvi {

// The executor for a new connection: the next worker context in turn when `base` belongs to a
// worker runtime, a new strand on `base`'s context otherwise.
boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& base);

// The executor for a task that belongs with the one running on `current` (a tunnel's streams):
// the same worker context when there is one, a new strand on `current`'s context otherwise.
boost::asio::any_io_executor nearby_executor(const boost::asio::any_io_executor& current);

// The worker context of `wanted` when it and `current` are two different workers of one runtime:
// where a connection on `current` would move to be served beside the work on `wanted`.
std::optional<boost::asio::any_io_executor> other_worker(const boost::asio::any_io_executor& current,
                                                         const boost::asio::any_io_executor& wanted);

// Re-registers an open socket with `to`'s context; what it has read and not taken stays in
// the kernel. No operation may be pending on it. A socket that cannot be moved ends closed.
void move_socket(boost::asio::ip::tcp::socket& socket, const boost::asio::any_io_executor& to);

// While alive, new connections go to the other workers when there are any: the worker of
// `on` carries a tunnel, whose one connection every request of that tunnel crosses. Nothing
// outside a worker runtime.
class TunnelWorkerHold {
 public:
  explicit TunnelWorkerHold(const boost::asio::any_io_executor& on);
  ~TunnelWorkerHold();
  TunnelWorkerHold(const TunnelWorkerHold&) = delete;
  TunnelWorkerHold& operator=(const TunnelWorkerHold&) = delete;

 private:
  std::atomic<int>* holds_ = nullptr;
};

// A time-out that costs no system call to set or clear. Every deadline of a context waits on
// one timer, which is re-armed only when it fires or when a deadline comes before the one it
// waits for: a request sets and clears its time-outs once each, and a timer of its own would
// cost a timerfd_settime and a wake-up for the cancelled wait every time. Each deadline still
// fires when its own time passes.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  // `on_expiry` runs on `executor` when a set deadline passes; every call below is made there.
  Deadline(const boost::asio::any_io_executor& executor, std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void expires_at(Clock::time_point at);
  void expires_after(Clock::duration d) { expires_at(Clock::now() + d); }
  // No expiry until set again; one already on its way is dropped.
  void clear();

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

class WorkerContexts {
 public:
  // Starts `threads` (at least 1) worker threads, each running its own context. Throws when a
  // thread cannot be started.
  explicit WorkerContexts(unsigned threads);
  WorkerContexts(const WorkerContexts&) = delete;
  WorkerContexts& operator=(const WorkerContexts&) = delete;
  // Stops the workers, then destroys every task still pending on any context.
  ~WorkerContexts();

  // The first context: where the command runner and the listeners run.
  boost::asio::io_context& main();

  struct Shared;

 private:
  void shutdown() noexcept;

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> workers_;
};

}  // namespace kolvi
