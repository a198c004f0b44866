#pragma once
#include "base/url.hpp"

namespace kolvi::cli {

// True when the URL's host, as the parser writes it, names this machine: "localhost",
// "127.0.0.1" or "[::1]" (127.1 and [0:0:0:0:0:0:0:1] are written in those forms).
inline bool is_loopback_origin(const Url& url) {
  auto host = url.host();
  return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]");
}

}  // namespace kolvi::cli
