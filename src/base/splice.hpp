#pragma once
// Bodies that pass through unchanged go from socket to socket through a kernel pipe
// (splice(2)): the bytes are never copied into this process, and nothing is buffered per
// stream here but the pipe, which the kernel holds.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

namespace kolvi {

enum class SpliceEnd { done, source_failed, sink_failed };

// Moves exactly `length` bytes from `from` to `to`, each piece as soon as it arrives;
// `moved(n)` is called for every n bytes that reached `to`. Ends with the side that failed
// first (a source that ends early has failed); a sink that takes nothing for `sink_limit` has
// failed too. Closing either socket ends the wait.
boost::asio::awaitable<SpliceEnd> splice_exactly(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to,
                                                 std::uint64_t length, std::chrono::milliseconds sink_limit,
                                                 const std::function<void(std::size_t)>& moved);

}  // namespace kolvi
