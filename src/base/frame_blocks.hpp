#pragma once
// Room for one full Data frame on its way through the tunnel, kept for the next frame once its
// bytes are sent. A bulk transfer makes and frees such room tens of thousands of times a
// second; from malloc, each time the heap's top may be given back to the system and taken
// again, with a page fault for every page of every frame. A few blocks, process-wide, stay
// here instead: any thread may take one that another gave back.
#include <cstddef>

namespace kolvi::frame_blocks {

// The room of one block: a full 32 KiB payload with its frame header, and the WebSocket header.
inline constexpr std::size_t block_size = 32768 + 64;
// Blocks kept at most: under one MiB, a bulk transfer's worth in flight.
inline constexpr std::size_t kept_most = 24;

// Whether room of `n` bytes is taken from here (and given back here).
constexpr bool fits(std::size_t n) noexcept { return n > block_size / 2 && n <= block_size; }

// A block of block_size bytes (from malloc, so it may be realloc'ed or freed like any other);
// throws std::bad_alloc when there is no memory.
void* take();
// Keeps the block for later, or frees it when enough are kept. `block` came from malloc with
// exactly block_size bytes (from take() or not).
void give_back(void* block) noexcept;

}  // namespace kolvi::frame_blocks
