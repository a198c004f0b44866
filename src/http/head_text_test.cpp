#include "http/head_text.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

namespace kolvi::http {
namespace {

namespace bhttp = boost::beast::http;

// What Beast's own writer puts on the wire for the same head.
template <bool isRequest>
std::string beast_text(const bhttp::header<isRequest>& head) {
  std::ostringstream out;
  out << head;
  return out.str();
}

template <bool isRequest>
std::string our_text(const bhttp::header<isRequest>& head) {
  std::string text = "kept|";
  append_head_text(text, head);
  EXPECT_EQ(text.substr(0, 5), "kept|");  // appended, never replaced
  return text.substr(5);
}

TEST(HeadText, ResponseHeadsAreWrittenAsBeastWritesThem) {
  std::vector<bhttp::response_header<>> heads;
  auto& plain = heads.emplace_back();
  plain.result(200);
  plain.version(11);
  plain.set(bhttp::field::content_type, "text/html");
  plain.set(bhttp::field::content_length, "12");
  auto& app = heads.emplace_back();  // as parsed from an app: its reason, its names' case, repeats
  app.result(404);
  app.version(11);
  app.reason("Nicht Gefunden");
  app.insert("X-Custom-Thing", "a\tb");
  app.insert(bhttp::field::set_cookie, "a=1");
  app.insert("set-COOKIE", "b=2");
  app.insert("x-empty", "");
  app.set(bhttp::field::connection, "close");
  auto& odd = heads.emplace_back();  // a code without a known reason, HTTP/1.0
  odd.result(599);
  odd.version(10);
  auto& none = heads.emplace_back();  // no fields at all
  none.result(204);
  none.version(11);
  for (const auto& head : heads) EXPECT_EQ(our_text(head), beast_text(head));
}

TEST(HeadText, RequestHeadsAreWrittenAsBeastWritesThem) {
  std::vector<bhttp::request_header<>> heads;
  auto& get = heads.emplace_back();
  get.method(bhttp::verb::get);
  get.target("/a/b?x=1&y=%20");
  get.version(11);
  get.set(bhttp::field::host, "127.0.0.1:3000");
  get.insert("Cookie", "theme=dark; sid=9");
  get.insert("accept-encoding", "identity");
  auto& custom = heads.emplace_back();  // a method Beast has no name for
  custom.method_string("PURGE");
  custom.target("/");
  custom.version(10);
  for (const auto& head : heads) EXPECT_EQ(our_text(head), beast_text(head));
}

}  // namespace
}  // namespace kolvi::http
