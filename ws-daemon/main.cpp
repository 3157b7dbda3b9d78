// vqrdpws: serves WebSocket clients on TCP port 34543 and bridges each connection to local
// applications, all on one thread and one event loop.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "assert-log.h"
#include "vqrdpws.h"

static const char VQ_SRC[] = "vqrdpws";

logger daemon_logger;
volatile sig_atomic_t stop_requested = 0;
struct lws_context *ws_context = NULL;

namespace {

const char DISPLAY_NAME[] = "Bellwyn";
const char VERSION[] = "4.0.0.2";
const int MAX_WAIT_MS = 5000;

void print_banner()
{
    fprintf(stderr, "\n%s version: %s\n", DISPLAY_NAME, VERSION);
    fprintf(stderr, "Build time: %s %s\n\n", __DATE__, __TIME__);
    fputs("This software is based in part on the work of Libwebsockets (LWS).\n\n", stderr);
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

extern "C" {

void print_usage(const char *program)
{
    fprintf(stderr,
            "Usage:\t%s [OPTIONS]\n"
            "\t-D           Run server in non daemon mode (daemon is default).\n"
            "\t-v LEVEL     Set debug message output level.\n"
            "\t             Levels: debug, info, warning, error, none.\n"
            "\t-h           Print this help message.\n\n",
            program);
}

int parse_log_level(const char *word)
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

void sigint_handler(int)
{
    stop_requested = 1;
}

void fdchan_ws_run(void)
{
    bool held = false;
    for (;;) {
        if (stop_requested)
            return;
        int ms = lws_service_adjust_timeout(ws_context, MAX_WAIT_MS, 0);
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

} // extern "C"

int main(int argc, char **argv)
{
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

    if (daemon_mode) {
        fputs("Forking to background...\n", stderr);
        if (daemon(0, 1) != 0) {
            fprintf(stderr, "Failed to daemonize: %i\n", -errno);
            return 1;
        }
        // A daemon writes no log at all, whatever -v said.
        level = LOG_LEVEL_NONE;
        detach_stdio();
    }

    install_signals();

    log_init(&daemon_logger);
    log_set_format(&daemon_logger, "%D %v: %F:%l: %m%n");
    log_set_level(&daemon_logger, level == -1 ? LOG_LEVEL_ERROR : level);
    log_set_writer(&daemon_logger, stderr_writer, NULL);

    lws_set_log_level(0, NULL);

    struct lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.port = VQRDPWS_PORT;
    info.protocols = ws_protocols;
    info.event_lib_custom = &fdchan_ws_evlib;
    ws_context = lws_create_context(&info);
    if (ws_context == NULL) {
        vq_log_error(&daemon_logger, "unable to create context");
        return 1;
    }

    fdchan_ws_run();

    lws_context_destroy(ws_context);
    return 0;
}
