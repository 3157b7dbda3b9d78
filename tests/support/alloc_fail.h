// Test helpers around the allocation switch and descriptor accounting.
#pragma once

#include <set>
#include <string>

#include "alloc.h"

namespace vqtest {

// Arms the switch so the nth allocation from now fails; disarms on scope exit.
class AllocFailure {
  public:
    explicit AllocFailure(unsigned long nth) { vq_alloc_fail_nth(nth); }
    ~AllocFailure() { vq_alloc_fail_nth(0); }
    AllocFailure(const AllocFailure &) = delete;
    AllocFailure &operator=(const AllocFailure &) = delete;
};

// Allocations the library makes while running f (for walking every failure point).
template <class F> unsigned long count_allocations(F &&f)
{
    unsigned long before = vq_alloc_count();
    f();
    return vq_alloc_count() - before;
}

// The descriptors open in this process, from /proc/self/fd.
std::set<int> open_fds();

} // namespace vqtest
