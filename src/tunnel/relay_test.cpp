/*
 * Tests the relay's origin table and tunnel registry with no network. Origins are built from URLs
 * through build_relay_router and matched against Host headers. Tunnel handles are registered,
 * replaced and removed by lease id and serial. Handles from make_handle only stand as identities
 * for the registry and never carry frames here.
 */
#include "tunnel/relay.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>
#include <stdexcept>

namespace kolvi::tunnel {
namespace {

RelayRouter make_state(std::vector<std::string> origins) {
  std::vector<Url> urls;
  for (const auto& o : origins) urls.push_back(Url::parse(o));
  return build_relay_router(protocol::api_context_new(Url::parse("http://127.0.0.1:9"), "secret"), std::move(urls));
}

std::shared_ptr<TunnelHandle> make_handle() {
  auto [tx, rx] = OutgoingQueue::create(outgoing_queue_capacity);
  return new_tunnel_handle(std::move(tx));
}

TEST(RelayOrigin, HostCookieNameAndSecurity) {
  struct Case {
    std::string url, host, cookie;
    bool secure;
  } cases[] = {
      {"https://Preview-A.example:443/path?q", "preview-a.example", "__Host-kolvi-tunnel", true},
      {"http://preview-b.example:8080", "preview-b.example:8080", "kolvi-tunnel", false},
      {"http://user:pw@[::1]:80/", "[::1]", "kolvi-tunnel", false},
      {"https://127.0.0.1:8443", "127.0.0.1:8443", "__Host-kolvi-tunnel", true},
  };
  for (const auto& c : cases) {
    auto o = new_relay_origin(Url::parse(c.url));
    EXPECT_EQ(o.host, c.host) << c.url;
    EXPECT_EQ(o.cookie_name, c.cookie) << c.url;
    EXPECT_EQ(o.secure, c.secure) << c.url;
  }
}

TEST(RelayOrigin, MatchesTheHostHeaderIgnoringAsciiCaseOnly) {
  auto state = make_state({"https://preview-a", "http://preview-b:8080", "http://preview-b:8080/second"});
  struct Case {
    std::optional<std::string> host;
    int found;  // index into origins, -1 for none
  } cases[] = {
      {"PREVIEW-A", 0},        {"preview-b:8080", 1},   {"Preview-B:8080", 1},
      {"preview-a:443", -1},   {"preview-a.", -1},      {"preview-b", -1},
      {"", -1},                {std::nullopt, -1},
      {"preview-\xC3\xA1", -1}, {"preview-a\x01", -1},
  };
  for (const auto& c : cases) {
    boost::beast::http::fields headers;
    if (c.host) headers.insert("host", *c.host);
    const RelayOrigin* found = find_relay_origin(*state, headers);
    if (c.found < 0) {
      EXPECT_EQ(found, nullptr) << c.host.value_or("(none)");
    } else {
      EXPECT_EQ(found, &state->origins[c.found]) << *c.host;
    }
  }
  // Only the first host header counts.
  boost::beast::http::fields two;
  two.insert("host", "nope");
  two.insert("host", "preview-a");
  EXPECT_EQ(find_relay_origin(*state, two), nullptr);
}

TEST(RelayRegistry, ANewerTunnelReplacesAndOnlyItsOwnEndRemovesIt) {
  auto state = make_state({"http://p"});
  const Uuid lease = Uuid::random_v4();
  EXPECT_EQ(lookup_tunnel(*state, lease), nullptr);
  auto first = make_handle();
  auto second = make_handle();
  const auto s1 = register_tunnel(*state, lease, first);
  const auto s2 = register_tunnel(*state, lease, second);
  // A fresh state's counter hands out 1 first, and each registration takes the next number.
  EXPECT_EQ(s1, 1u);
  EXPECT_EQ(s2, 2u);
  EXPECT_EQ(lookup_tunnel(*state, lease), second);
  // Only the test's own copy remains, which proves the registry released the replaced handle.
  EXPECT_EQ(first.use_count(), 1) << "the replaced entry's reference is released";
  // Removing with the stale serial s1 must leave the newer tunnel in place.
  unregister_tunnel(*state, lease, s1);
  EXPECT_EQ(lookup_tunnel(*state, lease), second);
  unregister_tunnel(*state, lease, s2);
  EXPECT_EQ(lookup_tunnel(*state, lease), nullptr);
}

TEST(RelayRegistry, APoisonedRegistryFindsNothingAndChangesNothing) {
  auto state = make_state({"http://p"});
  const Uuid lease = Uuid::random_v4();
  auto handle = make_handle();
  const auto serial = register_tunnel(*state, lease, handle);
  // A callback that throws poisons the registry. Afterwards lookups find nothing and unregistering
  // has no effect.
  EXPECT_THROW(state->tunnels.with_lock([](auto&) { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(lookup_tunnel(*state, lease), nullptr);
  unregister_tunnel(*state, lease, serial);
  // Serials are taken outside the lock, so the counter keeps advancing while the registry is
  // poisoned.
  EXPECT_EQ(register_tunnel(*state, Uuid::random_v4(), make_handle()), serial + 1) << "serials still advance";
  EXPECT_EQ(lookup_tunnel(*state, lease), nullptr);
}

}  // namespace
}  // namespace kolvi::tunnel
