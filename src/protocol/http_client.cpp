#include "protocol/http_client.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <unordered_map>

#include "base/error.hpp"

namespace kolvi::protocol {

Transfer::~Transfer() {
  if (easy) curl_easy_cleanup(easy);
  if (headers) curl_slist_free_all(headers);
}

std::string Transfer::error_text() const {
  if (cancelled) return "the call was cancelled";
  if (queue_timeout) return "no connection to the kolvi app came free within 8 seconds";
  if (too_large) return "the answer is larger than " + std::to_string(kMaxAnswerBytes / (1024 * 1024)) + " MiB";
  std::string text = curl_easy_strerror(result);
  if (errbuf[0] != '\0') text += ": " + std::string(errbuf);
  return text;
}

HttpClient::HttpClient(std::string_view roots) : roots_(roots) {
  multi_ = curl_multi_init();
  if (!multi_) throw Error("Failed to build the HTTP client");
  // Transfers are started only while fewer than kMaxConnections run, and curl keeps no more
  // than as many connections in its cache, closing the oldest idle one beyond. (Its own total
  // cap is not used: a transfer it parks waits until its time-out if the connection it waits
  // for has already gone.)
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxConnections));
  thread_ = std::thread([this] { run(); });
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  // The last reference can only fall on the curl thread if a completion could not be
  // posted; never join ourselves.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
  curl_multi_cleanup(multi_);
}

void HttpClient::command(Command c) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(c));
  }
  curl_multi_wakeup(multi_);
}

void HttpClient::finish(const std::shared_ptr<Transfer>& t) {
  // Resume the caller on its own executor, never on this thread.
  if (auto completion = std::move(t->completion)) std::move(*completion).post();
}

// Adds a queued transfer to curl with what is left of its time; false when none is left.
bool HttpClient::begin(const std::shared_ptr<Transfer>& t, std::chrono::steady_clock::time_point now) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->deadline - now);
  // With less time than this left, a call would only open a connection to abandon it.
  if (left < std::chrono::milliseconds(250)) {
    t->queue_timeout = true;
    t->result = CURLE_OPERATION_TIMEDOUT;
    finish(t);
    return false;
  }
  curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  if (CURLMcode rc = curl_multi_add_handle(multi_, t->easy); rc != CURLM_OK) {
    t->result = CURLE_FAILED_INIT;
    snprintf(t->errbuf, sizeof t->errbuf, "%s", curl_multi_strerror(rc));
    finish(t);
    return false;
  }
  return true;
}

void HttpClient::run() {
  using clock = std::chrono::steady_clock;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::deque<std::shared_ptr<Transfer>> waiting;  // in order of arrival
  std::vector<Command> commands;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      commands.swap(commands_);
    }
    for (auto& c : commands) {
      auto& t = c.transfer;
      if (c.cancel) {
        if (auto it = active.find(t->easy); it != active.end()) {
          curl_multi_remove_handle(multi_, t->easy);
          active.erase(it);
        } else if (auto w = std::find(waiting.begin(), waiting.end(), t); w != waiting.end()) {
          waiting.erase(w);
        } else {
          continue;  // already finished
        }
        t->cancelled = true;
        finish(t);
      } else if (t->cancel_requested) {
        t->cancelled = true;
        finish(t);
      } else {
        waiting.push_back(std::move(t));
      }
    }
    commands.clear();
    // Start what the connection bound allows, and fail the calls whose time ran out waiting.
    const auto now = clock::now();
    while (!waiting.empty() && active.size() < kMaxConnections) {
      auto t = std::move(waiting.front());
      waiting.pop_front();
      if (begin(t, now)) active.emplace(t->easy, std::move(t));
    }
    std::erase_if(waiting, [&](const std::shared_ptr<Transfer>& t) {
      if (t->deadline > now) return false;
      t->queue_timeout = true;
      t->result = CURLE_OPERATION_TIMEDOUT;
      finish(t);
      return true;
    });
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    bool freed = false;
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      auto it = active.find(m->easy_handle);
      if (it == active.end()) continue;
      auto t = it->second;
      active.erase(it);
      t->result = m->data.result;
      curl_multi_remove_handle(multi_, t->easy);
      finish(t);
      freed = true;
    }
    if (freed && !waiting.empty()) continue;  // start the next ones at once
    int wait_ms = 10000;
    for (const auto& t : waiting) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->deadline - now).count() + 1;
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
    }
    curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
  }
  // Only reached when no caller holds the client, so nothing is waiting on these.
  for (auto& [easy, t] : active) curl_multi_remove_handle(multi_, easy);
}

}  // namespace kolvi::protocol
