#pragma once
// glibc keeps the heap that a burst of connections freed: each worker thread has an arena of
// its own, and an arena gives pages back only from its top, which a few long-lived blocks pin.
// After 100 WebSockets through the tunnel had closed, share held 4 MiB more than before them,
// 1.3 MiB of it in use. Looking now and then, and trimming when much lies free, gives it back.
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>

namespace kolvi {

// Free heap below this is left where it lies: giving it back costs more than it is worth.
inline constexpr std::size_t heap_kept_free = 2 * 1024 * 1024;

// Whether the heap's free bytes reach `at_least`; when they do, they are given back
// (malloc_trim), and true is returned.
bool trim_free_heap(std::size_t at_least);

// For as long as it lives, gives back every 5 s the free heap past heap_kept_free, on a strand
// of `executor`: what bursts of connections leave behind in a server that runs for long.
class FreeHeapTrimmer {
 public:
  explicit FreeHeapTrimmer(const boost::asio::any_io_executor& executor);
  ~FreeHeapTrimmer();
  FreeHeapTrimmer(const FreeHeapTrimmer&) = delete;
  FreeHeapTrimmer& operator=(const FreeHeapTrimmer&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kolvi
