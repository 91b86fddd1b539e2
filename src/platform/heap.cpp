#include "platform/heap.hpp"

#include <malloc.h>

namespace quorvels {

void keep_freed_heap_memory() {
  // Setting the trim threshold also fixes the threshold for mmap at its
  // default of 128 KiB, where glibc would otherwise raise it after freeing
  // a mapped block; nothing on the data path allocates that much at once.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(HEAP_KEEP_BYTES));
}

}  // namespace quorvels
