// vqrdpws: serves WebSocket clients on TCP port 34543 and bridges each connection to local
// applications, all on one thread and one event loop.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "assert-log.h"
#include "vq_version.h"
#include "vqrdpws.h"

static const char VQ_SRC[] = "vqrdpws";

logger daemon_logger;
struct lws_context *ws_context = NULL;
// Set by the stop signals, read at the top of every pass of the main loop.
static volatile sig_atomic_t stop_requested = 0;

static void sigint_handler(int signal);

namespace {

const int WS_PORT = 34543;
// The longest wait of one loop pass.
const int WS_MAX_WAIT_MS = 5000;
const char WS_LOG_FORMAT[] = "%D %v: %F:%l: %m%n";

void init_logger(int level)
{
    log_init(&daemon_logger);
    log_set_format(&daemon_logger, WS_LOG_FORMAT);
    log_set_level(&daemon_logger, level);
    log_set_writer(&daemon_logger, stderr_writer, NULL);
}

// Both processes say it alike: the foreground one in its log, the starter of a background
// one for it. `bind_error`: see port_bind_error.
void log_start_failure(int bind_error)
{
    vq_log_as(&daemon_logger, LOG_LEVEL_ERROR, "main", "unable to create context");
    if (bind_error != 0)
        vq_log_as(&daemon_logger, LOG_LEVEL_ERROR, "main", "unable to bind port %d: %s", WS_PORT,
                  strerror(bind_error));
}

void print_banner()
{
    fprintf(stderr, "\n%s version: %s\n", VQ_DISPLAY_NAME, VQ_VERSION);
    fprintf(stderr, "Build time: %s %s\n\n", __DATE__, __TIME__);
    fputs("This software is based in part on the work of Libwebsockets (LWS).\n\n", stderr);
}

// Descriptors 0 to 2 left closed by the caller are opened on /dev/null before anything else
// opens one: otherwise the report pipe or a socket would take their numbers, to be written
// over by detaching or written into as a standard stream.
void open_standard_streams()
{
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0)
            return;
        if (fd > STDERR_FILENO) {
            close(fd);
            return;
        }
    }
}

// A daemon keeps nothing of its caller's but the standard streams: an inherited descriptor
// (a pipe the caller reads to its end, a file, a socket) would stay open for the daemon's
// whole life. `keep`, the report pipe, stays until the report is written.
void close_inherited(int keep)
{
    const int first = STDERR_FILENO + 1;
    int rc = keep > first ? close_range(first, keep - 1, 0) : 0;
    if (rc == 0 && close_range(keep >= first ? keep + 1 : first, ~0u, 0) == 0)
        return;
    // A kernel before close_range (5.9): the open ones, as /proc lists them.
    DIR *dir = opendir("/proc/self/fd");
    if (dir == NULL)
        return;
    while (dirent *e = readdir(dir)) {
        int fd = atoi(e->d_name);
        if (fd > STDERR_FILENO && fd != keep && fd != dirfd(dir))
            close(fd);
    }
    closedir(dir);
}

// The standard streams stay open on /dev/null: a closed 0, 1 or 2 would be handed to the
// next socket, and any stray write to standard error would then land in a client's stream.
void detach_stdio()
{
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        return;
    }
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fd != null_fd)
            dup2(null_fd, fd);
    }
    if (null_fd > STDERR_FILENO)
        close(null_fd);
}

// What the background process tells the one that started it, through a pipe, once it knows:
// whether it serves, or why not. The starter reports a failure and exits 1, so a daemon that
// cannot listen is never reported as started.
struct start_report {
    int daemonize_error; // errno of a failed detach; 0 when detached
    int context_failed;  // 1 when the WebSocket context could not be created
    int bind_error;      // errno of a bind on the port after that failure; 0 when it bound
};

// Detaches as daemon(0, 1) would (fork, new session, working directory "/", descriptors
// kept), but the starter stays until the background process reports through `report_fd`.
// Returns in the background process only; the starter exits with the outcome.
void fork_to_background(int *report_fd)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fprintf(stderr, "Failed to daemonize: %i\n", -errno);
        exit(1);
    }
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "Failed to daemonize: %i\n", -errno);
        exit(1);
    }
    if (pid == 0) {
        close(fds[0]);
        close_inherited(fds[1]);
        *report_fd = fds[1];
        start_report report;
        memset(&report, 0, sizeof report);
        if (setsid() < 0 || chdir("/") != 0) {
            report.daemonize_error = errno;
            (void)!write(fds[1], &report, sizeof report);
            _exit(1);
        }
        return;
    }
    close(fds[1]);
    start_report report;
    ssize_t n;
    do {
        n = read(fds[0], &report, sizeof report);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof report)) {
        // Gone without a word: it never served.
        memset(&report, 0, sizeof report);
        report.context_failed = 1;
    }
    if (report.daemonize_error != 0) {
        fprintf(stderr, "Failed to daemonize: %i\n", -report.daemonize_error);
        exit(1);
    }
    if (report.context_failed) {
        // In the format of the foreground's log, where the same lines appear.
        init_logger(LOG_LEVEL_ERROR);
        log_start_failure(report.bind_error);
        exit(1);
    }
    exit(0);
}

