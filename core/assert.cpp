#include "internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" void vq_assert_fail(const char *expr, const char *file, int line, const char *function)
{
    // No stdio buffering or allocation here: the process may be in a bad state.
    char msg[512];
    int n = snprintf(msg, sizeof msg, "%s:%d: %s: Assertion `%s' failed.\n", file, line,
                     function, expr);
    if (n > 0) {
        size_t len = (size_t)n < sizeof msg ? (size_t)n : sizeof msg - 1;
        ssize_t w = write(STDERR_FILENO, msg, len);
        (void)w;
    }
    abort();
}
