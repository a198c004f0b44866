/*
 * Tests the web-app calls end to end against loopback servers that run on threads of their own.
 * TestServer answers each request from a script and records it verbatim, TestProxy plays a forward
 * proxy, and TestPki builds a throwaway certificate authority with the openssl command. Each call
 * runs through run_io on a fresh two-thread io_context, and outcome_of turns a result or an
 * exception into a string so that tables of cases can compare outcomes exactly. ProxyFreeEnv
 * clears the proxy variables so the machine's settings cannot reroute calls.
 */
#include "protocol/api.hpp"
#include "protocol/http_client.hpp"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace kolvi::protocol {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// ---------------------------------------------------------------------------------------------
// A scripted loopback HTTP/1.1 server (optionally TLS) that records each request verbatim.

struct Request {
  std::string head;  // request line and headers, as received
  std::string body;
  // Matches one whole header line exactly, case and spacing included; the request line supplies
  // the CRLF before the first header, and the blank line supplies the CRLF after the last.
  bool has_header(std::string_view line) const {
    return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
  }
  // Only the head is lowered, so `name` must be passed in lower case; the lowered copy is rebuilt
  // on every call.
  bool has_header_named(std::string_view name) const {
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("\r\n" + std::string(name) + ":") != std::string::npos;
  }
};

struct Reply {
  std::string raw;                         // the whole answer as bytes
  std::chrono::milliseconds delay{0};      // before the first byte
  // The default, npos, sends the whole reply at once, so stall and trickle then have no effect.
  size_t stall_at = std::string::npos;     // send raw[0, stall_at), wait `stall`, send the rest
  std::chrono::milliseconds stall{0};
  // When nonzero it takes precedence over stall, and exchange never waits `stall`.
  std::chrono::milliseconds trickle{0};    // if set, the rest goes a byte at a time, this apart
};

// Each line of extra_headers must end in CRLF; Content-Length always matches the body, and
// Connection: close makes the connection's end the end of the exchange.
Reply answer(int status, std::string_view reason, std::string_view body,
             std::string_view extra_headers = "") {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" +
                    std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + std::string(body);
  return Reply{std::move(raw)};
}
Reply json_answer(std::string_view body) {
  return answer(200, "OK", body, "Content-Type: application/json\r\n");
}

class TestServer {
 public:
  using Script = std::function<Reply(const Request&)>;

  // Port 0 lets the system pick a free loopback port. acceptor_ is built from io_, so io_ must
  // stay declared before it; the accept loop is spawned before the thread starts running io_.
  explicit TestServer(Script script, asio::ssl::context* tls = nullptr)
      : script_(std::move(script)), tls_(tls), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping io_ abandons any exchange still waiting or writing; after the join, the script is
  // never called again.
  ~TestServer() {
    io_.stop();
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
  }
  // Returns a copy taken under the lock, since exchange appends from the server thread.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Counts every accepted connection, TLS ones included, and is never decreased.
  int connections() const { return connections_; }
  // The most connections open at the same time.
  int peak_connections() const { return peak_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      ++connections_;
      // Only this loop writes peak_, so loading and then storing cannot lose a larger value; the
      // Open guard in serve lowers open_.
      peak_ = std::max(peak_.load(), ++open_);
      if (tls_) {
        asio::co_spawn(io_, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await exchange(stream);
  }

  // The guard lowers open_ when the coroutine frame goes, whether exchange returned or threw, so
  // open_ counts plain connections still being served.
  asio::awaitable<void> serve(tcp::socket socket) {
    struct Open {
      std::atomic<int>& open;
      ~Open() { --open; }
    } counted{open_};
    co_await exchange(socket);
  }

  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream) {
    std::string buffer;
    // async_read_until may read past the delimiter; head_end is the offset just after it, and any
    // body bytes already read stay in buffer.
    const size_t head_end = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer),
                                                            "\r\n\r\n", asio::use_awaitable);
    Request request{buffer.substr(0, head_end), ""};
    size_t length = 0;
    std::string lower;
    for (char c : request.head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of "\r\ncontent-length:"; stoul skips the space and stops at the CR, so
      // "Content-Length: 42\r\n" gives 42. Without the header the body is taken as empty, and a
      // chunked request body is not read.
      length = std::stoul(lower.substr(at + 17));
    }
    // Reads until the head plus the declared body are in; any bytes past that are dropped.
    while (buffer.size() < head_end + length) {
      char chunk[4096];
      const size_t n = co_await stream.async_read_some(asio::buffer(chunk), asio::use_awaitable);
      buffer.append(chunk, n);
    }
    request.body = buffer.substr(head_end, length);
    {
      std::lock_guard lock(mutex_);
      // The request is recorded before the script runs, so it counts even when its reply is
      // delayed, stalled or never finished.
      requests_.push_back(request);
    }
    // The script runs on the server thread, so whatever it captures must be safe to read from
    // there.
    const Reply reply = script_(request);
    // One timer serves the delay, the stall and each trickled byte.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (reply.delay.count()) {
      timer.expires_after(reply.delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // With stall_at = raw.size() - 3, everything but the last three bytes goes out now.
    const size_t first = std::min(reply.stall_at, reply.raw.size());
    co_await asio::async_write(stream, asio::buffer(reply.raw.data(), first), asio::use_awaitable);
    // Each byte after `first` goes out one trickle interval apart; with stall_at 0 that includes
    // the status line.
    if (reply.trickle.count()) {
      for (size_t i = first; i < reply.raw.size(); ++i) {
        timer.expires_after(reply.trickle);
        co_await timer.async_wait(asio::use_awaitable);
        co_await asio::async_write(stream, asio::buffer(reply.raw.data() + i, 1), asio::use_awaitable);
      }
    } else if (first < reply.raw.size()) {
      // This branch is reached only when trickle is zero and stall_at falls inside the reply.
      timer.expires_after(reply.stall);
      co_await timer.async_wait(asio::use_awaitable);
      co_await asio::async_write(stream, asio::buffer(reply.raw.data() + first, reply.raw.size() - first),
                                 asio::use_awaitable);
    }
    // Connection: close; the client sees the end.
  }

