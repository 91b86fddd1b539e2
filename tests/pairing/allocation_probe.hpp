// Records the largest single allocation made through operator new while a
// probe is alive, so tests can show that sizes claimed by input are never
// allocated up front. The program's operator new is replaced in
// allocation_probe.cpp (kept apart so the compiler never pairs the inline
// malloc with a delete).
#pragma once

#include <cstddef>

namespace quorvels::fixtures {

class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;

  // The largest size requested since the probe was made.
  size_t largest() const;
};

}  // namespace quorvels::fixtures