// Why the library could not listen, where a bind of our own on its port can tell: errno of
// that bind, or 0 when it binds (the library failed for another reason).
int port_bind_error()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // As the library binds: a port held only by connections in TIME_WAIT is free.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(WS_PORT);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    int error = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ? errno : 0;
    close(fd);
    return error;
}

void install_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sigint_handler;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: the signal must end the event loop's current wait.
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, NULL);
}

} // namespace

static void print_usage(const char *program)
{
    fprintf(stderr,
            "Usage:\t%s [OPTIONS]\n"
            "\t-D           Run server in non daemon mode (daemon is default).\n"
            "\t-v LEVEL     Set debug message output level.\n"
            "\t             Levels: debug, info, warning, error, none.\n"
            "\t-h           Print this help message.\n\n",
            program);
}

static int parse_log_level(const char *word)
{
    static const struct {
        const char *word;
        int level;
    } levels[] = {
        {"debug", LOG_LEVEL_DEBUG}, {"info", LOG_LEVEL_INFO}, {"warning", LOG_LEVEL_WARNING},
        {"error", LOG_LEVEL_ERROR}, {"none", LOG_LEVEL_NONE},
    };
    for (const auto &l : levels) {
        if (strcmp(word, l.word) == 0)
            return l.level;
    }
    return -1;
}

static void sigint_handler(int)
{
    stop_requested = 1;
}

static void fdchan_ws_run(void)
{
    bool held = false;
    for (;;) {
        if (stop_requested)
            return;
        int ms = lws_service_adjust_timeout(ws_context, WS_MAX_WAIT_MS, 0);
        if (ms == 0) {
            // The library holds input it has already taken off a socket (frames that came in
            // the same read as the upgrade request, for one): no readiness will announce it
            // again, so it is serviced here, without waiting.
            lws_service_tsi(ws_context, -1, 0);
        }
        // Held output is released after the first pass that brings its applications nothing
        // more: that pass looks without waiting.
        if (held)
            ms = 0;
        // Lingering application sockets give descriptors back before the library's accept or
        // an OPEN's connect could find none.
        nlwksbr_budget_descriptor(-1);
        struct timeval timeout;
        timeout.tv_sec = ms / 1000;
        timeout.tv_usec = (ms % 1000) * 1000;
        int rc = evt_dispatch_timeout(NULL, &timeout);
        if (rc != 0) {
            vq_log_error(&daemon_logger, "dispatch failed: %i", rc);
            return;
        }
        held = ws_release_held() != 0;
    }
}

int main(int argc, char **argv)
{
    open_standard_streams();
    bool daemon_mode = true;
    int level = -1;
    int opt;
    while ((opt = getopt(argc, argv, "Dv:h")) != -1) {
        switch (opt) {
        case 'D':
            daemon_mode = false;
            break;
        case 'v':
            level = parse_log_level(optarg);
            if (level == -1) {
                print_usage(argv[0]);
                return 1;
            }
            break;
        default:
            print_usage(argv[0]);
            return 1;
        }
    }

    print_banner();

    // The background process's pipe to its starter; -1 in the foreground.
    int report_fd = -1;
    if (daemon_mode) {
        fputs("Forking to background...\n", stderr);
        fflush(stderr);
        fork_to_background(&report_fd);
        // A daemon writes no log at all, whatever -v said.
        level = LOG_LEVEL_NONE;
        detach_stdio();
    }

    install_signals();

    init_logger(level == -1 ? LOG_LEVEL_ERROR : level);

    lws_set_log_level(0, NULL);

    struct lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.port = WS_PORT;
    info.protocols = ws_protocols;
    info.event_lib_custom = &fdchan_ws_evlib;
    ws_context = lws_create_context(&info);
    start_report report;
    memset(&report, 0, sizeof report);
    if (ws_context == NULL) {
        report.context_failed = 1;
        report.bind_error = port_bind_error();
        log_start_failure(report.bind_error);
    }
    if (report_fd >= 0) {
        (void)!write(report_fd, &report, sizeof report);
        close(report_fd);
    }
    if (ws_context == NULL)
        return 1;

    fdchan_ws_run();

    lws_context_destroy(ws_context);
    // Sockets still writing out what their agents sent before a CLOSE end with the process.
    nlwksbr_release_lingering();
    return 0;
}
