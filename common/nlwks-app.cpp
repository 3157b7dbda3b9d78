/* The bridge's application side: the connected socket of each channel, its ACK, DATA from
 * every read, CLOSE when the application ends, and the bridge-options exchange with
 * application 4001 when the bridge was given options. Everything runs on the default event
 * loop. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "alloc.h"
#include "apps.h"
#include "assert-log.h"
#include "fd-helpers.h"
#include "nlhandshake.h"
#include "nlwire.h"
#include "nlwks-internal.h"
#include "vq_version.h"

static const char VQ_SRC[] = "nlwks";

#define NLWKS_BRIDGE_VERSION VQ_VERSION

/* The descriptor budget: descriptors run short once a new one is numbered in the last eighth
 * of what the loop can watch; then a thirty-second of them is reclaimed from lingering
 * sockets that only wait for their application's close (nlwksbr_budget_descriptor). */
#define NLWKS_APP_FD_RESERVE 8
#define NLWKS_APP_FD_BATCH 32

static void nlwks_app_read_cb(fdchan *ch, const uint8_t *data, size_t size, void *context);
static void nlwks_app_error_cb(fdchan *ch, int where, int error, void *context);
static int nlwks_brdata_filter(fdchan *ch, int direction, iobuf *src, iobuf *dst,
                               void *context);
static void nlwks_brdata_read_cb(fdchan *ch, const uint8_t *data, size_t size, void *context);

static void nlwks_app_free_conn(void *context) { vq_free(context); }

/* The I/O function of every application channel: the socket functions of the core, except
 * that one read takes up to NLWKS_APP_READ bytes. One loop pass per 8 KB cost the daemon's
 * only thread more in waits and calls than in moving the bytes; the DATA packets stay as
 * small as before (nlwks_app_read_cb). */
static int nlwks_app_io(fdchan *ch, int direction, iobuf *raw, void *io_context)
{
    if (direction != FDCHAN_DIRECTION_READ)
        return fdchan_io_socket(ch, direction, raw, io_context);
    if (iobuf_expand(raw, NLWKS_APP_READ) != 0) {
        fdchan_set_error(ch, -1);
        return -1;
    }
    ssize_t n = recv(fdchan_get_fd(ch), iobuf_wptr(raw), NLWKS_APP_READ, 0);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        fdchan_set_error(ch, errno);
        return -1;
    }
    if (n == 0) {
        fdchan_set_error(ch, 0); /* end of stream */
        return -1;
    }
    iobuf_mark_written(raw, (size_t)n);
    return 1;
}

/* Takes the record off its bridge. Its memory goes at the start of the next pass: the
 * record may be closed from inside fdchan_write, fdchan_read or a connect callback while a
 * caller up the stack still holds it, and such callers look at `fdchan` (cleared here)
 * before going on. */
void nlwks_app_release(nlwks_conn *record)
{
    nlwks_unqueue(record);
    if (record->paused) {
        record->paused = 0;
        record->bridge->paused--;
    }
    TAILQ_REMOVE(&record->bridge->conns, record, entry);
    record->fdchan = NULL;
    evt_close_later(NULL, &record->close_req, nlwks_app_free_conn, record);
}

void nlwks_close_app(nlwks_conn *record)
{
    vq_log_info(record->bridge->logger, "channel %u:%u closed", record->app, record->conn);
    /* Deferred too: the socket closes at the start of the next pass. */
    fdchan_destroy(record->fdchan);
    nlwks_app_release(record);
}

/* Every linger set of the process, the bridges' own and those of freed bridges, so that
 * any of them can give descriptors back when they run short. A bridge's `lingering` points
 * at the first member. */
struct nlwks_app_set {
    nlwks_lingering lingering;
    nlwks_app_set *next_all;
    nlwks_app_set **prev_all;
    int orphan; /* its bridge has been freed */
};
static nlwks_app_set *nlwks_app_sets;

static nlwks_app_set *nlwks_app_set_of(nlwks_lingering *l)
{
    return reinterpret_cast<nlwks_app_set *>(l);
}

static nlwks_lingering *nlwks_app_new_set(logger *lg)
{
    nlwks_app_set *s = static_cast<nlwks_app_set *>(vq_calloc(1, sizeof(nlwks_app_set)));
    if (s == NULL)
        return NULL;
    // The daemon's loop has no logger of its own: what a linger drops is the bridge's to say.
    s->lingering.set.logger = lg;
    s->next_all = nlwks_app_sets;
    s->prev_all = &nlwks_app_sets;
    if (nlwks_app_sets != NULL)
        nlwks_app_sets->prev_all = &s->next_all;
    nlwks_app_sets = s;
    return &s->lingering;
}