  Script script_;
  asio::ssl::context* tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::atomic<int> connections_{0};
  std::atomic<int> open_{0}, peak_{0};
};

// ---------------------------------------------------------------------------------------------
// Running calls and describing their outcome.

// Runs the coroutine made by `make` on a fresh io_context with two threads.
template <class Make>
auto run_io(Make make) {
  // The calling thread and a helper both run io, so the coroutine's steps and the call completions
  // may land on either; both return once no work is left.
  asio::io_context io;
  auto future = asio::co_spawn(io, make(), asio::use_future);
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  // Rethrows whatever escaped the coroutine.
  return future.get();
}

// "ok <json>", "rejected <status>: <message>" or "error: <message> | <cause> | ...".
std::string outcome_of(std::exception_ptr e) {
  try {
    // Any exception that is neither a Rejected nor an Error propagates out of outcome_of.
    std::rethrow_exception(e);
  } catch (const Rejected& r) {
    // Rejected is tried before Error; a refusal is expected to carry its status and message but
    // never any causes.
    EXPECT_TRUE(r.causes().empty());
    return "rejected " + std::to_string(r.status()) + ": " + r.message();
  } catch (const Error& err) {
    std::string s = "error: " + err.message();
    for (const auto& c : err.causes()) s += " | " + c;
    return s;
  }
}

// The request is taken by value so that a named object outlives the co_await, as the deleted
// overloads in api.hpp demand. Capturing by reference is sound because run_io blocks until the
// coroutine ends.
std::string post_json(const ApiContext& ctx, CliRequest request) {
  return run_io([&]() -> asio::awaitable<std::string> {
    try {
      Json j = co_await api_post<Json>(ctx, request);
      std::string out;
      // Re-serialises the decoded Json, so the text after "ok " is the written form, not the bytes
      // the server sent.
      write_json_value(out, j);
      co_return "ok " + out;
    } catch (...) {
      co_return outcome_of(std::current_exception());
    }
  });
}

// Works like post_json but goes through api_send, which only checks that the answer is JSON.
std::string send(const ApiContext& ctx, CliRequest request) {
  return run_io([&]() -> asio::awaitable<std::string> {
    try {
      co_await api_send(ctx, request);
      co_return "ok";
    } catch (...) {
      co_return outcome_of(std::current_exception());
    }
  });
}

// A non-empty default credential, so most tests send an Authorization header.
ApiContext context_for(const std::string& origin, std::optional<std::string> token = "tok") {
  return api_context_new(Url::parse(origin), std::move(token));
}

// Sets (or unsets, with nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  // The previous value, if any, is kept and put back by the destructor. name_ is held as a
  // pointer, so the name must outlive the object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// No proxy from the machine's environment leaks into the tests.
