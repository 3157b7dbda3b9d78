// A helper process for tests that must keep sockets out of this process's descriptor space
// (applications whose accepted sockets would otherwise take numbers here).
#pragma once

#include <sys/types.h>

#include <functional>

namespace vqtest {

// Forks and runs body(ready, quit) in the child. The child writes one byte to `ready` (1 once
// it serves) and returns when `quit` reads its end of stream, which the destructor gives it
// before it waits for the child; the child then exits without running the parent's
// destructors. ok() once the child said 1.
class ChildProcess {
  public:
    explicit ChildProcess(const std::function<void(int ready, int quit)> &body);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    bool ok() const { return ok_; }

  private:
    pid_t pid_ = -1;
    int quit_ = -1;
    bool ok_ = false;
};

} // namespace vqtest
