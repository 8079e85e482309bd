// A few freed small blocks of the interpreter's arena allocator, kept for
// reuse.
//
// Every interpreter thread state takes a 16 KiB block for its frames when it
// first runs Python code and gives it back when it is deleted. A parallel
// run makes a thread state per test, and mapping a block anew each time
// costs a system call and page faults, and unmapping it a second call that,
// with several threads, interrupts every processor the process runs on. The
// arenas of the interpreter's object allocator, far larger, pass straight
// through, as do the blocks that do not fit in the cache.
#pragma once

namespace vellorand::py {

// Puts the cache in front of the arena allocator in place. Call before the
// interpreter starts, once.
void install_arena_cache();

}  // namespace vellorand::py