class ProxyFreeEnv {
 public:
  // Both spellings of each variable are cleared. Each ScopedEnv sits behind a unique_ptr because
  // it has a destructor and no move constructor; a vector growing by value would copy and destroy
  // it, restoring the variable too early.
  ProxyFreeEnv() {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      vars_.emplace_back(std::make_unique<ScopedEnv>(n, nullptr));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

const Uuid kLease = *Uuid::parse("00000000-0000-0000-0000-000000000001");

// ---------------------------------------------------------------------------------------------

TEST(ApiContext, OriginRules) {
  constexpr const char* kOrigin = "Use the kolvi app origin, without a path or credentials";
  constexpr const char* kHttps = "The kolvi app must use HTTPS outside localhost";
  // A nullptr error means the origin must be accepted; otherwise the exact message is expected.
  const std::pair<const char*, const char*> cases[] = {
      {"https://app.kolvi.test", nullptr},
      {"https://app.kolvi.test:8443", nullptr},
      {"https://app.kolvi.test/", nullptr},
      {"http://localhost", nullptr},
      {"http://localhost:3000/", nullptr},
      {"http://127.0.0.1:9", nullptr},
      {"http://[::1]:8080", nullptr},
      {"https://app.kolvi.test/api", kOrigin},
      {"https://app.kolvi.test/?", kOrigin},
      {"https://app.kolvi.test/#", kOrigin},
      {"https://user@app.kolvi.test", kOrigin},
      {"https://:pw@app.kolvi.test", kOrigin},
      {"http://example.com/dashboard", kOrigin},  // the path check comes first
      {"http://127.0.0.2", kHttps},
      {"http://0.0.0.0", kHttps},
      {"http://192.168.1.5", kHttps},
      {"http://localhost.", kHttps},
      {"http://app.kolvi.test", kHttps},
      {"ws://localhost", kHttps},
      {"ftp://localhost", kHttps},
  };
  for (const auto& [origin, error] : cases) {
    try {
      // Each accepted origin builds a new context with a client of its own.
      ApiContext ctx = api_context_new(Url::parse(origin), "t");
      EXPECT_EQ(error, nullptr) << origin << " was accepted";
      // Comparing href values after a fresh parse shows that the origin is stored as it was
      // parsed.
      EXPECT_EQ(ctx.origin.href(), Url::parse(origin).href());
      EXPECT_EQ(ctx.token, "t");
      EXPECT_TRUE(ctx.client);
    } catch (const Error& e) {
      ASSERT_NE(error, nullptr) << origin << ": " << e.message();
      EXPECT_EQ(e.message(), error) << origin;
      // The refusal stands alone, with no causes attached.
      EXPECT_TRUE(e.causes().empty());
    }
  }
}

TEST(ApiContext, CopiesShareTheClient) {
  ApiContext a = context_for("http://localhost:1", std::nullopt);
  // A plain copy: both contexts share one HttpClient through the shared_ptr, and the missing
  // credential stays missing.
  ApiContext b = a;
  EXPECT_EQ(a.client, b.client);
  EXPECT_FALSE(b.token);
}

TEST(ApiCall, RequestOnTheWire) {
  ProxyFreeEnv no_proxy;
  TestServer server([](const Request&) {
    // The lease id arrives in upper case and is checked below in lower case, which shows that
    // to_string normalises it.
    return json_answer(R"({"leaseId":"00000000-0000-0000-0000-00000000000A","origin":"https://p/"})");
  });
  ApiContext ctx = context_for(server.origin(), "s3cret");
  const CliRequest start = req::Start{kLease, "http://localhost:4100/"};
  const Lease lease = run_io([&]() -> asio::awaitable<Lease> {
    co_return co_await api_post<Lease>(ctx, start);
  });
  EXPECT_EQ(lease.lease_id.to_string(), "00000000-0000-0000-0000-00000000000a");
  EXPECT_EQ(lease.origin, "https://p/");
  EXPECT_FALSE(lease.tunnel_secret);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), "POST /api/cli HTTP/1.1");
  EXPECT_TRUE(r.has_header("Content-Type: application/json")) << r.head;
  EXPECT_TRUE(r.has_header("Authorization: Bearer s3cret")) << r.head;
  EXPECT_TRUE(r.has_header("Accept: */*")) << r.head;
  EXPECT_FALSE(r.has_header_named("user-agent")) << r.head;
  EXPECT_FALSE(r.has_header_named("expect")) << r.head;
  // The body is exactly the serialised request.
  EXPECT_EQ(r.body, serialize_cli_request(start));
}

TEST(ApiCall, Credentials) {
  ProxyFreeEnv no_proxy;
  TestServer server([](const Request&) { return json_answer("{}"); });

  // An empty credential still sends "Authorization: Bearer ", while a missing one sends no such
  // header.
  EXPECT_EQ(send(context_for(server.origin(), ""), req::Projects{}), "ok");
  EXPECT_EQ(send(context_for(server.origin(), std::nullopt), req::Projects{}), "ok");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].has_header("Authorization: Bearer ")) << requests[0].head;  // empty, still sent
  EXPECT_FALSE(requests[1].has_header_named("authorization")) << requests[1].head;

  // A credential that cannot be a header value fails before any byte goes out.
  for (const char* bad : {"a\nb", "a\rb", "x\x01", "\x7f"}) {
    // Each bad credential is refused while the transfer is being built, so no connection is made;
    // the two good calls above are all the server sees, hence connections() == 2 below.
    const std::string result = send(context_for(server.origin(), bad), req::Projects{});
    EXPECT_EQ(result.rfind("error: Could not reach the kolvi app | ", 0), 0u) << result;
    EXPECT_EQ(result.find(bad), std::string::npos) << "the credential must not be shown";
  }
  EXPECT_EQ(server.connections(), 2);
}

