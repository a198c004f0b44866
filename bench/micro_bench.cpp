// The pure code on the hot path of every proxied request and every tunnel frame.
#include <benchmark/benchmark.h>

#include <boost/beast/http/fields.hpp>
#include <string>

#include "base/utf8.hpp"
#include "gateway/html_rewriter.hpp"
#include "gateway/request_headers.hpp"
#include "http/headers.hpp"
#include "protocol/frame.hpp"

namespace {

using namespace kolvi;

// The payload is state.range(0) bytes of 'x', framed with stream id 7 as Data; the three
// registered sizes are 0, 1024 and 32 KiB.
void BM_FrameEncode(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto frame = protocol::encode_tunnel_frame(7, protocol::FrameKind::Data, payload);
    benchmark::DoNotOptimize(frame.data());
  }
  // Throughput counts payload bytes only, not the frame's header, so the 0-byte run reports no
  // bytes and only its time per frame means anything.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FrameEncode)->Arg(0)->Arg(1024)->Arg(32 * 1024);

void BM_FrameDecode(benchmark::State& state) {
  // The frame is encoded once, outside the timed loop, so only decoding is measured.
  const auto frame = protocol::encode_tunnel_frame(7, protocol::FrameKind::Data, std::string(32 * 1024, 'x'));
  // The view points into `frame`, which stays alive for the whole loop.
  const std::string_view message = protocol::as_chars(frame);
  for (auto _ : state) {
    auto decoded = protocol::decode_tunnel_frame(message);
    benchmark::DoNotOptimize(decoded);
  }
}
// No byte count is set here, so this run reports time per decode only.
BENCHMARK(BM_FrameDecode);

// A page just under the injection limit: markup with attributes, an inline script and style,
// comments, and text, repeated; the body closes at the very end.
std::string one_mib_page() {
  // Each block carries what the scanner has to step through: quoted and unquoted attributes,
  // entities, a raw '&' in a query, a non-ASCII UTF-8 sequence for the UTF-8 check, a comment
  // holding "<body>", and script text holding an end tag that is not one.
  const std::string block =
      "<div class=\"card\" data-id=\"42\"><h2 title='x &amp; y'>Title</h2>\n"
      "<p>Some text with <a href=\"/about?x=1&y=2\">a link</a> and <b>bold</b> words, "
      "caf\xc3\xa9 and more text to fill a line of a real page.</p>\n"
      "<!-- a comment with <body> inside -->\n"
      "<script>if (a < b && c > d) { document.write('</div>'); }</script>\n"
      "<style>.card > h2 { color: red; }</style>\n"
      "<img src=\"/img.png\" alt=\"\"><br/><input type=text value=v disabled>\n"
      "</div>\n";
  std::string page = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Big</title></head>\n<body>\n";
  // Blocks are added while page, block and tail together stay within 1 MiB, so the finished page
  // is at most 1048576 bytes.
  const std::string tail = "</body>\n</html>\n";
  while (page.size() + block.size() + tail.size() <= 1024 * 1024) page += block;
  // The tail goes on last, so the body's end tag is near the very end and the scan must cross the
  // whole page to reach it.
  return page + tail;
}

void BM_InjectWidget1MiB(benchmark::State& state) {
  const std::string page = one_mib_page();
  for (auto _ : state) {
    // Injection edits the string in place, so each iteration works on a fresh copy; the copy's
    // cost is part of the timing.
    std::string out = page;
    // The script tag is built inside the loop, so its cost is timed as well.
    gateway::inject_tag_in_place(out, gateway::widget_script_tag("https://kolvi.app/review/3f0c6a8e-0000-4000-8000-000000000001"));
    benchmark::DoNotOptimize(out);
  }
  // One iteration counts as the whole page's bytes, the same as in the scan-only and UTF-8-only
  // runs, so the three throughputs compare directly.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_InjectWidget1MiB)->Unit(benchmark::kMicrosecond);

// The scan alone and the UTF-8 check alone, to tell which half of the pass costs what.
void BM_ScanBody1MiB(benchmark::State& state) {
  const std::string page = one_mib_page();
  for (auto _ : state) benchmark::DoNotOptimize(gateway::scan_body(page));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_ScanBody1MiB)->Unit(benchmark::kMicrosecond);

void BM_Utf8Check1MiB(benchmark::State& state) {
  const std::string page = one_mib_page();
  for (auto _ : state) benchmark::DoNotOptimize(kolvi::is_valid_utf8(page));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_Utf8Check1MiB)->Unit(benchmark::kMicrosecond);

// What a browser sends with a page request, including the cookies the gateway must drop.
boost::beast::http::fields browser_headers() {
  boost::beast::http::fields h;
  h.set("host", "localhost:4100");
  h.set("user-agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36");
  h.set("accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8");
  h.set("accept-language", "en-GB,en;q=0.9");
  h.set("accept-encoding", "gzip, deflate, br");
  // The Connection header names x-trace, so the filter has a header listed there to drop as well
  // as the fixed hop-by-hop ones.
  h.set("connection", "keep-alive, x-trace");
  h.set("x-trace", "1");
  // Foreign cookies are mixed with two that carry the kolvi prefixes, so cookie filtering and the
  // lookup both have real work.
  h.set("cookie", "theme=dark; kolvi-preview=abcdef0123456789; session=s3cr3t; __Host-kolvi-x=1");
  h.set("if-none-match", "\"abc\"");
  h.set("if-modified-since", "Wed, 21 Oct 2015 07:28:00 GMT");
  h.set("x-forwarded-for", "10.0.0.1");
  h.set("sec-fetch-dest", "document");
  h.set("sec-fetch-mode", "navigate");
  h.set("upgrade-insecure-requests", "1");
  return h;
}

void BM_FilterRequestHeaders(benchmark::State& state) {
  const auto original = browser_headers();
  for (auto _ : state) {
    // Filtering mutates the map, so each iteration starts from a copy; the copy is timed too.
    auto h = original;
    gateway::filter_request_headers(h);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_FilterRequestHeaders);

void BM_FindCookie(benchmark::State& state) {
  const auto h = browser_headers();
  // The name looked up is the second pair in the cookie header, so the search passes over one pair
  // before it matches.
  for (auto _ : state) benchmark::DoNotOptimize(http::find_cookie(h, "kolvi-preview"));
}
BENCHMARK(BM_FindCookie);

void BM_HeaderMapToPairs(benchmark::State& state) {
  const auto h = browser_headers();
  for (auto _ : state) benchmark::DoNotOptimize(http::header_map_to_pairs(h));
}
BENCHMARK(BM_HeaderMapToPairs);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
