// Every block of the code under test counted, for programs that link vq_live_blocks
// (tests/support/CMakeLists.txt): their vq_malloc, vq_calloc, vq_realloc and vq_free go
// through wrappers (-Wl,--wrap), so the count before and after a step tells a block the step
// left, also one that LeakSanitizer cannot see (still reachable from a table the code keeps).
#pragma once

namespace vqtest {

// Blocks allocated and not freed so far, on every thread.
long live_blocks();

} // namespace vqtest
