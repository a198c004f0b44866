/*
 * Runs a command coroutine on worker contexts, one per usable processor, and waits for its result
 * on the calling thread. It then destroys the workers and turns the result into a report and an
 * exit status. It also raises the soft open-file limit and finds the plain io_context executor
 * behind a strand.
 */
#include "cli/runtime.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "base/error.hpp"
#include "base/worker_contexts.hpp"
#include "cli/cli.hpp"
#include "cli/console.hpp"

namespace kolvi::cli {
namespace {

namespace asio = boost::asio;

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  // Flushing at once keeps the report from sitting in a buffer when the process exits.
  std::fflush(stream);
}

// One worker per processor this process may run on: under taskset or a container's CPU set,
// more would only take turns on the same processors.
unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the affinity call fails or counts zero processors, hardware_concurrency is used instead.
  // That value may be 0, hence the max with 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int run_main(const Runner& runner, std::FILE* out, std::FILE* err) {
  std::exception_ptr outcome;
  {
    std::optional<WorkerContexts> runtime;
    try {
      const unsigned threads = available_processors();
      runtime.emplace(threads);
    } catch (const std::exception& e) {
      write_all(err, "Failed building the Runtime: " + error_debug_form(as_error(e)) + "\n");
      return 101;
    }
    std::promise<void> done;
    auto result = done.get_future();
    // The completion handler runs on a worker thread. The promise hands the result to this thread,
    // which blocks in get.
    asio::co_spawn(asio::make_strand(runtime->main()), runner(), [&done](std::exception_ptr e) {
      if (e)
        done.set_exception(e);
      else
        done.set_value();
    });
    try {
      result.get();
    } catch (...) {
      // The exception is kept rather than reported here, so the runtime is destroyed at the end of
      // the block before anything is written.
      outcome = std::current_exception();
    }
  }  // the runtime is gone before anything is reported
  return report_outcome(outcome, out, err);
}

void raise_open_files_limit() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Nothing changes when the soft limit is already unlimited or has reached a finite hard limit.
  // An unlimited hard limit makes the soft limit unlimited too.
  if (limit.rlim_cur == RLIM_INFINITY || (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur >= limit.rlim_max)) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

asio::any_io_executor runtime_executor(const asio::any_io_executor& current) {
  auto& context = asio::query(current, asio::execution::context);
  // The static_cast holds only when the context behind the executor is an io_context.
  return static_cast<asio::io_context&>(context).get_executor();
}

int report_outcome(std::exception_ptr outcome, std::FILE* out, std::FILE* err) {
  if (!outcome) return 0;
  try {
    std::rethrow_exception(outcome);
  } catch (const CliExit& exit) {
    // A CliExit brings its own text, stream and exit code. Unlike the error paths, no newline is
    // added.
    write_all(exit.to_stderr ? err : out, terminal_text(exit.text));
    return exit.code;
  } catch (const std::exception& e) {
    write_all(err, terminal_text("Error: " + error_debug_form(as_error(e))) + "\n");
    return 1;
  } catch (...) {
    write_all(err, "Error: the command failed in an unexpected way\n");
    return 1;
  }
}

}  // namespace kolvi::cli