static void nlwks_app_free_set(nlwks_lingering *l)
{
    nlwks_app_set *s = nlwks_app_set_of(l);
    *s->prev_all = s->next_all;
    if (s->next_all != NULL)
        s->next_all->prev_all = s->prev_all;
    vq_free(s);
}

/* Sets of freed bridges whose sockets still write; a set goes once it is empty. */
static nlwks_lingering *nlwks_app_orphans;

static void nlwks_app_reap_orphans(void)
{
    nlwks_lingering **at = &nlwks_app_orphans;
    while (*at != NULL) {
        nlwks_lingering *l = *at;
        if (l->set.first != NULL) {
            at = &l->next;
            continue;
        }
        *at = l->next;
        nlwks_app_free_set(l);
    }
}

/* A socket that has written everything and shut its writing only waits for its application's
 * close: when descriptors run short it is closed early (nothing of ours is lost, the
 * application has had its end of stream). Those of freed bridges go first, then each
 * bridge's oldest. */
extern "C" unsigned nlwksbr_reclaim_lingering(unsigned count)
{
    unsigned closed = 0;
    logger *lg = NULL;
    for (int orphan = 1; orphan >= 0; --orphan) {
        for (nlwks_app_set *s = nlwks_app_sets; s != NULL && closed < count; s = s->next_all) {
            if (s->orphan != orphan || s->lingering.set.first == NULL)
                continue;
            lg = s->lingering.set.logger;
            closed += fdchan_linger_reclaim(&s->lingering.set, count - closed);
        }
    }
    if (closed != 0)
        vq_log_info(lg, "descriptors short: %u lingering sockets closed early", closed);
    nlwks_app_reap_orphans();
    return closed;
}

/* The descriptors the loop can watch, or fewer when the process may not open as many. */
static int nlwks_app_fd_limit(void)
{
    static int limit;
    if (limit == 0) {
        struct rlimit rl;
        limit = EVT_FD_LIMIT;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < (rlim_t)EVT_FD_LIMIT)
            limit = (int)rl.rlim_cur;
    }
    return limit;
}

extern "C" void nlwksbr_budget_descriptor(int fd)
{
    fdchan *lingering = NULL;
    for (nlwks_app_set *s = nlwks_app_sets; s != NULL && lingering == NULL; s = s->next_all)
        lingering = s->lingering.set.first;
    if (lingering == NULL)
        return;
    int limit = nlwks_app_fd_limit();
    if (fd < 0) {
        // The lowest free number: every lower one is taken. (A lingering socket is open for
        // sure; the standard streams of a detached daemon are not.)
        fd = fcntl(lingering->fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0 && errno != EMFILE && errno != ENFILE)
            return;
        if (fd >= 0)
            vq_close(fd);
        else
            fd = limit;
    }
    if (fd >= limit - limit / NLWKS_APP_FD_RESERVE)
        nlwksbr_reclaim_lingering((unsigned)(limit / NLWKS_APP_FD_BATCH));
}

void nlwks_end_app(nlwks_conn *record)
{
    nlwksbr *bridge = record->bridge;
    vq_log_info(bridge->logger, "channel %u:%u closed", record->app, record->conn);
    fdchan *ch = record->fdchan;
    if (ch != NULL && bridge->lingering == NULL)
        bridge->lingering = nlwks_app_new_set(bridge->logger);
    /* The agent's DATA before its CLOSE reaches the application, then the end of its stream:
     * the socket writes it out, shuts down its writing and closes once the application has
     * closed too, each within the linger limit. Also with nothing queued: a close with the
     * application's bytes unread would reset it. Without a set it is dropped, as a reset
     * drops. */
    if (bridge->lingering != NULL) {
        /* What it still holds goes out of the lingering socket: still held for the bridge,
         * counted until nlwksbr_input_check measures it again (else a client could leave a
         * mark's worth behind every CLOSE). Taken now: the lingering close may end the
         * channel before fdchan_linger returns. */
        if (ch != NULL)
            bridge->linger_held += iobuf_size(ch->write_dir.raw);
        record->fdchan = NULL;
        fdchan_linger(ch, &bridge->lingering->set, FDCHAN_LINGER_LIMIT_MS);
    } else {
        fdchan_destroy(ch);
    }
    nlwks_app_release(record);
}

