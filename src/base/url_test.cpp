#include "base/url.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace kolvi {
namespace {

std::string show(std::optional<std::string_view> v) {
  return v ? "\"" + std::string(*v) + "\"" : "(absent)";
}
std::string show(const char* v) { return v ? "\"" + std::string(v) + "\"" : "(absent)"; }

// nullptr stands for an absent component, -1 for an absent port.
struct Parsed {
  const char* input;
  const char* href;
  const char* host;
  int port;
  const char* path;
  const char* query;
  const char* fragment;
  const char* origin;
};

TEST(Url, ParsesAndNormalisesAsBrowsersDo) {
  const Parsed cases[] = {
      // Host case, default paths and ports.
      {"http://LOCALHOST", "http://localhost/", "localhost", -1, "/", nullptr, nullptr, "http://localhost"},
      {"HTTPS://Example.COM", "https://example.com/", "example.com", -1, "/", nullptr, nullptr, "https://example.com"},
      {"https://example.com:443/", "https://example.com/", "example.com", -1, "/", nullptr, nullptr,
       "https://example.com"},
      {"https://example.com:8443", "https://example.com:8443/", "example.com", 8443, "/", nullptr, nullptr,
       "https://example.com:8443"},
      {"http://example.com:00080/", "http://example.com/", "example.com", -1, "/", nullptr, nullptr,
       "http://example.com"},
      {"http://localhost:3000", "http://localhost:3000/", "localhost", 3000, "/", nullptr, nullptr,
       "http://localhost:3000"},
      {"http://h:0/", "http://h:0/", "h", 0, "/", nullptr, nullptr, "http://h:0"},
      {"http://h:65535/", "http://h:65535/", "h", 65535, "/", nullptr, nullptr, "http://h:65535"},
      {"ws://example.com:80/", "ws://example.com/", "example.com", -1, "/", nullptr, nullptr, "ws://example.com"},
      {"wss://example.com:443/t", "wss://example.com/t", "example.com", -1, "/t", nullptr, nullptr,
       "wss://example.com"},
      {"ws://example.com:443", "ws://example.com:443/", "example.com", 443, "/", nullptr, nullptr,
       "ws://example.com:443"},
      {"ftp://example.com:21/f", "ftp://example.com/f", "example.com", -1, "/f", nullptr, nullptr,
       "ftp://example.com"},
      // IPv4 forms.
      {"http://127.1/", "http://127.0.0.1/", "127.0.0.1", -1, "/", nullptr, nullptr, "http://127.0.0.1"},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", -1, "/", nullptr, nullptr, "http://127.0.0.1"},
      {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1", -1, "/", nullptr, nullptr, "http://127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", -1, "/", nullptr, nullptr, "http://127.0.0.1"},
      {"http://127.0.0.1./", "http://127.0.0.1/", "127.0.0.1", -1, "/", nullptr, nullptr, "http://127.0.0.1"},
      {"http://0x7F.0.0.0x1:8080", "http://127.0.0.1:8080/", "127.0.0.1", 8080, "/", nullptr, nullptr,
       "http://127.0.0.1:8080"},
      // IPv6: compressed, lower case, in brackets.
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "[::1]", -1, "/", nullptr, nullptr, "http://[::1]"},
      {"http://[::1]:4100", "http://[::1]:4100/", "[::1]", 4100, "/", nullptr, nullptr, "http://[::1]:4100"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]", -1, "/", nullptr,
       nullptr, "http://[2001:db8::1:0:0:1]"},
      {"http://[1:0::]/", "http://[1::]/", "[1::]", -1, "/", nullptr, nullptr, "http://[1::]"},
      {"http://[0::0]/", "http://[::]/", "[::]", -1, "/", nullptr, nullptr, "http://[::]"},
      {"http://[1:0:2:0:3:0:4:0]/", "http://[1:0:2:0:3:0:4:0]/", "[1:0:2:0:3:0:4:0]", -1, "/", nullptr, nullptr,
       "http://[1:0:2:0:3:0:4:0]"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]", -1, "/", nullptr, nullptr,
       "http://[::ffff:c0a8:1]"},
      // International and percent-encoded hosts.
      {"https://BÜCHER.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example", -1, "/", nullptr,
       nullptr, "https://xn--bcher-kva.example"},
      {"http://%C3%BC.com/", "http://xn--tda.com/", "xn--tda.com", -1, "/", nullptr, nullptr, "http://xn--tda.com"},
      {"http://ex%41mple.com/", "http://example.com/", "example.com", -1, "/", nullptr, nullptr,
       "http://example.com"},
      {"http://ü\xE3\x80\x82" "com/", "http://xn--tda.com/", "xn--tda.com", -1, "/", nullptr, nullptr,
       "http://xn--tda.com"},
      {"http://\xEF\xBD\x85x.com/", "http://ex.com/", "ex.com", -1, "/", nullptr, nullptr, "http://ex.com"},
      {"http://example.com./", "http://example.com./", "example.com.", -1, "/", nullptr, nullptr,
       "http://example.com."},
      {"http://a_b--c.example/", "http://a_b--c.example/", "a_b--c.example", -1, "/", nullptr, nullptr,
       "http://a_b--c.example"},
      // Paths, queries, fragments.
      {"https://example.com/dashboard", "https://example.com/dashboard", "example.com", -1, "/dashboard", nullptr,
       nullptr, "https://example.com"},
      {"https://example.com/?", "https://example.com/?", "example.com", -1, "/", "", nullptr, "https://example.com"},
      {"https://example.com/#", "https://example.com/#", "example.com", -1, "/", nullptr, "", "https://example.com"},
      {"https://example.com?q=1#top", "https://example.com/?q=1#top", "example.com", -1, "/", "q=1", "top",
       "https://example.com"},
      {"http://example.com/a/./b/../c/", "http://example.com/a/c/", "example.com", -1, "/a/c/", nullptr, nullptr,
       "http://example.com"},
      {"http://example.com/a/%2e%2E/b/%2e", "http://example.com/b/", "example.com", -1, "/b/", nullptr, nullptr,
       "http://example.com"},
      {"http://example.com/../../x", "http://example.com/x", "example.com", -1, "/x", nullptr, nullptr,
       "http://example.com"},
      {"http://example.com/a b?c d#e f", "http://example.com/a%20b?c%20d#e%20f", "example.com", -1, "/a%20b",
       "c%20d", "e%20f", "http://example.com"},
      {"http://example.com/\"<>`{}?\"<>`{}'#\"<>`{}", "http://example.com/%22%3C%3E%60%7B%7D?%22%3C%3E`{}%27#%22%3C%3E%60{}",
       "example.com", -1, "/%22%3C%3E%60%7B%7D", "%22%3C%3E`{}%27", "%22%3C%3E%60{}", "http://example.com"},
      {"http://example.com/caf\xC3\xA9?\xC3\xA9#\xC3\xA9", "http://example.com/caf%C3%A9?%C3%A9#%C3%A9",
       "example.com", -1, "/caf%C3%A9", "%C3%A9", "%C3%A9", "http://example.com"},
      {"http://example.com/%zz%41", "http://example.com/%zz%41", "example.com", -1, "/%zz%41", nullptr, nullptr,
       "http://example.com"},
      {"http://example.com/?a#b#c", "http://example.com/?a#b#c", "example.com", -1, "/", "a", "b#c",
       "http://example.com"},
      // Backslashes, tabs, newlines and surrounding spaces.
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b", "example.com", -1, "/a/b", nullptr, nullptr,
       "http://example.com"},
      {"  \thttp://exa\nmple.com/p\r\n \x01", "http://example.com/p", "example.com", -1, "/p", nullptr, nullptr,
       "http://example.com"},
      {"https:example.com", "https://example.com/", "example.com", -1, "/", nullptr, nullptr, "https://example.com"},
      {"http:///example.com/", "http://example.com/", "example.com", -1, "/", nullptr, nullptr, "http://example.com"},
      // User info.
      {"https://user:pass@example.com/", "https://user:pass@example.com/", "example.com", -1, "/", nullptr, nullptr,
       "https://example.com"},
      {"http://a b@h/", "http://a%20b@h/", "h", -1, "/", nullptr, nullptr, "http://h"},
      {"http://u@v@h/", "http://u%40v@h/", "h", -1, "/", nullptr, nullptr, "http://h"},
      // file: URLs have an opaque origin.
      {"file:///C:/dir/x", "file:///C:/dir/x", "", -1, "/C:/dir/x", nullptr, nullptr, "null"},
      {"file://LOCALHOST/etc/hosts", "file:///etc/hosts", "", -1, "/etc/hosts", nullptr, nullptr, "null"},
      {"file:c|/x", "file:///c:/x", "", -1, "/c:/x", nullptr, nullptr, "null"},
      {"file://Server/share", "file://server/share", "server", -1, "/share", nullptr, nullptr, "null"},
      // Other schemes: opaque paths, opaque hosts kept as written.
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com", nullptr, -1, "Someone@Example.com", nullptr,
       nullptr, "null"},
      {"data:text/plain,a b ?q", "data:text/plain,a b%20?q", nullptr, -1, "text/plain,a b%20", "q", nullptr,
       "null"},
      {"javascript:alert(1)", "javascript:alert(1)", nullptr, -1, "alert(1)", nullptr, nullptr, "null"},
      {"foo://Host:99/Path/../x", "foo://Host:99/x", "Host", 99, "/x", nullptr, nullptr, "null"},
      {"sc://\xC3\xB1/", "sc://%C3%B1/", "%C3%B1", -1, "/", nullptr, nullptr, "null"},
      {"foo://", "foo://", "", -1, "", nullptr, nullptr, "null"},
      {"non-spec:/.//p", "non-spec:/.//p", nullptr, -1, "//p", nullptr, nullptr, "null"},
      {"non-spec:/a/../b?'", "non-spec:/b?'", nullptr, -1, "/b", "'", nullptr, "null"},
      {"blob:https://example.com:8443/id", "blob:https://example.com:8443/id", nullptr, -1,
       "https://example.com:8443/id", nullptr, nullptr, "https://example.com:8443"},
      {"blob:foo://x", "blob:foo://x", nullptr, -1, "foo://x", nullptr, nullptr, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::try_parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(show(url->host()), show(c.host));
    EXPECT_EQ(url->port(), c.port < 0 ? std::nullopt : std::optional<uint16_t>(c.port));
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(show(url->query()), show(c.query));
    EXPECT_EQ(show(url->fragment()), show(c.fragment));
    EXPECT_EQ(url->origin(), c.origin);
    // A serialisation reads back as itself.
    EXPECT_EQ(Url::parse(url->href()).href(), url->href());
  }
}