// Answers each call with the reply of the case that the request's `code` names.
template <class Cases>
TestServer::Script by_case_name(const Cases& cases) {
  // The table is captured by reference, so it must outlive the server; the tests declare the table
  // first, so the server stops before the table goes.
  return [&cases](const Request& r) {
    // The case is chosen by the "code" field of the JSON body, and a name that is not in the table
    // gets a 400.
    const std::string code = read_json(r.body)["code"].get<std::string>();
    for (const auto& c : cases) {
      if (code == c.name) return c.reply;
    }
    return answer(400, "Bad Request", "unknown case");
  };
}

struct OutcomeCase {
  const char* name;
  Reply reply;
  std::string_view expected;  // of api_send; api_post<Json> gives the same except on success
};

TEST(ApiCall, Outcomes) {
  ProxyFreeEnv no_proxy;
  // In "200 cut short" the head promises 20 bytes but only the 6 of {"ok": arrive, so curl reports
  // 14 remaining. A 2xx that ends early is an invalid response, while a refusal that ends early
  // ("refusal cut short") loses its message and gets the generic one.
  const OutcomeCase cases[] = {
      {"200 empty", answer(200, "OK", ""),
       "error: Invalid response from kolvi | EOF while parsing a value at line 1 column 0"},
      {"204", Reply{"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
       "error: Invalid response from kolvi | EOF while parsing a value at line 1 column 0"},
      {"200 not JSON", answer(200, "OK", "<html></html>", "Content-Type: text/html\r\n"),
       "error: Invalid response from kolvi | expected value at line 1 column 1"},
      {"200 JSON as text/plain", answer(200, "OK", R"({"ok":true})", "Content-Type: text/plain\r\n"), "ok"},
      {"200 null", json_answer("null"), "ok"},
      {"200 array", json_answer("[1]\n"), "ok"},
      {"201 true", answer(201, "Created", "true"), "ok"},
      {"200 cut short", Reply{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"ok\":"},
       "error: Invalid response from kolvi | Transferred a partial file: transfer closed with 14 "
       "bytes remaining to read"},
      {"404 with message", answer(404, "Not Found", R"({"message":"No such project","code":7})"),
       "rejected 404: No such project"},
      {"403 with empty message", answer(403, "Forbidden", R"({"message":""})"), "rejected 403: "},
      {"500 html", answer(500, "Internal Server Error", "<h1>boom</h1>", "Content-Type: text/html\r\n"),
       "rejected 500: The kolvi app returned 500 Internal Server Error"},
      {"599 empty", answer(599, "Whatever", ""), "rejected 599: The kolvi app returned 599 <unknown status code>"},
      {"302 not followed", answer(302, "Found", "", "Location: /elsewhere\r\n"),
       "rejected 302: The kolvi app returned 302 Found"},
      {"302 with message", answer(302, "Found", R"({"message":"Moved"})", "Location: /elsewhere\r\n"),
       "rejected 302: Moved"},
      {"message a number", answer(401, "Unauthorized", R"({"message":5})"),
       "rejected 401: The kolvi app returned 401 Unauthorized"},
      {"refusal cut short", Reply{"HTTP/1.1 429 Too Many Requests\r\nContent-Length: 50\r\n\r\n{\"message\":\"x\"}"},
       "rejected 429: The kolvi app returned 429 Too Many Requests"},
      {"interim 100 then 410", Reply{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 410 Gone\r\nContent-Length: 0\r\n\r\n"},
       "rejected 410: The kolvi app returned 410 Gone"},
  };
  TestServer server(by_case_name(cases));
  ApiContext ctx = context_for(server.origin());
  for (const auto& c : cases) {
    // Each case is called twice, once through each entry point; on success api_post<Json> adds the
    // re-serialised answer, so only its "ok " prefix is compared.
    EXPECT_EQ(send(ctx, req::RelayOpen{c.name}), c.expected) << c.name;
    const std::string posted = post_json(ctx, req::RelayOpen{c.name});
    if (c.expected == "ok") EXPECT_EQ(posted.substr(0, 3), "ok ") << c.name;
    else EXPECT_EQ(posted, c.expected) << c.name;
  }
  // Every call was exactly one request: redirects were not followed.
  EXPECT_EQ(server.requests().size(), 2 * std::size(cases));
}

// An answer body past the bound does not read, whichever way its length is given; a refusal's
// then gets the generic message. A length that lies low is taken at its word. An answer read as
// any value is held to a number of values as well.
TEST(ApiCall, AnswersPastTheSizeBound) {
  ProxyFreeEnv no_proxy;
  // The expected message names this bound as 16 MiB.
  constexpr size_t kBound = kMaxAnswerBytes;
  const std::string too_large = "error: Invalid response from kolvi | the answer is larger than 16 MiB";
  // A JSON array of `size` bytes: brackets around spaces.
  auto array_of = [](size_t size) { return "[" + std::string(size - 2, ' ') + "]"; };
  // One chunk and no Content-Length, so the size is known only as the body arrives.
  auto chunked = [](std::string_view status, std::string_view body) {
    std::ostringstream hex;
    hex << std::hex << body.size();
    return Reply{"HTTP/1.1 " + std::string(status) + "\r\nTransfer-Encoding: chunked\r\n\r\n" + hex.str() + "\r\n" +
                 std::string(body) + "\r\n0\r\n\r\n"};
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;  // of api_send; a prefix where it ends in "..."
    // An empty value means api_post<Json> is not run for that case.
    std::string posted = "";  // of api_post<Json> where it differs
  };
  // An array of `count` zeros: as many values, and one for the array.
  auto zeros = [](size_t count) {
    // zeros(n) is 2n+1 bytes, so zeros(262144) is 524289 bytes: far under the byte bound, yet one
    // value over kMaxAnswerValues. Only api_post<Json> counts values, which is why api_send still
    // says ok.
    std::string text = "[0";
    for (size_t i = 1; i < count; ++i) text += ",0";
    return text + "]";
  };
  // About 4 MiB of headers with no blank line ever ending them; only the start of the outcome is
  // checked, since the cause comes from curl.
  std::string endless_head = "HTTP/1.1 200 OK\r\n";
  while (endless_head.size() < 4 * 1024 * 1024) endless_head += "X-Fill: " + std::string(1000, 'a') + "\r\n";
  // In "declared low, more sent" the head promises 2 bytes, the client reads "{}" and stops, so
  // the oversized rest never counts. In "declared past it, little sent" the declared length alone
  // exceeds the bound, and the call is refused before any body is read.
  const Case cases[] = {
      {"at the bound", json_answer(array_of(kBound)), "ok"},
      {"past it, with its length", json_answer(array_of(kBound + 1)), too_large},
      {"past it, chunked", chunked("200 OK", array_of(kBound + 1)), too_large},
      {"past it, until the connection closes",
       Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + array_of(kBound + 1)}, too_large},
      {"declared past it, little sent", Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\n{}"}, too_large},
      {"declared low, more sent", Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}" + array_of(kBound + 1)}, "ok"},
      {"refusal past it", answer(404, "Not Found", R"({"message":"gone")" + std::string(kBound, ' ') + "}"),
       "rejected 404: The kolvi app returned 404 Not Found"},
      {"refusal past it, chunked", chunked("410 Gone", R"({"message":"gone")" + std::string(kBound, ' ') + "}"),
       "rejected 410: The kolvi app returned 410 Gone"},
      {"headers without end", Reply{endless_head}, "error: Could not reach the kolvi app | ..."},
      // Within the bound, but read as a value they would cost far more.
      {"values at their bound", json_answer(zeros(kMaxAnswerValues - 1)), "ok"},
      {"values past it", json_answer(zeros(kMaxAnswerValues)), "ok",
       "error: Invalid response from kolvi | more than 262144 values at line 1 column 524288"},
  };
  TestServer server(by_case_name(cases));
  ApiContext ctx = context_for(server.origin());
  for (const auto& c : cases) {
    const std::string got = send(ctx, req::RelayOpen{c.name});
    // An expected value ending in "..." is compared as a prefix.
    if (c.expected.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3))) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    if (!c.posted.empty()) {
      EXPECT_EQ(post_json(ctx, req::RelayOpen{c.name}), c.posted) << c.name;
    }
  }
}

