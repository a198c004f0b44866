/*
 * Keeps up to kept_most freed frame blocks on a process-wide stack behind one mutex, hands them
 * out before falling back to malloc, and frees any beyond that cap.
 */
#include "base/frame_blocks.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <new>

namespace kolvi::frame_blocks {
namespace {

struct Kept {
  std::mutex mutex;
  std::array<void*, kept_most> blocks{};
  std::size_t count = 0;
};

// Never destroyed: frames may still be freed while the process ends.
Kept& kept() {
  static Kept* const k = new Kept;
  return *k;
}

}  // namespace

void* take() {
  {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    if (k.count > 0) return k.blocks[--k.count];
  }
  // Reached only when no block is kept, after the lock's scope has ended, so malloc runs without
  // the lock.
  void* block = std::malloc(block_size);
  if (!block) throw std::bad_alloc();
  return block;
}

void give_back(void* block) noexcept {
  if (!block) return;
  {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    if (k.count < kept_most) {
      k.blocks[k.count++] = block;
      return;
    }
  }
  std::free(block);
}

}  // namespace kolvi::frame_blocks
