#pragma once
// The HTTP client under the web app's API calls (for api.cpp alone): one curl multi handle on
// a thread of its own runs every Transfer, at most kMaxConnections at once and the rest queued
// in order of arrival, and hands each finished one back through its Completion. Nothing here
// knows the API: api.cpp builds the transfers, awaits them and reads their answers.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kolvi::protocol {

// Bounds on the client's connections to the web app: at most this many at once (busy and idle
// together), so a flood of calls waits its turn instead of opening a connection each; calls
// beyond it queue, their wait counted in their own 8 seconds.
inline constexpr std::size_t kMaxConnections = 16;

// The most of an answer's body a call takes in. The web app's records are small JSON objects;
// the largest real answer, a feedback list or ticket passed on to the widget, holds texts of a
// few thousand characters each, and even one echoing a full 7 MiB feedback post fits twice.
// A longer body does not read, and is never held beyond this.
inline constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// The awaiting caller's handler, type-erased; completing posts it to the caller's executor.
struct Completion {
  virtual ~Completion() = default;
  virtual void post() && = 0;
};

// One POST on the curl thread. Owned jointly by the caller's frame and the curl thread.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string request_body;
  std::string response_body;
  std::chrono::steady_clock::time_point deadline;  // the end of the call's 8 seconds
  bool head_done = false;  // a final status line and its headers arrived
  long status = 0;
  CURLcode result = CURLE_OK;
  bool cancelled = false;                   // curl thread only, until completion
  bool queue_timeout = false;               // the time ran out before a connection came free
  bool too_large = false;                   // the body passed kMaxAnswerBytes; reading stopped
  std::atomic<bool> cancel_requested{false};  // a cancel may overtake the start command
  char errbuf[CURL_ERROR_SIZE] = {};
  // Set at initiation, taken by the curl thread when the transfer ends.
  std::unique_ptr<Completion> completion;

  ~Transfer();

  // Why the transfer failed, for the error report.
  std::string error_text() const;
};

class HttpClient {
 public:
  explicit HttpClient(std::string_view roots);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  std::string_view roots() const noexcept { return roots_; }

  // Both hand the transfer to the curl thread; its completion is posted when it ends.
  void start(std::shared_ptr<Transfer> t) { command({std::move(t), false}); }
  void cancel(std::shared_ptr<Transfer> t) { command({std::move(t), true}); }

 private:
  struct Command {
    std::shared_ptr<Transfer> transfer;
    bool cancel;
  };

  void command(Command c);
  static void finish(const std::shared_ptr<Transfer>& t);
  bool begin(const std::shared_ptr<Transfer>& t, std::chrono::steady_clock::time_point now);
  void run();

  CURLM* multi_ = nullptr;
  std::string_view roots_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Command> commands_;
  bool stopping_ = false;
};

}  // namespace kolvi::protocol
