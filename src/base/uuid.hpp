#pragma once
// UUIDs: the ids of projects, leases and pairings, read in their standard forms and written
// hyphenated.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolvi {

class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(std::array<uint8_t, 16> bytes) : bytes_(bytes) {}
  // Reads the four standard forms in either case: hyphenated (36), simple (32 hex digits),
  // braced (38) and "urn:uuid:" (45). nullopt on anything else; see parse_error for the reason.
  static std::optional<Uuid> parse(std::string_view text) noexcept;
  // The reason `text` is refused, as the record reader reports it after "UUID parsing failed: ".
  static std::string parse_error(std::string_view text);
  static Uuid random_v4();
  // 36 characters, lower case, hyphenated.
  std::string to_string() const;
  const std::array<uint8_t, 16>& bytes() const noexcept { return bytes_; }
  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace kolvi