TEST(ApiCall, AnswerRecordsDecodeOrFail) {
  ProxyFreeEnv no_proxy;
  // The answer lacks origin, which Lease needs, so decoding fails with the decoder's own message
  // as the cause.
  TestServer server([](const Request&) { return json_answer(R"({"leaseId":"00000000-0000-0000-0000-000000000001"})"); });
  ApiContext ctx = context_for(server.origin());
  const CliRequest start = req::Start{kLease, std::nullopt};
  const std::string result = run_io([&]() -> asio::awaitable<std::string> {
    try {
      co_await api_post<Lease>(ctx, start);
      co_return "ok";
    } catch (...) {
      co_return outcome_of(std::current_exception());
    }
  });
  EXPECT_EQ(result, "error: Invalid response from kolvi | missing field `origin` at line 1 column 50");
}

TEST(ApiCall, ConnectionRefused) {
  ProxyFreeEnv no_proxy;
  uint16_t port;
  {
    // Binding port 0 and closing the acceptor at the end of this block yields a loopback port that
    // nothing listens on, so the connection is refused.
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  const std::string result = send(context_for("http://127.0.0.1:" + std::to_string(port)), req::Projects{});
  EXPECT_EQ(result.rfind("error: Could not reach the kolvi app | Couldn't connect to server", 0), 0u) << result;
}

// The 8-second limit covers the wait for the head and the body alike, also while they come a
// byte a second; all in one test to keep the suite's wall time down.
TEST(ApiCall, EightSecondLimit) {
  ProxyFreeEnv no_proxy;
  TestServer server([](const Request& r) {
    // The 64 spaces make the body 75 bytes, so at one byte a second the trickled body would take
    // well over 8 s.
    Reply reply = json_answer(R"({"ok":true})" + std::string(64, ' '));
    if (r.body.find("late") != std::string::npos) {
      // No byte arrives for 9 s, so there is no head by 8 s and the call fails as unreachable.
      reply.delay = 9s;
    } else if (r.body.find("trickled head") != std::string::npos) {
      // From byte 0 at one byte a second, the head cannot be complete within 8 s.
      reply.stall_at = 0;
      reply.trickle = 1s;
    } else if (r.body.find("trickled body") != std::string::npos) {
      // The head arrives whole at once, so the timeout counts as an invalid response rather than
      // unreachable.
      reply.stall_at = reply.raw.find("\r\n\r\n") + 4;
      reply.trickle = 1s;
    } else {
      // All but the last three body bytes are sent now and the rest after 9 s: the head is
      // received, and the timeout cuts the body.
      reply.stall_at = reply.raw.size() - 3;
      reply.stall = 9s;
    }
    return reply;
  });
  ApiContext ctx = context_for(server.origin());
  const auto start = std::chrono::steady_clock::now();
  const auto outcomes = run_io([&]() -> asio::awaitable<std::array<std::string, 4>> {
    // attempt never throws, so the && below never cancels the other three when one call fails.
    auto attempt = [&](const CliRequest& request) -> asio::awaitable<std::string> {
      try {
        co_await api_send(ctx, request);
        co_return "ok";
      } catch (...) {
        co_return outcome_of(std::current_exception());
      }
    };
    const CliRequest late = req::RelayOpen{"late"}, stalled = req::RelayOpen{"stalled"},
                     trickled_head = req::RelayOpen{"trickled head"}, trickled_body = req::RelayOpen{"trickled body"};
    // All four run at once, so the test waits about 8 s once rather than four times.
    auto all = co_await (attempt(late) && attempt(stalled) && attempt(trickled_head) && attempt(trickled_body));
    co_return std::array{std::get<0>(all), std::get<1>(all), std::get<2>(all), std::get<3>(all)};
  });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto& [late, stalled, trickled_head, trickled_body] = outcomes;
  EXPECT_EQ(late.rfind("error: Could not reach the kolvi app | Timeout was reached", 0), 0u) << late;
  EXPECT_EQ(stalled.rfind("error: Invalid response from kolvi | Timeout was reached", 0), 0u) << stalled;
  EXPECT_EQ(trickled_head.rfind("error: Could not reach the kolvi app | Timeout was reached", 0), 0u) << trickled_head;
  EXPECT_EQ(trickled_body.rfind("error: Invalid response from kolvi | Timeout was reached", 0), 0u) << trickled_body;
  // 7900 ms leaves room for clock slack under the 8 s call limit.
  EXPECT_GE(elapsed, 7900ms);
  EXPECT_LT(elapsed, 12s);  // the trickles alone would last over a minute
}

// Spawns `count` sends of `request` and waits for all: their outcomes, in order.
std::vector<std::string> send_all(const ApiContext& ctx, const CliRequest& request, int count) {
  return run_io([&]() -> asio::awaitable<std::vector<std::string>> {
    auto executor = co_await asio::this_coro::executor;
    auto attempt = [&]() -> asio::awaitable<std::string> {
      try {
        co_await api_send(ctx, request);
        co_return "ok";
      } catch (...) {
        co_return outcome_of(std::current_exception());
      }
    };
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < count; ++i) calls.push_back(asio::co_spawn(executor, attempt(), asio::use_future));
    // Wait without blocking the io_context: poll the futures on a timer.
    asio::steady_timer timer(executor);
    std::vector<std::string> outcomes;
    // Outcomes are gathered in spawn order, not in finishing order.
    for (auto& f : calls) {
      // A blocking get would hold one of run_io's two threads; polling every 10 ms keeps both free
      // to run the calls.
      while (f.wait_for(0s) != std::future_status::ready) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      outcomes.push_back(f.get());
    }
    co_return outcomes;
  });
}

