#pragma once
// glibc keeps the heap that a burst of connections freed: each worker thread has an arena of
// its own, and an arena gives pages back only from its top, which a few long-lived blocks pin.
// After 100 WebSockets through the tunnel had closed, share held 4 MiB more than before them,
// 1.3 MiB of it in use. Looking now and then, and trimming when much lies free, gives it back.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

namespace kolvi {

// Free heap below this is left where it lies: giving it back costs more than it is worth.
inline constexpr std::size_t heap_kept_free = 2 * 1024 * 1024;

// Whether the heap's free bytes reach `at_least`; when they do, they are given back
// (malloc_trim), and true is returned.
bool trim_free_heap(std::size_t at_least);

// Every `every`, trim_free_heap(at_least), until cancelled.
boost::asio::awaitable<void> keep_trimming_free_heap(std::chrono::milliseconds every, std::size_t at_least);

}  // namespace kolvi
