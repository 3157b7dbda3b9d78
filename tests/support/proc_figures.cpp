/*
 * Reads figures about a process from its /proc entries, with pid 0 meaning the calling process.
 * proc_path builds each entry's path, and each query opens, reads and closes its entry on every
 * call, keeping no state between calls.
 */
#include "proc_figures.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>

namespace vqtest {

namespace {

void proc_path(char *path, size_t size, pid_t pid, const char *what)
{
    if (pid == 0)
        snprintf(path, size, "/proc/self/%s", what);
    else
        snprintf(path, size, "/proc/%ld/%s", static_cast<long>(pid), what);
}

} // namespace

long descriptor_count(pid_t pid)
{
    char path[64];
    proc_path(path, sizeof path, pid, "fd");
    DIR *d = opendir(path);
    if (d == nullptr)
        return -1;
    long n = 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return pid == 0 ? n - 1 : n; // our own listing holds one of ours open
}

uint64_t status_bytes(pid_t pid, const char *field)
{
    char path[64];
    proc_path(path, sizeof path, pid, "status");
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return 0;
    char line[256];
    unsigned long long kib = 0;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, field, n) == 0) {
            // The count after the field name is in kB, so "VmRSS:   1234 kB" gives 1234 * 1024 =
            // 1263616 bytes. A field that is not found leaves kib at 0.
            sscanf(line + n, "%llu", &kib);
            break;
        }
    }
    fclose(f);
    return static_cast<uint64_t>(kib) * 1024;
}

bool process_running(pid_t pid)
{
    char path[64];
    proc_path(path, sizeof path, pid, "stat");
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return false;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The state follows the command's closing parenthesis (the command may hold one too).
    const char *paren = strrchr(buf, ')');
    // State Z (zombie) and X (dead) count as not running, as does a read with no space and state
    // after the last parenthesis.
    return paren != nullptr && paren[1] == ' ' && paren[2] != '\0' && paren[2] != 'Z' &&
           paren[2] != 'X';
}

} // namespace vqtest
