#pragma once
// Request targets and the form-encoded values of their queries.
#include <optional>
#include <string>
#include <string_view>

namespace kolvi::http {

// The parts of a request target that are looked at.
struct Target {
  std::string_view path;                  // before the query; never percent-decoded
  std::optional<std::string_view> query;  // after the first "?"
  std::string path_with_query;            // the origin-form target, "/" when there is none
};
Target split_target(std::string_view target);

// The value of the first pair named `name` of an application/x-www-form-urlencoded query.
std::optional<std::string> form_value(std::string_view query, std::string_view name);

}  // namespace kolvi::http