// `count` calls at once to a web app that answers each after `delay`.
struct Burst {
  std::vector<std::string> outcomes;
  std::chrono::steady_clock::duration elapsed;
  int peak_connections;
};
Burst burst(std::chrono::milliseconds delay, int count) {
  ProxyFreeEnv no_proxy;
  TestServer server([delay](const Request&) {
    Reply reply = json_answer("{}");
    reply.delay = delay;
    return reply;
  });
  ApiContext ctx = context_for(server.origin());
  const auto start = std::chrono::steady_clock::now();
  auto outcomes = send_all(ctx, req::Projects{}, count);
  // The peak is read while the server is still alive; the server is destroyed when this function
  // returns.
  return {std::move(outcomes), std::chrono::steady_clock::now() - start, server.peak_connections()};
}

TEST(ApiCall, ManyCallsAtOnceShareABoundedSetOfConnections) {
  const Burst b = burst(1s, 50);
  EXPECT_EQ(b.outcomes, std::vector<std::string>(50, "ok"));
  // At most 16 at once, so the 50 go in four rounds: overlapped, yet bounded.
  EXPECT_LE(b.peak_connections, 16);
  // Four rounds of 1 s: 3900 ms leaves slack, and staying under 10 s shows that the calls
  // overlapped rather than running one after another for 50 s.
  EXPECT_GE(b.elapsed, 3900ms);
  EXPECT_LT(b.elapsed, 10s);
}

