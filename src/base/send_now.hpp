#pragma once
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <span>

namespace kolvi {

// Sends what the socket takes at once, without waiting, and advances `pieces` past it: true
// when everything went. An answer written this way needs no trip through the event loop, which
// an asynchronous write that completes at once still makes. On failure nothing is advanced, and
// the asynchronous write of the rest reports the error.
bool send_now(boost::asio::ip::tcp::socket& socket, std::span<boost::asio::const_buffer> pieces);

}  // namespace kolvi
