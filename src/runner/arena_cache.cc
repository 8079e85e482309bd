#include "runner/arena_cache.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <new>

namespace vellorand::py {
namespace {

// Blocks up to this size are kept: the frame blocks of thread states, not
// the object allocator's arenas.
constexpr std::size_t kLargestKept = 64 * 1024;
// Enough for every worker of a usual pool to hand its block to its next
// test; more workers than this map a block now and then, as without it.
constexpr std::size_t kBlocksKept = 16;

struct Block {
  void* address;
  std::size_t size;
};

// Blocks come and go with or without the interpreter lock (a thread state
// may be deleted without it), so the cache has a lock of its own. It is
// never destroyed: a thread that Python code left running may still give
// blocks back while the process exits.
struct Cache {
  std::mutex mutex;
  std::array<Block, kBlocksKept> blocks{};
  std::size_t count = 0;
  PyObjectArenaAllocator underlying{};
};

Cache& cache() {
  alignas(Cache) static unsigned char storage[sizeof(Cache)];
  static Cache* const instance = ::new (storage) Cache();
  return *instance;
}

void* take_block(void*, std::size_t size) {
  Cache& c = cache();
  if (size <= kLargestKept) {
    std::lock_guard lock(c.mutex);
    for (std::size_t i = c.count; i-- > 0;) {
      if (c.blocks[i].size != size) continue;
      void* address = c.blocks[i].address;
      c.blocks[i] = c.blocks[--c.count];
      return address;
    }
  }
  return c.underlying.alloc(c.underlying.ctx, size);
}

void give_block(void*, void* address, std::size_t size) {
  Cache& c = cache();
  if (address != nullptr && size <= kLargestKept) {
    std::lock_guard lock(c.mutex);
    if (c.count < kBlocksKept) {
      c.blocks[c.count++] = Block{address, size};
      return;
    }
  }
  c.underlying.free(c.underlying.ctx, address, size);
}

}  // namespace

void install_arena_cache() {
  Cache& c = cache();
  PyObject_GetArenaAllocator(&c.underlying);
  PyObjectArenaAllocator cached{nullptr, take_block, give_block};
  PyObject_SetArenaAllocator(&cached);
}

}  // namespace vellorand::py
