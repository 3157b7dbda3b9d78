// The threads of the test process, for tests that check that code under test starts or
// ends a thread of its own.
#pragma once

#include <stddef.h>

namespace vqtest {

// Threads of this process, as /proc/self/task lists them (0 when it cannot be read).
size_t thread_count();

// Waits until thread_count() is n, at most max_ms; returns whether it was. The kernel lists
// a thread for a moment after pthread_join has returned for it (qemu-user for longer).
bool wait_thread_count(size_t n, int max_ms = 10000);

} // namespace vqtest
