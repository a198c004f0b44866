#include "base/url.hpp"

namespace kolvi {
// Placeholder until the parser lands.
Url Url::parse(std::string_view) { throw UrlError("URL parsing is not yet available"); }
std::optional<Url> Url::try_parse(std::string_view) noexcept { return std::nullopt; }
Url Url::join(std::string_view) const { throw UrlError("URL parsing is not yet available"); }
std::string_view Url::scheme() const noexcept { return std::string_view(href_).substr(0, scheme_end_); }
std::string_view Url::username() const noexcept { return {}; }
std::optional<std::string_view> Url::password() const noexcept { return std::nullopt; }
std::optional<std::string_view> Url::host() const noexcept { return std::nullopt; }
std::optional<uint16_t> Url::port_or_known_default() const noexcept { return port_; }
std::string_view Url::path() const noexcept { return {}; }
std::optional<std::string_view> Url::query() const noexcept { return std::nullopt; }
std::optional<std::string_view> Url::fragment() const noexcept { return std::nullopt; }
bool Url::is_special() const noexcept { return false; }
std::string Url::origin() const { return "null"; }
}  // namespace kolvi