TEST(ApiCall, AWaitForAConnectionCountsInTheEightSeconds) {
  // Sixteen answered at 5 s; the next sixteen start then with 3 s left; the rest never get a
  // connection. Every call ends within its 8 seconds, the late ones as unreachable.
  const Burst b = burst(5s, 40);
  // 16 + 24 = 40. The second sixteen start at 5 s and face another 5 s delay, so they hit the 8 s
  // limit before any head arrives and count as unreachable, like the eight that never get a
  // connection.
  EXPECT_EQ(std::count(b.outcomes.begin(), b.outcomes.end(), "ok"), 16) << ::testing::PrintToString(b.outcomes);
  EXPECT_EQ(std::count_if(b.outcomes.begin(), b.outcomes.end(),
                          [](const std::string& o) { return o.starts_with("error: Could not reach the kolvi app | "); }),
            24);
  EXPECT_LE(b.peak_connections, 16);
  EXPECT_GE(b.elapsed, 7900ms);
  // All calls start together and each ends within 8 s of its start, so the whole burst stays under
  // 9 s.
  EXPECT_LT(b.elapsed, 9s);
}

TEST(ApiCall, CancellingAbandonsTheTransfer) {
  ProxyFreeEnv no_proxy;
  TestServer server([](const Request& r) {
    Reply reply = json_answer("{}");
    if (r.body.find("slow") != std::string::npos) reply.delay = 5s;
    return reply;
  });
  ApiContext ctx = context_for(server.origin());
  const auto start = std::chrono::steady_clock::now();
  const size_t winner = run_io([&]() -> asio::awaitable<size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    const CliRequest slow = req::RelayOpen{"slow"};
    // The timer wins at 200 ms, and || then cancels api_send, which must drop the transfer rather
    // than wait out the 5 s reply.
    auto result = co_await (api_send(ctx, slow) || timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer's alternative.
    co_return result.index();
  });
  EXPECT_EQ(winner, 1u);
  // Staying under 4 s shows that the cancelled call did not wait for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // The client is still usable afterwards.
  EXPECT_EQ(send(ctx, req::RelayOpen{"fast"}), "ok");
}

// ---------------------------------------------------------------------------------------------
// Proxies: a stand-in forward proxy that answers plain requests itself and tunnels CONNECT.