TEST(Url, KeepsSchemeUserInfoAndKnownPorts) {
  auto u = Url::parse("HTTPS://User:P%40ss:w@Example.com:8443/");
  EXPECT_EQ(u.href(), "https://User:P%40ss%3Aw@example.com:8443/");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.username(), "User");
  EXPECT_EQ(show(u.password()), show("P%40ss%3Aw"));
  EXPECT_TRUE(u.is_special());
  EXPECT_EQ(u.origin(), "https://example.com:8443");

  auto no_password = Url::parse("https://user@example.com/");
  EXPECT_EQ(no_password.username(), "user");
  EXPECT_FALSE(no_password.password());
  auto empty_password = Url::parse("https://user:@example.com/");
  EXPECT_EQ(empty_password.href(), "https://user@example.com/");
  EXPECT_FALSE(empty_password.password());
  auto only_password = Url::parse("https://:secret@example.com/");
  EXPECT_EQ(only_password.href(), "https://:secret@example.com/");
  EXPECT_EQ(only_password.username(), "");
  EXPECT_EQ(show(only_password.password()), show("secret"));
  auto plain = Url::parse("https://example.com/");
  EXPECT_EQ(plain.username(), "");
  EXPECT_FALSE(plain.password());

  struct Port {
    const char* input;
    std::optional<uint16_t> known;
  };
  const Port ports[] = {
      {"http://h/", 80}, {"ws://h/", 80}, {"https://h/", 443}, {"wss://h/", 443}, {"ftp://h/", 21},
      {"https://h:444/", 444}, {"file:///x", std::nullopt}, {"foo://h/", std::nullopt}, {"mailto:x", std::nullopt},
  };
  for (const auto& p : ports) EXPECT_EQ(Url::parse(p.input).port_or_known_default(), p.known) << p.input;

  EXPECT_FALSE(Url::parse("mailto:x").is_special());
  EXPECT_TRUE(Url::parse("mailto:x").has_opaque_path());
  EXPECT_FALSE(Url::parse("foo://h/x").has_opaque_path());
  EXPECT_EQ(Url::parse("http://h"), Url::parse("HTTP://H:80/"));
}

