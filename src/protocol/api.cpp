#include "protocol/api.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/http_client.hpp"

namespace kolvi::protocol {
namespace detail {
extern const std::string_view builtin_roots_pem;
}

bool credential_fits_header(std::string_view credential) noexcept {
  for (char ch : credential) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

namespace asio = boost::asio;

namespace {

constexpr auto kCallTimeout = std::chrono::milliseconds(8000);

// Roots handed to curl. Extra test roots make a new combined copy; old copies stay alive
// because transfers of earlier clients may still point at them.
std::mutex g_roots_mutex;
std::deque<std::string> g_root_sets;

std::string_view current_roots() {
  std::lock_guard lock(g_roots_mutex);
  return g_root_sets.empty() ? detail::builtin_roots_pem : std::string_view(g_root_sets.back());
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

// The Completion of an awaiting coroutine: resumes it on its own executor.
template <class Handler>
struct CompletionFor final : Completion {
  Handler handler;
  asio::any_io_executor executor;  // work-tracked, so the caller's io_context keeps running
  CompletionFor(Handler h, asio::any_io_executor ex) : handler(std::move(h)), executor(std::move(ex)) {}
  void post() && override {
    auto ex = std::move(executor);
    asio::post(ex, [h = std::move(handler)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)();
    });
  }
};

namespace {

// Stops the transfer (curl fails it with a write error) and lets go of what came so far.
size_t refuse_as_too_large(Transfer& t) {
  t.too_large = true;
  std::string().swap(t.response_body);
  return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // A body without a length, or longer than it said, is cut here as it comes.
  if (n > kMaxAnswerBytes - t.response_body.size()) return refuse_as_too_large(t);
  t.response_body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // interim 1xx answers are not the head
      t->head_done = true;
      t->status = code;
      // A declared length over the bound is refused before any of the body is read.
      curl_off_t length = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > static_cast<curl_off_t>(kMaxAnswerBytes)) return refuse_as_too_large(*t);
    }
  }
  return size * count;
}

// curl reads only the lower-case http_proxy (the upper-case one is a CGI hazard for servers);
// a command-line tool honours both, so fill it in ourselves.
std::string http_proxy_from_env() {
  std::string lower = env("http_proxy");
  if (!lower.empty()) return lower;
  return env("HTTP_PROXY");
}

std::shared_ptr<Transfer> make_transfer(const ApiContext& ctx, const Url& url,
                                        const CliRequest& request) {
  auto t = std::make_shared<Transfer>();
  t->deadline = std::chrono::steady_clock::now() + kCallTimeout;
  t->easy = curl_easy_init();
  if (!t->easy) throw Error("Could not reach the kolvi app", {"failed to create a transfer"});
  serialize_cli_request(request, t->request_body);

  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t->headers, line.c_str());
    if (!next) throw Error("Could not reach the kolvi app", {"out of memory building headers"});
    t->headers = next;
  };
  append("Content-Type: application/json");
  append("Expect:");  // no 100-continue round trip for larger bodies
  if (ctx.token) {
    if (!credential_fits_header(*ctx.token)) {
      throw Error("Could not reach the kolvi app",
                  {"the credential contains a control character and cannot be sent in a header"});
    }
    append("Authorization: Bearer " + *ctx.token);
  }

  const std::string_view roots = ctx.client->roots();
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.href().c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  if (url.scheme() == "http") {
    // curl's own lookup (http_proxy, then ALL_PROXY) stays when neither case is set; NO_PROXY
    // is applied by curl either way.
    const std::string proxy = http_proxy_from_env();
    if (!proxy.empty()) curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  }
  return t;
}

// Runs the transfer on the client thread; completes on the caller's executor. Cancelling the
// awaiting operation removes the transfer from curl.
asio::awaitable<void> perform(std::shared_ptr<HttpClient> client, std::shared_ptr<Transfer> t) {
  auto initiation = [client, t](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([client, weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
        if (auto t = weak.lock()) {
          t->cancel_requested = true;
          client->cancel(std::move(t));
        }
      });
    }
    auto executor = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
    t->completion = std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler),
                                                                       std::move(executor));
    client->start(t);
  };
  // Named, not a temporary: GCC 12 destroys a temporary initiation twice when it is passed
  // through async_initiate inside a co_await expression.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                        asio::use_awaitable);
}

constexpr std::pair<int, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// "500 Internal Server Error"; "599 <unknown status code>" for codes without a reason phrase.
std::string http_status_display(int status) {
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + std::string(reason);
  }
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace

std::string_view builtin_root_certificates() noexcept { return detail::builtin_roots_pem; }

std::string trusted_root_certificates() { return std::string(current_roots()); }

void testing::add_root_certificates_for_tests(std::string pem) {
  std::string combined(current_roots());
  combined += '\n';
  combined += pem;
  std::lock_guard lock(g_roots_mutex);
  g_root_sets.push_back(std::move(combined));
}

ApiContext api_context_new(Url origin, std::optional<std::string> credential) {
  constexpr const char* kOriginOnly = "Use the kolvi app origin, without a path or credentials";
  if (origin.path() != "/" || origin.query() || origin.fragment() || !origin.username().empty() ||
      origin.password()) {
    throw Error(kOriginOnly);
  }
  const auto scheme = origin.scheme();
  if (!(scheme == "https" || (scheme == "http" && is_loopback_host(origin)))) {
    throw Error("The kolvi app must use HTTPS outside localhost");
  }
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto client = std::make_shared<HttpClient>(current_roots());
  return ApiContext{std::move(origin), std::move(credential), std::move(client)};
}

namespace detail {

asio::awaitable<std::string> api_call(const ApiContext& ctx, const CliRequest& request) {
  const Url url = ctx.origin.join("/api/cli");  // a UrlError goes out unchanged
  std::shared_ptr<HttpClient> client = ctx.client;
  std::shared_ptr<Transfer> t = make_transfer(ctx, url, request);
  co_await perform(client, t);

  if (!t->head_done) throw Error("Could not reach the kolvi app", {t->error_text()});
  if (t->status >= 200 && t->status <= 299) {
    if (t->cancelled || t->result != CURLE_OK) {
      throw Error("Invalid response from kolvi", {t->error_text()});
    }
    co_return std::move(t->response_body);
  }
  std::optional<std::string> message;
  if (!t->cancelled && t->result == CURLE_OK) {
    try {
      message = read_record<ErrorResponse>(t->response_body).message;
    } catch (const Error&) {
      // Not an ErrorResponse: the generic message below.
    }
  }
  const int status = static_cast<int>(t->status);
  throw Rejected(status, message ? std::move(*message)
                                 : "The kolvi app returned " + http_status_display(status));
}

}  // namespace detail

asio::awaitable<void> api_send(const ApiContext& ctx, const CliRequest& request) {
  // The answer must be JSON, but nothing of it is kept.
  const std::string body = co_await detail::api_call(ctx, request);
  try {
    check_json(body);
  } catch (const Error& e) {
    throw Error::wrap("Invalid response from kolvi", e);
  }
}

}  // namespace kolvi::protocol
