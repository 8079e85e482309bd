// The interpreter's small arena blocks (a thread state's frame block) are
// kept for reuse instead of being mapped anew for every thread state.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "runner/python.h"

namespace vellorand {
namespace {

TEST(ArenaCache, AFreedSmallBlockIsHandedOutAgainAsItWasLeft) {
  // The interpreter calls its allocators with its lock held, and from 3.15
  // on it reads its configuration there.
  py::Gil gil;
  PyObjectArenaAllocator arena;
  PyObject_GetArenaAllocator(&arena);
  constexpr std::size_t kSize = 16 * 1024;
  auto* first = static_cast<unsigned char*>(arena.alloc(arena.ctx, kSize));
  ASSERT_NE(first, nullptr);
  std::memset(first, 0x5a, kSize);
  arena.free(arena.ctx, first, kSize);
  // A block mapped anew would come back zeroed, wherever it lay.
  auto* second = static_cast<unsigned char*>(arena.alloc(arena.ctx, kSize));
  ASSERT_EQ(second, first);
  EXPECT_EQ(second[0], 0x5a);
  EXPECT_EQ(second[kSize - 1], 0x5a);
  arena.free(arena.ctx, second, kSize);
}

}  // namespace
}  // namespace vellorand
