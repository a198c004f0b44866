#pragma once
// The frame every command runs in: one runtime, the runner, then the exit status.
#include <cstdio>
#include <exception>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kolvi::cli {

using Runner = std::function<boost::asio::awaitable<void>()>;

// Builds the runtime (one worker thread per processor, each with its own io_context), runs `runner` on
// it and waits for its result on the calling thread, stops the runtime (every task still
// running is cancelled and destroyed), and only then maps the result to the exit status:
// 0 success, 1 a failed command (the error report on `err`), 2 a refused command line,
// 101 the runtime could not be built.
int run_main(const Runner& runner, std::FILE* out = stdout, std::FILE* err = stderr);

// Raises the soft limit of open files to the hard limit, for the servers: under the usual
// soft limit of 1,024 a relay runs out of descriptors at about a thousand tunnels and then
// answers nobody. Never lowers it; a refusal leaves it as it was, without a word.
void raise_open_files_limit() noexcept;

// The executor of the runtime's own context behind `current` (a strand's, say): servers take
// their connections there, so that they never queue behind the runner's strand.
boost::asio::any_io_executor runtime_executor(const boost::asio::any_io_executor& current);

// The second half of run_main: writes what belongs to `outcome` (null for success) and returns
// the exit status. A failure to write the report is ignored.
int report_outcome(std::exception_ptr outcome, std::FILE* out, std::FILE* err);

}  // namespace kolvi::cli
