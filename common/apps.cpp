/*
 * Finds and connects to an application's UNIX socket by id. connect_application tries the abstract
 * name, then the path under /tmp/vqnl/, and moves on only when an attempt fails with ENOENT or
 * ECONNREFUSED. Last, it scans /tmp/vq through get_applications and connects to the first socket
 * whose name ends in "_<id>". The scanned list is allocated here, owned by the caller, searched
 * with find_application and released with free_applications.
 */
#include "apps.h"
#include "apps-internal.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "alloc.h"
#include "assert-log.h"

static const char VQ_SRC[] = "apps";

namespace {

constexpr size_t NAME_SIZE = APPS_PATH_SIZE;
// Paths of the configuration directory are cut to 106 characters plus the terminating zero.
constexpr size_t SCAN_PATH_LIMIT = 107;

// Only these two errors mean nothing listens at that form of the address; any other result,
// including 0 for connected or pending, is final.
bool try_next_form(int r) { return r == ENOENT || r == ECONNREFUSED; }

// "/tmp/vq/" and the entry name, cut to SCAN_PATH_LIMIT - 1 characters; a cut path is
// looked at as it is (stat then usually fails for it).
void config_path(char *path, const char *name)
{
    static_assert(sizeof APP_CONFIG_DIR + 1 < SCAN_PATH_LIMIT);
    memset(path, 0, NAME_SIZE);
    size_t n = sizeof APP_CONFIG_DIR - 1;
    memcpy(path, APP_CONFIG_DIR, n);
    path[n++] = '/';
    memcpy(path + n, name, strnlen(name, SCAN_PATH_LIMIT - 1 - n));
}

// The application id named by a socket path "..._<decimal>", or false when the name
// carries none.
bool parse_id(const char *path, uint32_t *id)
{
    // The id follows the last underscore: "/tmp/vq/usb_33000" gives 33000, while "usb_33000x" and
    // "usb_" give false, since strtol must read at least one digit and stop at the end.
    const char *sep = strrchr(path, '_');
    if (sep != NULL) {
        const char *digits = sep + 1;
        char *end = NULL;
        errno = 0;
        long value = strtol(digits, &end, 10);
        if (end != digits && *end == '\0' && errno != ERANGE) {
            *id = (uint32_t)(unsigned long)value;
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" {

int apps_parse_entry(const char *name, char path[APPS_PATH_SIZE], uint32_t *id)
{
    config_path(path, name);
    return parse_id(path, id) ? 1 : 0;
}

int connect_application(logger *lg, uint32_t id, evt *ev, net_connect_result_cb cb, void *context)
{
    char name[NAME_SIZE];

    appaddr_name(name, sizeof name, APP_ABSTRACT_PREFIX, id);
    int r = __net_connect_unix(1, ev, name, cb, context);
    if (!try_next_form(r))
        return r;

    appaddr_name(name, sizeof name, APP_SOCKET_DIR, id);
    r = __net_connect_unix(0, ev, name, cb, context);
    if (!try_next_form(r))
        return r;

    // Neither form answered, so the configuration directory is scanned; a failed scan returns its
    // error as is.
    application_list *list = NULL;
    r = get_applications(lg, &list);
    if (r != 0) {
        vq_log_debug(lg, "Fail to get applications list: %d", r);
        return r;
    }
    // Only the first socket listed for the id is tried, whatever its outcome.
    application *app = find_application(list, id);
    r = app == NULL ? ENOENT : __net_connect_unix(0, ev, app->path, cb, context);
    free_applications(list);
    return r;
}

int get_applications(logger *lg, application_list **out)
{
    DIR *dir = opendir(APP_CONFIG_DIR);
    if (dir == NULL) {
        int e = errno;
        vq_log_debug(lg, "Fail to open configuration directory: %d", e);
        return e;
    }

    int result = 0;
    application_list *list = static_cast<application_list *>(vq_malloc(sizeof *list));
    if (list == NULL) {
        vq_log_error(lg, "malloc fail");
        result = ENOMEM;
    } else {
        TAILQ_INIT(list);
        for (;;) {
            // readdir returns NULL both at the end and on error; only the cleared errno tells them
            // apart.
            errno = 0;
            struct dirent *entry = readdir(dir);
            if (entry == NULL) {
                if (errno != 0) {
                    result = errno;
                    vq_log_error(lg, "readdir: %d", result);
                }
                break;
            }

            char path[NAME_SIZE];
            uint32_t id;
            bool has_id = apps_parse_entry(entry->d_name, path, &id) != 0;

            struct stat st;
            // Any stat failure ends the scan and frees the partial list, so the whole call fails
            // with stat's errno.
            if (stat(path, &st) != 0) {
                result = errno;
                vq_log_error(lg, "stat: %d", result);
                break;
            }
            // Non-sockets, such as "." and "..", are skipped silently; only sockets without an id
            // are logged.
            if (!S_ISSOCK(st.st_mode))
                continue;

            if (!has_id) {
                vq_log_debug(lg, "skipped: %s", path);
                continue;
            }

            application *app = static_cast<application *>(vq_calloc(1, sizeof *app));
            if (app == NULL) {
                vq_log_error(lg, "malloc() failed");
                result = ENOMEM;
                break;
            }
            app->id = id;
            // Copies the terminator too, since config_path keeps paths to 106 characters.
            memcpy(app->path, path, SCAN_PATH_LIMIT);
            TAILQ_INSERT_TAIL(list, app, entry);
        }
    }

    // On failure *out is left untouched; a returned list may be empty.
    if (result == 0)
        *out = list;
    else
        free_applications(list);

    if (closedir(dir) != 0)
        vq_log_error(lg, "closedir, %d", errno);
    return result;
}

application *find_application(application_list *list, uint32_t id)
{
    vq_assert(list != NULL);
    application *app;
    // The first match wins, so when two sockets carry one id, directory order decides.
    TAILQ_FOREACH(app, list, entry)
    {
        if (app->id == id)
            return app;
    }
    return NULL;
}

void free_applications(application_list *list)
{
    // NULL is accepted, which the failed list allocation in get_applications passes here.
    if (list == NULL)
        return;
    while (application *app = TAILQ_FIRST(list)) {
        TAILQ_REMOVE(list, app, entry);
        vq_free(app);
    }
    vq_free(list);
}

} // extern "C"
