#pragma once
// URLs as browsers parse them (WHATWG URL Standard), for every subsystem.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kolvi {

// A parse failure; what() is the parser's own text, e.g. "relative URL without a base".
class UrlError : public Error {
 public:
  using Error::Error;
};

class Url {
 public:
  // Parses an absolute URL. Throws UrlError.
  static Url parse(std::string_view input);
  static std::optional<Url> try_parse(std::string_view input) noexcept;
  // Resolves `reference` (absolute or relative) against this URL. Throws UrlError.
  Url join(std::string_view reference) const;

  // The whole serialisation ("https://example.com/"). Always ASCII without control bytes:
  // everything else is percent-encoded or, in a domain, Punycode.
  const std::string& href() const noexcept { return href_; }
  // Scheme without the colon, lower case ("https").
  std::string_view scheme() const noexcept;
  // User name as written (percent-encoded); empty when none.
  std::string_view username() const noexcept;
  // Absent when empty: "https://u:@h/" and "https://u@h/" are the same URL.
  std::optional<std::string_view> password() const noexcept;
  // The host as serialised: "example.com", "127.0.0.1", "[::1]"; "" for "file:///x";
  // absent for e.g. "mailto:". Hosts of non-special schemes keep their letter case.
  std::optional<std::string_view> host() const noexcept;
  // The explicit port; absent when not given or equal to the scheme's default.
  std::optional<uint16_t> port() const noexcept { return port_; }
  // The port, or the default of a special scheme (http/ws 80, https/wss 443, ftp 21).
  std::optional<uint16_t> port_or_known_default() const noexcept;
  // "/a/b" (at least "/" for special URLs), the opaque path ("someone@example.com"), or "".
  std::string_view path() const noexcept;
  // Query without "?"; present-but-empty ("?") is an empty string, absent is nullopt.
  std::optional<std::string_view> query() const noexcept;
  // Fragment without "#"; same present/absent distinction.
  std::optional<std::string_view> fragment() const noexcept;
  bool is_special() const noexcept;
  // True when the path is opaque ("mailto:x", "data:...").
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // ASCII serialisation of the origin: "https://example.com:8443" (no default port, no slash),
  // or "null" when opaque (file:, non-special schemes).
  std::string origin() const;

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  Url() = default;
  std::string href_;
  // Offsets into href_: username runs from scheme_end_ + 3 to username_end_, the password (if any)
  // from username_end_ + 1 to host_start_ - 1, the port (if any) from host_end_ + 1 to path_start_.
  uint32_t scheme_end_ = 0;    // index of ':'
  uint32_t username_end_ = 0;
  uint32_t host_start_ = 0;
  uint32_t host_end_ = 0;
  std::optional<uint16_t> port_;
  uint32_t path_start_ = 0;
  std::optional<uint32_t> query_start_;     // index of '?'
  std::optional<uint32_t> fragment_start_;  // index of '#'
  bool has_host_ = false;
  bool has_password_ = false;
  bool opaque_path_ = false;
  friend class UrlParser;
};

// True when the URL's host, as the parser writes it, names this machine: "localhost",
// "127.0.0.1" or "[::1]" (127.1 and [0:0:0:0:0:0:0:1] are written in those forms).
bool is_loopback_host(const Url& url) noexcept;

}  // namespace kolvi