void nlwks_app_drop_lingering(nlwksbr *bridge)
{
    if (bridge->lingering != NULL)
        fdchan_linger_drop(&bridge->lingering->set);
}

void nlwks_app_leave_lingering(nlwksbr *bridge)
{
    nlwks_lingering *l = bridge->lingering;
    bridge->lingering = NULL;
    nlwks_app_reap_orphans();
    if (l == NULL)
        return;
    /* The client's leaving is no reset: what the agent sent before its CLOSE still goes.
     * A failed bridge drops it, as it drops everything. */
    if (!bridge->alive)
        fdchan_linger_drop(&l->set);
    if (l->set.first == NULL) {
        nlwks_app_free_set(l);
        return;
    }
    nlwks_app_set_of(l)->orphan = 1;
    l->next = nlwks_app_orphans;
    nlwks_app_orphans = l;
}

extern "C" void nlwksbr_release_lingering(void)
{
    for (nlwks_lingering *l = nlwks_app_orphans; l != NULL; l = l->next)
        fdchan_linger_drop(&l->set);
    nlwks_app_reap_orphans();
}

/* Plain relay from here on: ACK 0, then reading. The first read is delivered in a later
 * pass, so the ACK always precedes the channel's DATA. An ACK that could not be queued has
 * failed the bridge, but the transport writes on until its next input: the channel closes
 * then, as its DATA would reach the agent for a channel never acknowledged. */
static void nlwks_app_start(nlwks_conn *record)
{
    fdchan *ch = record->fdchan;
    nlwksbr *bridge = record->bridge;
    record->stage = NLWKS_STAGE_DATA;
    if (!nlwks_send_ask(bridge, record->app, record->conn, NL_ACK_OPENED)) {
        nlwks_close_app(record);
        return;
    }
    fdchan_read(ch, nlwks_app_read_cb);
}

/* A refused OPEN: ACK 1 and the record goes. */
static void nlwks_app_refuse(nlwks_conn *record)
{
    nlwks_send_ask(record->bridge, record->app, record->conn, NL_ACK_REFUSED);
    nlwks_app_release(record);
}

/* connect_application for the record's channel; out of descriptors, lingering sockets give
 * some back and it is tried once more, and a refusal for want of one is logged. For every
 * connect of an OPEN (the packet side's too). */
int nlwks_app_connect(nlwks_conn *record)
{
    logger *lg = record->bridge->logger;
    int r = connect_application(lg, record->app, NULL, nlwks_app_open_cb, record);
    if ((r == EMFILE || r == ENFILE) &&
        nlwksbr_reclaim_lingering((unsigned)(nlwks_app_fd_limit() / NLWKS_APP_FD_BATCH)) != 0)
        r = connect_application(lg, record->app, NULL, nlwks_app_open_cb, record);
    if (r == EMFILE || r == ENFILE)
        vq_log_warning(lg, "channel %u:%u refused: no descriptor (%d)", record->app, record->conn,
                       r);
    return r;
}

/* One more connect without the exchange, after the application refused the options,
 * failed or broke the framing. */
static void nlwks_brdata_reconnect_app(nlwks_conn *record)
{
    logger *lg = record->bridge->logger;
    record->stage = NLWKS_STAGE_DATA;
    /* Exchange bytes (and DATA) still queued for the application go with the old socket, and
     * no longer count toward the input mark: no write callback would ever lower it. */
    nlwks_unqueue(record);
    fdchan_destroy(record->fdchan);
    record->fdchan = NULL;
    int r = nlwks_app_connect(record);
    if (r == 0)
        return;
    if (r == ENOENT || r == ECONNREFUSED)
        vq_log_debug(lg, "refuse to connect channel %u:%u", record->app, record->conn);
    else
        vq_log_debug(lg, "unable to connect channel %u:%u: %i", record->app, record->conn, r);
    nlwks_app_refuse(record);
}

/* The hello to application 4001; its reply is cut by nlwks_brdata_filter. */
static void nlwks_brdata_send_handshake(nlwks_conn *record)
{
    fdchan *ch = record->fdchan;
    record->stage = NLWKS_STAGE_HANDSHAKE;
    vq_log_debug(record->bridge->logger, "start");
    uint8_t hello[PLUGIN_HELLO_SIZE];
    nlhandshake_put_hello(hello, NLWKS_BRIDGE_VERSION);
    fdchan_write(ch, hello, sizeof hello, NULL);
    if (record->fdchan != ch)
        return; /* the write failed: reconnected or refused meanwhile */
    fdchan_set_filter(ch, FDCHAN_DIRECTION_READ, nlwks_brdata_filter, record);
    fdchan_read(ch, nlwks_brdata_read_cb);
}

