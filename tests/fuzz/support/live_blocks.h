// Every block of the code under test counted, for harnesses whose program links with
// -Wl,--wrap for vq_malloc, vq_calloc, vq_realloc and vq_free and live_blocks.cpp among its
// sources: the count before and after an input tells a block the input left, also one that
// LeakSanitizer cannot see (still reachable from a table the code keeps).
#pragma once

namespace vqfuzz {

// Blocks allocated and not freed so far.
long live_blocks();

} // namespace vqfuzz
