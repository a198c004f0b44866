/*
 * Builds Error values from any exception, and renders an Error with its causes as indented text,
 * numbering the causes only when there are two or more.
 */
#include "base/error.hpp"

#include <cstdio>

namespace kolvi {

Error Error::wrap(std::string context, const std::exception& inner) {
  std::vector<std::string> causes;
  // An inner Error adds its own message and then its whole chain, so wrapping never drops a level.
  if (auto* e = dynamic_cast<const Error*>(&inner)) {
    causes.reserve(e->causes().size() + 1);
    causes.push_back(e->message());
    causes.insert(causes.end(), e->causes().begin(), e->causes().end());
  } else {
    causes.emplace_back(inner.what());
  }
  return Error(std::move(context), std::move(causes));
}

Error as_error(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return *err;
  return Error(e.what());
}

std::string error_debug_form(const Error& error) {
  std::string out = error.message();
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  const bool numbered = causes.size() > 1;
  // Continuation lines of a multi-line cause line up under its text: seven columns after a "%5zu:
  // " label, four otherwise.
  const std::string continuation(numbered ? 7 : 4, ' ');
  for (size_t i = 0; i < causes.size(); ++i) {
    out += '\n';
    if (numbered) {
      char label[32];
      std::snprintf(label, sizeof label, "%5zu: ", i);
      out += label;
    } else {
      out += "    ";
    }
    for (char c : causes[i]) {
      out += c;
      if (c == '\n') out += continuation;
    }
  }
  return out;
}

}  // namespace kolvi
