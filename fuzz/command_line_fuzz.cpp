// The command line over arbitrary arguments, and the URL parser behind --app, --preview-url and
// --origins. The input is NUL-separated arguments; an empty piece ends them, and the pieces after
// it are NAME=value environment entries. Whatever the parser accepts must be a URL that serialises
// as printable ASCII and parses back to itself, a relay address that prints and reads back the
// same, and a refusal or help text that never shows the relay secret taken from the environment.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "cli/cli.hpp"

using kolvi::Url;
using kolvi::UrlError;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void check_url(const Url& url) {
  const std::string& href = url.href();
  for (unsigned char c : href) check(c >= 0x20 && c < 0x7F, "href is printable ASCII");
  check(href.starts_with(std::string(url.scheme()) + ":"), "href starts with the scheme");
  const auto again = Url::try_parse(href);
  check(again.has_value(), "href parses");
  check(*again == url, "href parses back to the same URL");
  check(again->origin() == url.origin(), "same origin");
  if (auto fragment = url.fragment()) check(href.ends_with("#" + std::string(*fragment)), "fragment ends href");
  if (auto query = url.query()) check(href.find("?" + std::string(*query)) != std::string::npos, "query in href");
  if (auto port = url.port()) check(url.port_or_known_default() == port, "explicit port is the port");
  if (url.is_special() && url.scheme() != "file") {
    check(url.host().has_value() && !url.host()->empty(), "special URLs have a host");
    std::string origin = std::string(url.scheme()) + "://" + std::string(*url.host());
    if (url.port()) origin += ":" + std::to_string(*url.port());
    check(url.origin() == origin, "origin is scheme, host and port");
    check(url.path().starts_with("/"), "special paths start with a slash");
  }
}

void parse_one(std::string_view text) {
  std::optional<Url> thrown_or_parsed;
  bool refused = false;
  try {
    thrown_or_parsed = Url::parse(text);
  } catch (const UrlError& e) {
    refused = true;
    check(*e.what() != '\0', "a refusal says why");
  }
  const auto tried = Url::try_parse(text);
  check(refused == !tried.has_value(), "parse and try_parse agree");
  if (tried) {
    check(*tried == *thrown_or_parsed, "parse and try_parse give the same URL");
    check_url(*tried);
  }

  static const Url bases[] = {Url::parse("https://user:pw@example.com:8443/a/b/c?q#f"),
                              Url::parse("file:///c:/dir/file"), Url::parse("web+demo://host/p/q")};
  for (const Url& base : bases) {
    try {
      check_url(base.join(text));
    } catch (const UrlError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{"kolvi"};
  std::map<std::string, std::string, std::less<>> env;
  bool in_env = false;
  while (true) {
    const auto nul = input.find('\0');
    const std::string_view piece = input.substr(0, nul);
    if (in_env) {
      if (auto eq = piece.find('='); eq != std::string_view::npos)
        env.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    } else if (piece.empty() && nul != std::string_view::npos) {
      in_env = true;
    } else {
      args.emplace_back(piece);
    }
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }

  for (std::size_t i = 1; i < args.size(); ++i) {
    parse_one(args[i]);
    if (auto address = kolvi::cli::SocketAddress::parse(args[i]))
      check(kolvi::cli::SocketAddress::parse(address->to_string()) == address, "address reads back");
  }

  const auto result = kolvi::cli::cli_from_args(args, [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });

  if (const auto* exit = std::get_if<kolvi::cli::CliExit>(&result)) {
    check(!exit->text.empty(), "an exit says something");
    check(exit->code == 0 || exit->code == 2, "exit codes are 0 or 2");
    check(exit->code == 0 || exit->to_stderr, "refusals go to stderr");
    // The relay secret from the environment is never shown. A marker byte keeps the check off
    // words that the texts hold anyway; the same text in an argument or another variable may
    // be shown as that.
    if (auto it = env.find("KOLVI_RELAY_SECRET");
        it != env.end() && it->second.size() >= 4 && it->second.find('\x01') != std::string::npos) {
      const std::string& secret = it->second;
      bool elsewhere = false;
      for (const auto& arg : args) elsewhere = elsewhere || arg.find(secret) != std::string::npos;
      for (const auto& [name, value] : env)
        elsewhere = elsewhere || (name != "KOLVI_RELAY_SECRET" && value.find(secret) != std::string::npos);
      check(elsewhere || exit->text.find(secret) == std::string::npos, "the secret stays hidden");
    }
    return 0;
  }

  const auto& cli = std::get<kolvi::cli::Cli>(result);
  check_url(cli.app);
  if (const auto* share = std::get_if<kolvi::cli::Share>(&cli.command)) {
    if (share->preview_url) check_url(*share->preview_url);
  } else if (const auto* relay = std::get_if<kolvi::cli::Relay>(&cli.command)) {
    check(kolvi::cli::SocketAddress::parse(relay->listen.to_string()) == relay->listen, "listen reads back");
    for (const auto& origin : relay->origins) check_url(origin);
  }
  return 0;
}
