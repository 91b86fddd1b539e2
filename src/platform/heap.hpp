// How the C allocator keeps freed memory.
#pragma once

#include <cstddef>

namespace quorvels {

// Freed memory at the top of a heap that the allocator keeps for the next
// allocations before it hands any back to the system.
inline constexpr size_t HEAP_KEEP_BYTES = 8 * 1024 * 1024;

// Call first in main, before any thread starts. By default glibc gives a
// heap's free top back as soon as it exceeds 128 KiB. A packet burst or a
// relay link's send queue frees that much at once many times a second, and
// then every page of the next one is faulted in anew: under a relayed
// transfer that was some 15,000 page faults a second on the sending side,
// each a trip through the hypervisor. Keeping up to HEAP_KEEP_BYTES lets the
// next burst reuse the same pages; a process holds that much more after a
// busy spell at most, per heap.
void keep_freed_heap_memory();

}  // namespace quorvels