TEST(Url, SerialisationHoldsNoControlOrNonAsciiBytes) {
  // Callers put href() into request lines and headers as it is.
  const char* inputs[] = {
      "http://h/a\x01b\x7F\xC3\xA9?q\x01\x7F#f\x01\x7F",
      "http://u\x01:p\x7F@h/",
      "foo://h\x01\x7F/",
      "data:\x01\x7F\xFF",
      "http://h/\xFF\xFE?\xC0#\xED\xA0\x80",
  };
  for (const char* input : inputs) {
    auto url = Url::parse(std::string_view(input));
    for (unsigned char c : url.href()) {
      EXPECT_TRUE(c >= 0x20 && c < 0x7F) << input << " -> " << url.href();
    }
  }
  EXPECT_EQ(Url::parse("http://h/\xFF?\xFF#\xFF").href(), "http://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
  EXPECT_EQ(Url::parse(std::string_view("http://h/a\0b", 12)).href(), "http://h/a%00b");
}

TEST(Url, RefusesWithTheParsersOwnText) {
  struct Refused {
    const char* input;
    const char* message;
  };
  const Refused cases[] = {
      {"", "relative URL without a base"},
      {"example.com/path", "relative URL without a base"},
      {"/api/cli", "relative URL without a base"},
      {"1http://example.com/", "relative URL without a base"},
      {"http://", "empty host"},
      {"https://:443/", "empty host"},
      {"http://user@/", "empty host"},
      {"http://user:pw@", "empty host"},
      {"http://%C2%AD/", "empty host"},
      {"http://example.com:65536/", "invalid port number"},
      {"http://example.com:8a/", "invalid port number"},
      {"http://example.com:-1/", "invalid port number"},
      {"http://example.com:99999999999999999999/", "invalid port number"},
      {"foo://h:70000/", "invalid port number"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://1.2.3.09/", "invalid IPv4 address"},
      {"http://foo.09/", "invalid IPv4 address"},
      {"http://foo.0x/", "invalid IPv4 address"},
      {"http://1.256.1/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[:1]/", "invalid IPv6 address"},
      {"http://[1:]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://[::1.2.3.256]/", "invalid IPv6 address"},
      {"http://[g::1]/", "invalid IPv6 address"},
      {"http://[]/", "invalid IPv6 address"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://a%00b/", "invalid domain character"},
      {"http://\xC3\xBC%00.com/", "invalid domain character"},
      {"http://a^b/", "invalid domain character"},
      {"http://\xEF\xBC\x85.com/", "invalid domain character"},
      {"foo://a b/", "invalid domain character"},
      {"http://xn--a.com/", "invalid international domain name"},
      {"http://%ff.com/", "invalid international domain name"},
      {"http://a\xE2\x80\x8D" "b\xC3\xBC.com/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_FALSE(Url::try_parse(c.input));
    try {
      Url::parse(c.input);
      ADD_FAILURE() << "parsed";
    } catch (const UrlError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Url, JoinsReferencesAgainstABase) {
  struct Join {
    const char* base;
    const char* reference;
    const char* href;
  };
  const Join cases[] = {
      {"https://kolvi.app/", "/api/cli", "https://kolvi.app/api/cli"},
      {"http://localhost:3000/", "/api/cli", "http://localhost:3000/api/cli"},
      {"http://[::1]:8080/x/y", "/api/cli", "http://[::1]:8080/api/cli"},
      // The reference resolution examples of RFC 3986, as browsers resolve them.
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g/"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
      {"http://a/b/c/d;p?q", "http:g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "\\\\g\\h", "http://g/h"},
      {"http://a/b/c/d;p?q#f", " \t/x\n ", "http://a/x"},
      {"http://user:pw@a:81/b", "c", "http://user:pw@a:81/c"},
      {"https://example.com/a", "wss://Other:443/t", "wss://other/t"},
      {"https://example.com/a", "https:x", "https://example.com/x"},
      {"http://example.com/a", "https:x", "https://x/"},
      {"foo://h/a/b", "../c", "foo://h/c"},
      {"foo://h/a/b", "//other", "foo://other"},
      {"mailto:x?y", "#frag", "mailto:x?y#frag"},
      {"file:///C:/dir/file", "../x", "file:///C:/x"},
      {"file:///C:/dir/file", "/x", "file:///C:/x"},
      {"file:///C:/dir/file", "?q", "file:///C:/dir/file?q"},
      {"file://host/dir/file", "x", "file://host/dir/x"},
      {"non-spec:/a/b", "//c", "non-spec://c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    EXPECT_EQ(Url::parse(c.base).join(c.reference).href(), c.href);
  }

  auto opaque = Url::parse("mailto:someone@example.com");
  try {
    opaque.join("other");
    ADD_FAILURE() << "joined onto an opaque path";
  } catch (const UrlError& e) {
    EXPECT_STREQ(e.what(), "relative URL with a cannot-be-a-base base");
  }
  EXPECT_THROW(Url::parse("http://h/").join("http://"), UrlError);
  EXPECT_THROW(Url::parse("http://h/").join("//:1"), UrlError);
}

TEST(Url, LoopbackHostNamesOnlyThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:3000", true},
      {"http://LOCALHOST:3000", true},
      {"http://127.1/", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://[::1]:3000", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"https://localhost/", true},
      {"http://127.0.0.2/", false},
      {"http://0.0.0.0/", false},
      {"http://localhost.example.com/", false},
      {"http://localhostx/", false},
      {"http://localhost./", false},
      {"mailto:someone@localhost", false},
  };
  for (auto [text, expected] : cases) {
    EXPECT_EQ(is_loopback_host(Url::parse(text)), expected) << text;
  }
}

}  // namespace
}  // namespace kolvi
