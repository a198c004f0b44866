/*
 * Tests of the CLI runtime: how an outcome becomes an exit status and text on stdout or stderr,
 * how terminal_text escapes control and malformed bytes, how run_main runs the main coroutine away
 * from the calling thread and ends leftover tasks before reporting, how a failed stdout write
 * stops the process, and how the open-files soft limit is raised. Each stream is a tmpfile-backed
 * Capture passed in place of stdout or stderr, so its whole content can be compared exactly.
 */
#include "cli/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "cli/cli.hpp"
#include "cli/console.hpp"

namespace kolvi::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A FILE whose contents can be read back.
struct Capture {
  // An anonymous temporary file: it is removed when the destructor closes it, so nothing is left
  // on disk.
  std::FILE* file = std::tmpfile();
  ~Capture() { std::fclose(file); }
  std::string text() const {
    // Buffered writes must reach the file before it is rewound and read from the start.
    std::fflush(file);
    std::string out;
    std::rewind(file);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
    return out;
  }
};

// Forwards the capture files, so each case reads what report_outcome wrote to each stream.
int report(std::exception_ptr outcome, Capture& out, Capture& err) {
  return report_outcome(outcome, out.file, err.file);
}

TEST(ReportOutcome, MapsEachResultToItsStatusAndStream) {
  struct Case {
    std::exception_ptr outcome;
    int status;
    const char* out;
    const char* err;
  };
  // A null outcome gives status 0 and no output. An Error's causes follow a blank line and "Caused
  // by:". A single cause is indented four spaces without a number. Several are numbered from 0,
  // and a cause's later lines align under its text: "b\nc" becomes "1: b" and then "c" indented
  // seven spaces. A plain std::exception gets the same "Error: " prefix. A CliExit carries its own
  // text, a flag (true sends it to stderr) and its status.
  const Case cases[] = {
      {nullptr, 0, "", ""},
      {std::make_exception_ptr(Error("The pairing expired. Run kolvi login again.")), 1, "",
       "Error: The pairing expired. Run kolvi login again.\n"},
      {std::make_exception_ptr(Error("Could not bind the local preview gateway", {"Address already in use"})), 1, "",
       "Error: Could not bind the local preview gateway\n\nCaused by:\n    Address already in use\n"},
      {std::make_exception_ptr(Error("top", {"a", "b\nc", "d"})), 1, "",
       "Error: top\n\nCaused by:\n    0: a\n    1: b\n       c\n    2: d\n"},
      {std::make_exception_ptr(std::runtime_error("plain")), 1, "", "Error: plain\n"},
      {std::make_exception_ptr(CliExit{"kolvi 0.1.1\n", false, 0}), 0, "kolvi 0.1.1\n", ""},
      {std::make_exception_ptr(CliExit{"error: x\n", true, 2}), 2, "", "error: x\n"},
      // The web app's words are shown, never obeyed by the terminal.
      {std::make_exception_ptr(Error("Lease ended", {"\x1b]0;owned\x07\x1b[2J"})), 1, "",
       "Error: Lease ended\n\nCaused by:\n    \\x1b]0;owned\\x07\\x1b[2J\n"},
  };
  // Fresh captures per case, so output from one case can never show up in the next.
  for (const auto& c : cases) {
    Capture out, err;
    EXPECT_EQ(report(c.outcome, out, err), c.status);
    EXPECT_EQ(out.text(), c.out);
    EXPECT_EQ(err.text(), c.err);
  }
}

