#pragma once
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <span>

namespace kolvi {

// Sends what the socket takes at once, without waiting, and advances `pieces` past it: true
// when everything went. An answer written this way needs no trip through the event loop, which
// an asynchronous write that completes at once still makes. On failure nothing is advanced, and
// the asynchronous write of the rest reports the error.
bool send_now(boost::asio::ip::tcp::socket& socket, std::span<boost::asio::const_buffer> pieces);

// Reads what the socket holds now, without waiting: the bytes read, 0 at the end of the stream,
// or none when nothing is there yet or the read failed (the asynchronous read then tells which).
// After a wait for the socket to be readable this spares the trip through the event loop that
// an asynchronous read makes even when it completes at once.
std::optional<std::size_t> receive_now(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer room);

}  // namespace kolvi