static void nlwks_brdata_write_record(fdchan *ch, uint32_t type, uint32_t length)
{
    uint8_t header[PLUGIN_OPTION_HEADER_SIZE];
    nlhandshake_put_record(header, type, length);
    fdchan_write(ch, header, sizeof header, NULL);
}

/* The bridge options as one string list, each string with its zero byte, then the end
 * record. After a failed write the channel is closing and ignores the rest. */
static void nlwks_brdata_send_options(nlwks_conn *record, fdchan *ch)
{
    const nlwksbr_options *options = record->bridge->options;
    char *const *strings = options != NULL ? options->strings : NULL;
    uint32_t length = 0;
    for (char *const *s = strings; s != NULL && *s != NULL; ++s)
        length += (uint32_t)(strlen(*s) + 1);
    nlwks_brdata_write_record(ch, PLUGIN_OPTION_STRING_LIST, length);
    for (char *const *s = strings; s != NULL && *s != NULL; ++s)
        fdchan_write(ch, *s, strlen(*s) + 1, NULL);
    nlwks_brdata_write_record(ch, PLUGIN_OPTION_END, 0);
}

extern "C" void nlwks_app_open_cb(int status, int fd, void *context)
{
    nlwks_conn *record = static_cast<nlwks_conn *>(context);
    nlwksbr *bridge = record->bridge;
    logger *lg = bridge->logger;
    if (status != 0) {
        vq_log_error(lg, "unable to connect channel %u:%u, status: %d", record->app,
                     record->conn, status);
        nlwks_app_refuse(record);
        return;
    }
    /* Also refused when the event loop cannot watch the descriptor (1024 and above). */
    fdchan *ch = fdchan_create(fd, NULL, record);
    if (ch == NULL) {
        vq_log_error(lg, "unable to connect channel %u:%u", record->app, record->conn);
        vq_close(fd);
        nlwks_app_refuse(record);
        return;
    }
    record->fdchan = ch;
    fdchan_set_io(ch, nlwks_app_io, NULL);
    fdchan_set_error_cb(ch, nlwks_app_error_cb);
    char name[32];
    snprintf(name, sizeof name, "channel %u:%u", record->app, record->conn);
    fdchan_set_name(ch, name);
    nlwksbr_budget_descriptor(fd);
    vq_log_info(lg, "channel %u:%u opened", record->app, record->conn);
    if (record->stage != NLWKS_STAGE_DATA && bridge->options != NULL &&
        record->app == APP_ID_ENVIRONMENT) {
        nlwks_brdata_send_handshake(record);
        return;
    }
    nlwks_app_start(record);
}

static void nlwks_app_read_cb(fdchan *ch, const uint8_t *data, size_t size, void *context)
{
    nlwks_conn *record = static_cast<nlwks_conn *>(context);
    nlwksbr *bridge = record->bridge;
    /* DATA that could not be queued has failed the bridge, whose output is still written
     * until the transport's next input: a later read of the channel would reach the agent
     * with these bytes missing before it, so the channel closes. */
    for (size_t at = 0; at < size; at += NLWKS_DATA_MAX) {
        size_t n = size - at < NLWKS_DATA_MAX ? size - at : NLWKS_DATA_MAX;
        if (!nlwks_send_data(bridge, record->app, record->conn, data + at, n)) {
            nlwks_close_app(record);
            return;
        }
    }
    /* The transport is behind: the socket rests, and the application feels a full socket,
     * until nlwksbr_output_done brings `out` below the low mark. So a client that does not
     * read costs the daemon the mark, not what its applications can send. */
    if (iobuf_size(bridge->out) > NLWKS_OUT_HIGH) {
        record->paused = 1;
        bridge->paused++;
        return;
    }
    fdchan_read(ch, nlwks_app_read_cb);
}

void nlwks_app_resume(nlwksbr *bridge)
{
    /* Arming can fail and close a channel, whose CLOSE reaches the transport, which may
     * consume output again: that nested call finds the walk under way. */
    if (bridge->resuming)
        return;
    bridge->resuming = 1;
    nlwks_conn *record = TAILQ_FIRST(&bridge->conns);
    while (record != NULL && bridge->paused != 0) {
        /* Taken first: a failed arm releases the record. Only the record armed can go. */
        nlwks_conn *next = TAILQ_NEXT(record, entry);
        if (record->paused) {
            record->paused = 0;
            bridge->paused--;
            fdchan_read(record->fdchan, nlwks_app_read_cb);
        }
        record = next;
    }
    bridge->resuming = 0;
}

