#pragma once

#include <cstddef>
// The allocator the engine's SQLite runs on: the library's own blocks, with a bounded few large
// ones kept for reuse while a connection is open.

namespace quorvantis::storage::sqlite::large_blocks {

// Installs the allocator once, before the first connection; a no-op after that, or when the
// library was started already (it then keeps the allocator it started with).
void install();
// Connections opened and closed through the engine: with none open, the kept blocks are freed.
void opened();
void closed();
// The bytes of the blocks kept now.
std::size_t kept_bytes();

}  // namespace quorvantis::storage::sqlite::large_blocks
