// The writers the logger brings: stderr, syslog, and a per-user file.
#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include "internal.h"

extern "C" {

// The level is ignored: every line goes to stderr as it is.
void stderr_writer(int level, const char *text, void *writer_ctx)
{
    (void)level;
    (void)writer_ctx;
    fputs(text, stderr);
}

void syslog_writer(int level, const char *text, void *writer_ctx)
{
    (void)writer_ctx;
    // Every other level goes to syslog at the same LOG_DEBUG priority.
    if (level == LOG_LEVEL_NONE || level == LOG_LEVEL_DUMP)
        return;
    syslog(LOG_DEBUG, "%s", text);
}

void file_writer(int level, const char *text, void *writer_ctx)
{
    (void)level;
    const file_writer_ctx *ctx = static_cast<const file_writer_ctx *>(writer_ctx);
    // A missing field or text drops the line silently.
    if (ctx == NULL || ctx->dir == NULL || ctx->name == NULL || ctx->prefix == NULL ||
        text == NULL)
        return;

    // The reentrant lookup: other threads of the host may use the password database too.
    struct passwd pw, *found = NULL;
    char pwbuf[4096];
    char *pwmem = pwbuf;
    size_t pwsize = sizeof pwbuf;
    int rc;
    // Retries on ERANGE with a doubled buffer, from 4096 up to 1 MiB; if even that is too small,
    // rc stays ERANGE and nothing is written.
    while ((rc = getpwuid_r(geteuid(), &pw, pwmem, pwsize, &found)) == ERANGE &&
           pwsize < (1u << 20)) {
        if (pwmem != pwbuf)
            vq_free(pwmem);
        pwsize *= 2;
        pwmem = static_cast<char *>(vq_malloc(pwsize));
        if (pwmem == NULL)
            return;
    }
    char dir[4096];
    int n = -1;
    if (rc == 0 && found != NULL && pw.pw_name != NULL)
        n = snprintf(dir, sizeof dir, "%s/%s-%s", ctx->dir, ctx->name, pw.pw_name);
    char path[4096];
    int m = -1;
    // Both paths are built before pwmem is freed, since pw.pw_name points into it; the file is
    // dir/name-user/prefix-pid.log, one per process.
    if (n > 0 && (size_t)n < sizeof dir)
        m = snprintf(path, sizeof path, "%s/%s-%s/%s-%llu.log", ctx->dir, ctx->name, pw.pw_name,
                     ctx->prefix, (unsigned long long)getpid());
    if (pwmem != pwbuf)
        vq_free(pwmem);
    if (n <= 0 || (size_t)n >= sizeof dir)
        return;
    // Creates the per-user directory with mode 0700; one that already exists is used as it is.
    if (mkdir(dir, 0700) != 0 && errno != EEXIST)
        return;
    if (m <= 0 || (size_t)m >= sizeof path)
        return;

    // Never follow a link planted in place of the log file, nor leak it into a child.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    size_t left = strlen(text);
    // Loops over short writes; an error or a zero-length write drops the rest of the text.
    while (left > 0) {
        ssize_t w = write(fd, text, left);
        if (w <= 0)
            break;
        text += w;
        left -= (size_t)w;
    }
    close(fd);
}

} // extern "C"