TEST(TerminalText, ShowsControlsAndBrokenBytesAsEscapes) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  const Case cases[] = {
      {"plain words", "plain words"},
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {"Sch\xc3\xb6n \xe2\x9c\x93 \xf0\x9f\x98\x80", "Sch\xc3\xb6n \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"over\rwrite\b", "over\\x0dwrite\\x08"},
      {std::string_view("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      // C1 controls: an eight-bit CSI, and the next-line control.
      {"\xc2\x9b" "2J \xc2\x85 \xc2\xa0", "\\u009b2J \\u0085 \xc2\xa0"},
      // Bytes that are not UTF-8, one escape each: a lone CSI byte, a cut sequence, an overlong one.
      {"\x9b" "2J \xe2\x9c \xc0\xaf", "\\x9b2J \\xe2\\x9c \\xc0\\xaf"},
  };
  // Streams the raw input on failure, so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(terminal_text(c.text), c.shown) << c.text;
}

// The 5 ms timer shows that run_main waits for an awaiting coroutine to finish; success leaves
// stderr empty and gives status 0.
TEST(RunMain, SuccessWritesNothing) {
  Capture out, err;
  std::atomic<bool> ran{false};
  const int status = run_main(
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        co_await timer.async_wait(asio::use_awaitable);
        ran = true;
      },
      out.file, err.file);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(err.text(), "");
}

// The report comes only after every task of the runtime is gone: nothing a still-running task
// writes can follow it.
TEST(RunMain, TasksAreCancelledBeforeTheErrorReport) {
  Capture out, err;
  // Shared so the detached task and its Guard can use it after the runner returns. It goes to 1
  // when the task starts and back to 0 when the task's frame is destroyed.
  auto task_alive = std::make_shared<std::atomic<int>>(0);
  std::FILE* stream = err.file;
  const int status = run_main(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // A detached task that writes "notice" to stderr every millisecond until it is ended.
        asio::co_spawn(
            ex,
            [stream, task_alive]() -> asio::awaitable<void> {
              ++*task_alive;
              struct Guard {
                std::shared_ptr<std::atomic<int>> alive;
                ~Guard() { --*alive; }
              } guard{task_alive};
              asio::steady_timer timer(co_await asio::this_coro::executor);
              for (;;) {
                std::fputs("notice\n", stream);
                timer.expires_after(1ms);
                co_await timer.async_wait(asio::use_awaitable);
              }
            },
            asio::detached);
        // After about 30 ms the main coroutine throws, while the notice task is still looping.
        asio::steady_timer timer(ex, 30ms);
        co_await timer.async_wait(asio::use_awaitable);
        throw Error("Heartbeat refused", {"Lease ended"});
      },
      out.file, err.file);
  EXPECT_EQ(status, 1);
  // Zero here proves the detached task was destroyed before run_main returned.
  EXPECT_EQ(*task_alive, 0);
  const std::string text = err.text();
  const std::string report = "Error: Heartbeat refused\n\nCaused by:\n    Lease ended\n";
  ASSERT_GE(text.size(), report.size());
  EXPECT_EQ(text.substr(text.size() - report.size()), report);
  // "notice\n" is 7 characters, so the first "notice\nError" must start exactly 7 characters
  // before the report. The last notice sits directly before the report, and no notice follows it.
  EXPECT_EQ(text.find("notice\nError"), text.size() - report.size() - 7);
}

// run_main returns only after the coroutine has finished, so other_thread is set by then.
TEST(RunMain, TheRunnerSeesAMultiThreadedRuntime) {
  Capture out, err;
  std::atomic<bool> other_thread{false};
  const auto main_thread = std::this_thread::get_id();
  run_main(
      [&]() -> asio::awaitable<void> {
        other_thread = std::this_thread::get_id() != main_thread;
        co_return;
      },
      out.file, err.file);
  EXPECT_TRUE(other_thread);  // the main thread only waits for the result
}

TEST(ConsoleDeathTest, AResultLineThatCannotBeWrittenIsAFatalStop) {
  // The "threadsafe" style re-runs the test binary for the child instead of forking a process that
  // may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // SIGPIPE is ignored, so writing to a pipe whose read end is closed fails with EPIPE instead of
  // killing the child. Exit code 3 marks a failed pipe() call. Reaching _Exit(0) means print_line
  // returned, which fails the expectation of exit code 101 and the stderr message.
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (pipe(fds) != 0) std::_Exit(3);
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        print_line("Preview stopped.");
        std::_Exit(0);
      },
      testing::ExitedWithCode(101), "^failed printing to stdout: Broken pipe");
}

TEST(OpenFilesLimit, TheSoftLimitIsRaisedToTheHardOneAndNeverLowered) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // Skips when the hard limit is unlimited or below 64, because then there is no finite hard limit
  // for the raise to reach.
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) GTEST_SKIP() << "no finite hard limit to raise to";
  rlimit low = before;
  // Lowering the soft limit to 32 gives raise_open_files_limit something to raise.
  low.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  raise_open_files_limit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  raise_open_files_limit();  // at the hard limit already: nothing changes
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  // Restores the starting limits, so later tests run as the process began.
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace kolvi::cli
