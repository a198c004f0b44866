#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

namespace kolvi {

// Reads some bytes into `into`, as the socket's async_read_some does, with one system call
// where Asio's read takes two in a request's turn.
//
// Asio starts every read with an attempt, and after a short read that attempt finds nothing:
// on a proxied request, the app's answer and the visitor's next request, a quarter of all the
// gateway's calls. This read keeps epoll's lead instead: after a read that leaves the socket
// empty, the next one waits for the edge that bytes coming after that read raise, and reads
// once.
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(boost::asio::ip::tcp::socket& socket,
                                                                                     boost::asio::mutable_buffer into);

}  // namespace kolvi
