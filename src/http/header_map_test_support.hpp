#pragma once
// Header maps built from and read back as (name, value) lists, for the header operations' tests.
#include <boost/beast/http/fields.hpp>
#include <string>
#include <utility>
#include <vector>

#include "http/headers.hpp"

namespace kolvi::http::header_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline HeaderMap make(const Pairs& pairs) {
  HeaderMap h;
  for (const auto& [name, value] : pairs) h.insert(name, value);
  return h;
}

// Every header as (name as stored, value), in the map's order.
inline Pairs dump(const HeaderMap& h) {
  Pairs out;
  for (const auto& f : h) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

}  // namespace kolvi::http::header_test