class TestProxy {
 public:
  // Same shape as TestServer: a free loopback port, the accept loop, then one thread running io_.
  TestProxy() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestProxy() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::vector<std::string> request_lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  // Copies until a read or a write fails, the peer's close included, then half-closes the other
  // side so that it sees the end too; errors are swallowed.
  static asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
    char buf[8192];
    try {
      for (;;) {
        size_t n = co_await from.async_read_some(asio::buffer(buf), asio::use_awaitable);
        co_await asio::async_write(to, asio::buffer(buf, n), asio::use_awaitable);
      }
    } catch (...) {
    }
    boost::system::error_code ec;
    to.shutdown(tcp::socket::shutdown_send, ec);
  }
  asio::awaitable<void> serve(tcp::socket client) {
    std::string buffer;
    const size_t head_end = co_await asio::async_read_until(client, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                            asio::use_awaitable);
    const std::string line = buffer.substr(0, buffer.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    if (line.rfind("CONNECT ", 0) == 0) {
      const std::string target = line.substr(8, line.find(' ', 8) - 8);
      const auto colon = target.rfind(':');
      tcp::socket upstream(io_);
      co_await upstream.async_connect(
          {asio::ip::make_address(target.substr(0, colon)),
           static_cast<uint16_t>(std::stoi(target.substr(colon + 1)))},
          asio::use_awaitable);
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(ok), asio::use_awaitable);
      // Bytes the client sent after the CONNECT head were already read into buffer, so they go
      // upstream first.
      if (buffer.size() > head_end) {
        co_await asio::async_write(upstream, asio::buffer(buffer.substr(head_end)), asio::use_awaitable);
      }
      // Data flows both ways until each direction has ended.
      co_await (pipe(client, upstream) && pipe(upstream, client));
      co_return;
    }
    // Plain requests never reach the app, because the proxy answers them itself; {"via":"proxy"}
    // is exactly the 15 bytes declared.
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n{\"via\":\"proxy\"}";
    co_await asio::async_write(client, asio::buffer(reply), asio::use_awaitable);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(ApiCall, HttpProxiesFromTheEnvironment) {
  // The app and the proxy answer differently, so the body shows which way a call went.
  TestServer app([](const Request&) { return json_answer(R"({"via":"direct"})"); });
  TestProxy proxy;
  // A forward proxy receives the absolute form of the target.
  const std::string target = "POST " + app.origin() + "/api/cli HTTP/1.1";
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    const char* via;
  };
  const Case cases[] = {
      {{}, "direct"},
      {{{"HTTP_PROXY", proxy.url()}}, "proxy"},  // upper case too, which curl alone ignores
      {{{"http_proxy", proxy.url()}}, "proxy"},
      {{{"ALL_PROXY", proxy.url()}}, "proxy"},
      {{{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, "direct"},
      {{{"http_proxy", proxy.url()}, {"no_proxy", "localhost,127.0.0.1"}}, "direct"},
      {{{"HTTPS_PROXY", proxy.url()}}, "direct"},  // not for http origins
  };
  for (const auto& c : cases) {
    // Each case starts from a clean slate. `set` is declared after it, so at the end of each
    // iteration the case's variables are undone first and the machine's values are put back after.
    ProxyFreeEnv clean;
    std::vector<std::unique_ptr<ScopedEnv>> set;
    std::string label;
    for (const auto& [name, value] : c.env) {
      set.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
      label += std::string(name) + " ";
    }
    // The proxy's log grows across cases, so only the growth is checked.
    const size_t before = proxy.request_lines().size();
    EXPECT_EQ(post_json(context_for(app.origin()), req::Projects{}), "ok {\"via\":\"" + std::string(c.via) + "\"}")
        << label;
    const auto lines = proxy.request_lines();
    if (std::string_view(c.via) == "proxy") {
      ASSERT_EQ(lines.size(), before + 1) << label;
      EXPECT_EQ(lines.back(), target);
    } else {
      EXPECT_EQ(lines.size(), before) << label;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// TLS with a certificate authority made by the test.

struct TestPki {
  std::string ca_pem;
  std::filesystem::path dir;
  asio::ssl::context server{asio::ssl::context::tls_server};

  TestPki() {
    // The pid and rand keep parallel test runs from sharing a directory.
    dir = std::filesystem::temp_directory_path() /
          ("kolvi-api-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    const std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.pem -days 2 -subj '/CN=kolvi test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
        "-out server.csr -subj /CN=127.0.0.1 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
        "-days 2 -extfile ext.cnf 2>/dev/null";
    // Needs the openssl command on the path; if it fails, the throw aborts the test.
    if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl failed");
    std::ifstream in(dir / "ca.pem");
    std::stringstream ss;
    ss << in.rdbuf();
    ca_pem = ss.str();
    // The server context member is already built before this body runs, so the files can be loaded
    // into it.
    server.use_certificate_chain_file((dir / "server.pem").string());
    server.use_private_key_file((dir / "server.key").string(), asio::ssl::context::pem);
  }
  ~TestPki() { std::filesystem::remove_all(dir); }
};

TEST(ApiCall, TlsTrustsOnlyTheBuiltInRootsUnlessATestAddsOne) {
  ProxyFreeEnv no_proxy;
  EXPECT_NE(builtin_root_certificates().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
  TestPki pki;
  TestServer server([](const Request&) { return json_answer(R"({"tls":true})"); }, &pki.server);
  ASSERT_EQ(server.origin().rfind("https://127.0.0.1:", 0), 0u);

  // The system store and curl's environment knobs are not consulted.
  {
    const std::string ca_file = (pki.dir / "ca.pem").string();
    // Even with both environment variables pointing at the test CA, the call is refused, with
    // "certificate" in the cause.
    ScopedEnv ssl_file("SSL_CERT_FILE", ca_file.c_str());
    ScopedEnv curl_bundle("CURL_CA_BUNDLE", ca_file.c_str());
    const std::string refused = post_json(context_for(server.origin()), req::Projects{});
    EXPECT_EQ(refused.rfind("error: Could not reach the kolvi app | ", 0), 0u) << refused;
    EXPECT_NE(refused.find("certificate"), std::string::npos) << refused;
  }

  // Adds to the process-wide roots for clients built afterwards, so later tests in the same run
  // trust this CA too; the context on the next line is new, so it trusts the CA.
  testing::add_root_certificates_for_tests(pki.ca_pem);
  EXPECT_EQ(post_json(context_for(server.origin()), req::Projects{}), R"(ok {"tls":true})");

  // An https origin goes through HTTPS_PROXY with CONNECT, unless NO_PROXY lists it.
  TestProxy proxy;
  {
    ScopedEnv https_proxy("HTTPS_PROXY", proxy.url().c_str());
    EXPECT_EQ(post_json(context_for(server.origin()), req::Projects{}), R"(ok {"tls":true})");
    ASSERT_EQ(proxy.request_lines().size(), 1u);
    // With an https origin the proxy sees only the CONNECT line, and the TLS handshake runs
    // through the tunnel.
    EXPECT_EQ(proxy.request_lines()[0], "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1");
    // NO_PROXY now lists the server, so the next call goes direct and the proxy's log stays at one
    // line.
    ScopedEnv exempt("NO_PROXY", "127.0.0.1");
    EXPECT_EQ(post_json(context_for(server.origin()), req::Projects{}), R"(ok {"tls":true})");
    EXPECT_EQ(proxy.request_lines().size(), 1u);
  }
}

}  // namespace
}  // namespace kolvi::protocol
