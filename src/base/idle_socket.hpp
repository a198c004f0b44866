#pragma once
// The check that a pooled connection is still usable before a request is sent on it.
#include <boost/asio/ip/tcp.hpp>

namespace kolvi {

// Whether a kept-alive connection that sat idle can carry another request: reading it would
// block (no end of stream from the peer, no stray bytes waiting).
bool idle_socket_still_open(boost::asio::ip::tcp::socket& socket);

}  // namespace kolvi
