/*
 * Runs a test body in a forked child linked by two pipes. The constructor blocks until the child
 * reports readiness; the destructor closes the quit pipe so the child sees end of stream, then
 * reaps it.
 */
#include "child_process.h"

#include <sys/wait.h>
#include <unistd.h>

namespace vqtest {

ChildProcess::ChildProcess(const std::function<void(int ready, int quit)> &body)
{
    int ready[2], quit[2];
    if (pipe(ready) != 0)
        return;
    if (pipe(quit) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        close(quit[1]);
        body(ready[1], quit[0]);
        _exit(0); // no destructors of the parent's objects in the child
    }
    close(ready[1]);
    close(quit[0]);
    quit_ = quit[1];
    char ok = 0;
    // If the child exits without writing, read returns 0 and ok_ is false.
    ok_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
}

ChildProcess::~ChildProcess()
{
    if (quit_ >= 0)
        close(quit_);
    if (pid_ > 0)
        waitpid(pid_, nullptr, 0);
}

} // namespace vqtest
