#pragma once
// The host process's allocator, set once when the module is loaded.

namespace quorvantis::python {

// Has glibc map each block of a megabyte or more on its own, so that it goes back to the system
// when freed; unless the program chose a threshold of its own (MALLOC_MMAP_THRESHOLD_ or the
// glibc.malloc.mmap_threshold tunable). Nothing elsewhere.
void give_large_blocks_back();

}  // namespace quorvantis::python
