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

  // The whole serialisation ("https://example.com/").
  const std::string& href() const noexcept { return href_; }
  // Scheme without the colon, lower case ("https").
  std::string_view scheme() const noexcept;
  std::string_view username() const noexcept;
  std::optional<std::string_view> password() const noexcept;
  // The host as serialised: "example.com", "127.0.0.1", "[::1]"; absent for e.g. "mailto:".
  std::optional<std::string_view> host() const noexcept;
  // The explicit port; absent when not given or equal to the scheme's default.
  std::optional<uint16_t> port() const noexcept { return port_; }
  // The port, or the default of a special scheme (http/ws 80, https/wss 443).
  std::optional<uint16_t> port_or_known_default() const noexcept;
  std::string_view path() const noexcept;
  // Query without "?"; present-but-empty ("?") is an empty string, absent is nullopt.
  std::optional<std::string_view> query() const noexcept;
  // Fragment without "#"; same present/absent distinction.
  std::optional<std::string_view> fragment() const noexcept;
  bool is_special() const noexcept;
  // True when the path is opaque ("mailto:x", "data:...").
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // ASCII serialisation of the origin: "https://example.com:8443", or "null" when opaque.
  std::string origin() const;

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  Url() = default;
  std::string href_;
  // Offsets into href_ (end positions of each component, as in the WHATWG internal layout).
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

}  // namespace kolvi