static void nlwks_app_error_cb(fdchan *ch, int where, int error, void *context)
{
    nlwks_conn *record = static_cast<nlwks_conn *>(context);
    nlwksbr *bridge = record->bridge;
    if (record->stage == NLWKS_STAGE_HANDSHAKE || record->stage == NLWKS_STAGE_OPTIONS) {
        vq_log_warning(bridge->logger, "daemon %u don't support bridge options", record->app);
        nlwks_brdata_reconnect_app(record);
        return;
    }
    /* A write that found the application gone did not end the channel: what the application
     * had written was read on and sent as DATA first. Only our DATA for it was lost. A reset
     * read first loses what is still queued for it. */
    size_t dropped = fdchan_get_dropped(ch);
    bool end = where == FDCHAN_ERROR_IO && error == 0;
    if (where == FDCHAN_ERROR_IO && !end)
        dropped += fdchan_get_pending(ch);
    /* An end of stream may only end the application's writing: while DATA for it is queued,
     * a socket whose application has closed altogether (hung up) drops it here, and any other
     * writes it out through the lingering close (which counts it if the application turns
     * out to be gone). */
    bool write_out = false;
    if (end && fdchan_get_pending(ch) != 0) {
        struct pollfd p = {fdchan_get_fd(ch), POLLOUT, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLHUP))
            dropped += fdchan_get_pending(ch);
        else
            write_out = true;
    }
    if (dropped != 0)
        vq_log_warning(bridge->logger, "channel %u:%u: application gone, %zu bytes of DATA dropped",
                       record->app, record->conn, dropped);
    vq_log_warning(bridge->logger, "error in channel %u:%u in %i, code %i", record->app,
                   record->conn, where, error);
    nlwks_send_close(bridge, record->app, record->conn);
    if (write_out)
        nlwks_end_app(record);
    else
        nlwks_close_app(record);
}

/* Cuts the application's side of the exchange into its units: the 40-byte reply, then the
 * answer record (8-byte header and the body its length gives), then everything. */
static int nlwks_brdata_filter(fdchan *ch, int direction, iobuf *src, iobuf *dst, void *context)
{
    (void)direction;
    nlwks_conn *record = static_cast<nlwks_conn *>(context);
    int waiting;
    switch (record->stage) {
    case NLWKS_STAGE_HANDSHAKE:
        waiting = NLHANDSHAKE_HELLO;
        break;
    case NLWKS_STAGE_OPTIONS:
        /* Only application 4001 is ever sent the bridge options. */
        if (record->app != APP_ID_ENVIRONMENT) {
            fdchan_set_error(ch, -1);
            return -1;
        }
        waiting = NLHANDSHAKE_ANSWER;
        break;
    case NLWKS_STAGE_DATA:
        waiting = NLHANDSHAKE_RELAY;
        break;
    default:
        vq_log_error(record->bridge->logger, "unknown stage: %i", (int)record->stage);
        fdchan_set_error(ch, -1);
        return -1;
    }
    return nlhandshake_cut(ch, waiting, record->app, src, dst);
}

static void nlwks_brdata_read_cb(fdchan *ch, const uint8_t *data, size_t size, void *context)
{
    (void)size;
    nlwks_conn *record = static_cast<nlwks_conn *>(context);
    logger *lg = record->bridge->logger;
    switch (record->stage) {
    case NLWKS_STAGE_HANDSHAKE: {
        char version[PLUGIN_HELLO_VERSION_SIZE + 1];
        if (nlhandshake_get_hello(data, version) != 0) {
            vq_log_warning(lg, "daemon %u version %s don't support bridge options",
                           record->app, version);
            nlwks_brdata_reconnect_app(record);
            return;
        }
        vq_log_debug(lg, "daemon %u version %s", record->app, version);
        record->stage = NLWKS_STAGE_OPTIONS;
        nlwks_brdata_send_options(record, ch);
        if (record->fdchan != ch)
            return; /* a write failed: reconnected or refused meanwhile */
        fdchan_read(ch, nlwks_brdata_read_cb);
        return;
    }
    case NLWKS_STAGE_OPTIONS:
        vq_log_debug(lg, "daemon %u options successful", record->app);
        /* The filter stays, passing everything through from now on. */
        nlwks_app_start(record);
        return;
    default:
        vq_log_error(lg, "unknown stage: %i", (int)record->stage);
        nlwks_set_failed(record->bridge);
        return;
    }
}
