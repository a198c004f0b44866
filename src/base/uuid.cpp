#include "base/uuid.hpp"

namespace kolvi {
// Placeholder until the reader lands.
std::optional<Uuid> Uuid::parse(std::string_view) noexcept { return std::nullopt; }
std::string Uuid::parse_error(std::string_view) { return "not yet available"; }
Uuid Uuid::random_v4() { return Uuid(); }
std::string Uuid::to_string() const { return std::string(36, '0'); }
}  // namespace kolvi
