#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "alloc.h"
#include "fuzz_check.h"
#include "live_blocks.h"
#include "nlwire.h"
#include "pcoip-plugin.h"
#include "pcoip_rx_harness.h"

extern "C" {
int __real_connect(int fd, const struct sockaddr *addr, socklen_t len);
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg);
int __real_pthread_join(pthread_t thread, void **result);
}

namespace pcoipfuzz {

namespace {

enum AppKind : uint8_t {
    APP_NOWHERE = 0,     // no socket: refused
    APP_SILENT = 1,      // listens (abstract name first), never sends
    APP_PATH_ONLY = 2,   // listens on its path only, never sends
    APP_SENDS_CLOSES = 3, // sends its bytes and ends its sending side before its thread runs
    APP_DENIED = 4,      // connect fails with EACCES
    APP_NO_THREAD = 5,   // accepted, but no thread can be started for it
    APP_GONE = 6,        // accepted, then closed at once; its thread never runs
    APP_SILENT_2 = 7,
};

constexpr size_t kSetup = 7;
constexpr unsigned kMaxConnections = 16;
constexpr unsigned kMaxScans = 40;

constexpr uintptr_t kFakeThreadBase = 0x5a5a0000u; // no real thread handle is this small

struct State {
    bool active = false; // inside an input, on the harness's thread
    pthread_t harness_thread{};
    pcoip_ctx ctx;
    vchan_api api;
    vqfuzz::OutputCheck out;
    vqfuzz::FdCheck fds;
    bool agent_scanning = false; // submissions of the agent's scan never fail
    uint8_t apps[4] = {};
    unsigned submit_fail = 0; // submissions left until the failing one; 0: none
    std::vector<std::vector<uint8_t>> ctrl_jobs;
    std::vector<int> app_ends; // the applications' ends of their sockets
    std::set<pthread_t> threads; // handed out, not yet joined
    uintptr_t next_thread = 0;
    unsigned connections = 0; // application sockets connected in this input
    const uint8_t *rx = nullptr; // the channel's bytes not yet received
    size_t rx_left = 0;
    size_t rx_chunk = 0;
};

State &state()
{
    static State s;
    return s;
}

bool harness_call()
{
    State &s = state();
    return s.active && pthread_equal(pthread_self(), s.harness_thread);
}

AppKind app_kind(uint32_t app) { return AppKind(state().apps[app % 4] & 7); }

// ---- the stand-in host's channel ----

int32_t rx_size(uint32_t, uint32_t *pending)
{
    State &s = state();
    size_t n = s.rx_chunk == 0 || s.rx_chunk > s.rx_left ? s.rx_left : s.rx_chunk;
    *pending = (uint32_t)n;
    return 0;
}

int32_t receive(uint32_t, void *buf, uint32_t count, uint32_t *received, uint32_t)
{
    State &s = state();
    size_t n = count < s.rx_left ? count : s.rx_left;
    memcpy(buf, s.rx, n);
    // Seen before the parse: the peer's ACK 0 accepts a channel this side offered.
    s.out.input(s.rx, n);
    s.rx += n;
    s.rx_left -= n;
    *received = (uint32_t)n;
    return 0;
}

int32_t never_called_send(uint32_t, const void *, uint32_t, uint32_t *, uint32_t)
{
    vqfuzz::fail("the channel was written past the transmit worker");
}

// ---- checks ----

// What a parse leaves in a buffer is less than one whole packet: the parser acts on every
// packet it has.
void check_rest(const vpool &pool, const char *what)
{
    if (pool.size >= NL_HEADER_SIZE && nl_packet_size(pool.data) <= pool.size)
        vqfuzz::fail("%s holds a whole packet (type %u, %llu of %llu bytes) after a parse", what,
                     nl_packet_type(pool.data), (unsigned long long)nl_packet_size(pool.data),
                     (unsigned long long)pool.size);
}

long logger_blocks()
{
    return (pcoip_logger.format != nullptr) + (pcoip_logger.buf != nullptr);
}

// ---- the context ----

void run_ctrl_jobs()
{
    State &s = state();
    // A job may queue another (a client whose end is asked for twice): run until none is left.
    for (size_t i = 0; i < s.ctrl_jobs.size(); i++) {
        std::vector<uint8_t> job = s.ctrl_jobs[i];
        dynqueue_item item{};
        item.data = job.data();
        item.size = job.size();
        item.capacity = job.size();
        pcoip_ctrl_cb(&item, &s.ctx, nullptr, &s.ctx.ctrl_worker);
    }
    s.ctrl_jobs.clear();
}

// The agent's scan of its sockets: the ids 4..7 whose application is there.
void agent_scan()
{
    State &s = state();
    // The scan is not under test: its OPENs always go out, so a peer's ACK 0 answers an
    // OPEN it was sent.
    s.agent_scanning = true;
    for (uint32_t app = 4; app < 8; app++)
        if (app_kind(app) != APP_NOWHERE)
            process_server_socket(&s.ctx, app);
    s.agent_scanning = false;
}

void setup(uint32_t role)
{
    State &s = state();
    memset(&s.ctx, 0, sizeof s.ctx);
    memset(&s.api, 0, sizeof s.api);
    s.api.vchan_rx_size = rx_size;
    s.api.vchan_receive = receive;
    s.api.pcoip_vchan_send = never_called_send;
    s.ctx.role = role;
    s.ctx.api = &s.api;
    s.ctx.chan = s.ctx.session_chan = 1;
    // As the session sets it up.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    if (pthread_mutex_init(&s.ctx.list_mutex, &attr) != 0 || pthread_mutex_init(&s.ctx.answers_mutex, &attr) != 0)
        vqfuzz::fail("pthread_mutex_init");
    pthread_mutexattr_destroy(&attr);
    vpool_init(&s.ctx.rx_pool, 0, 0);
    s.ctx.initialized = 1;
    s.ctx.session_open = 1;
}

// As the session's teardown: clients and their threads go, the control jobs not run are
// dropped, then the transit buffers and the receive pool.
void teardown()
{
    State &s = state();
    __atomic_store_n(&s.ctx.tearing_down, 1, __ATOMIC_RELEASE);
    remove_all_clients(&s.ctx);
    s.ctrl_jobs.clear();
    free_all_transit_bufs(&s.ctx);
    pthread_mutex_destroy(&s.ctx.list_mutex);
    pcoip_drop_answers(&s.ctx);
    pthread_mutex_destroy(&s.ctx.answers_mutex);
    vpool_final(&s.ctx.rx_pool);
    s.ctx.initialized = 0;
}

void initialize()
{
    State &s = state();
    if (log_init(&pcoip_logger) != 0)
        vqfuzz::fail("log_init");
    // As the plug-in sets it, but written nowhere: the lines are formatted all the same.
    log_set_level(&pcoip_logger, LOG_LEVEL_ERROR);
    log_set_format(&pcoip_logger, "%t [%v] %F: %m%n");
    log_set_writer(&pcoip_logger, [](int, const char *, void *) {}, nullptr);
    // To read what the plug-in made of an input: every line, on stderr.
    if (getenv("VQ_FUZZ_VERBOSE") != nullptr) {
        log_set_level(&pcoip_logger, LOG_LEVEL_DEBUG);
        log_set_writer(&pcoip_logger, stderr_writer, nullptr);
    }
    s.harness_thread = pthread_self();
    s.app_ends.reserve(kMaxConnections);
    s.ctrl_jobs.reserve(64);
    s.fds.baseline();
}

} // namespace

int run(uint32_t role, const uint8_t *data, size_t size)
{
    State &s = state();
    if (size < kSetup)
        return 0;
    static bool initialized = false;
    if (!initialized) {
        initialize();
        initialized = true;
    }
    unsigned alloc_fail = data[0];
    s.submit_fail = data[1];
    s.rx_chunk = data[2];
    memcpy(s.apps, data + 3, 4);
    s.rx = data + kSetup;
    s.rx_left = size - kSetup;
    s.out.reset();
    s.next_thread = 0;
    s.connections = 0;

    setup(role);
    s.active = true;
    if (alloc_fail != 0)
        vq_alloc_fail_nth(alloc_fail);
    if (role == PCOIP_ROLE_SERVER)
        agent_scan();
    uint8_t event[4] = {PCOIP_EVENT_RX_DATA, 0, 0, 0};
    dynqueue_item job{};
    job.data = event;
    job.size = job.capacity = sizeof event;
    // A receive that cannot grow the pool leaves the bytes with the host for the next job;
    // the allocation switch fails once, so a second job always takes them.
    unsigned scans = 0;
    for (unsigned idle = 0; s.rx_left > 0 && idle < 2;) {
        size_t before = s.rx_left;
        pcoip_rx_cb(&job, &s.ctx, nullptr, &s.ctx.rx_worker);
        idle = s.rx_left == before ? idle + 1 : 0;
        check_rest(s.ctx.rx_pool, "the receive pool");
        for (transit_buf *tb = s.ctx.transit_bufs; tb; tb = tb->next) {
            if (tb->parsing)
                vqfuzz::fail("transit buffer of %u held after its parse", tb->conn);
            check_rest(tb->pool, "a transit buffer");
        }
        run_ctrl_jobs();
        if (role == PCOIP_ROLE_SERVER && ++scans <= kMaxScans)
            agent_scan();
    }
    run_ctrl_jobs();
    vq_alloc_fail_nth(0);
    teardown();
    s.active = false;

    for (int fd : s.app_ends)
        close(fd);
    s.app_ends.clear();
    // The checker's tables are emptied now, not at the next input: blocks the fuzzer sees
    // outlive an input are taken for a leak and the input run again to look for it.
    s.out.reset();
    if (!s.threads.empty())
        vqfuzz::fail("%zu client threads never joined", s.threads.size());
    s.fds.check("after the session's teardown");
    if (vqtest::live_blocks() != logger_blocks())
        vqfuzz::fail("%ld blocks left after the session's teardown", vqtest::live_blocks() - logger_blocks());
    return 0;
}

namespace {

// One end of a socketpair in place of the connecting socket; the application's end is kept.
int attach_app(int fd, uint32_t app)
{
    State &s = state();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        vqfuzz::fail("socketpair: %s", strerror(errno));
    if (dup3(sv[0], fd, O_CLOEXEC) < 0)
        vqfuzz::fail("dup3: %s", strerror(errno));
    close(sv[0]);
    s.connections++;
    AppKind kind = app_kind(app);
    if (kind == APP_SENDS_CLOSES) {
        uint8_t bytes[32];
        size_t n = s.apps[app % 4] >> 3;
        for (size_t i = 0; i < n; i++)
            bytes[i] = (uint8_t)('a' + i);
        if (n > 0 && write(sv[1], bytes, n) != (ssize_t)n)
            vqfuzz::fail("application write: %s", strerror(errno));
    }
    // An application that has said all it will still reads: output for it is written.
    if (kind == APP_SENDS_CLOSES)
        shutdown(sv[1], SHUT_WR);
    if (kind == APP_GONE)
        close(sv[1]);
    else
        s.app_ends.push_back(sv[1]);
    return 0;
}

} // namespace

} // namespace pcoipfuzz

extern "C" {

int32_t __wrap_worker_submit(worker *w, const void *data, uint64_t length)
{
    using namespace pcoipfuzz;
    State &s = state();
    if (!harness_call())
        vqfuzz::fail("a submission from another thread");
    if (!s.agent_scanning && s.submit_fail != 0 && --s.submit_fail == 0)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // An empty job stands for the receive worker's answers queued until it is taken, as the
    // transmit worker reads them; taken at once here, so it stands for one.
    uint8_t answer[PCOIP_ANSWER_SIZE];
    if (w == &s.ctx.tx_worker && length == 0) {
        uint64_t left = pcoip_unmark_answers(&s.ctx);
        length = pcoip_take_answers(&s.ctx, answer, sizeof answer, &left);
        if (length == 0 || left != 0)
            vqfuzz::fail("an empty job for %llu bytes of answers", (unsigned long long)(length + left));
        p = answer;
    }
    if (w == &s.ctx.tx_worker) {
        if (getenv("VQ_FUZZ_VERBOSE") != nullptr && length >= NL_HEADER_SIZE)
            fprintf(stderr, "sent: type %u, %llu bytes, fields %u %u\n", nl_packet_type(p),
                    (unsigned long long)length, length >= 9 ? nl_get_le32(p + 5) : 0,
                    length >= 13 ? nl_get_le32(p + 9) : 0);
        s.out.packet(p, length);
    }
    else if (w == &s.ctx.ctrl_worker)
        s.ctrl_jobs.emplace_back(p, p + length);
    else
        vqfuzz::fail("a submission to an unknown worker");
    return 0;
}

int32_t __wrap_worker_submit_nowait(worker *w, const void *data, uint64_t length)
{
    return __wrap_worker_submit(w, data, length);
}

// Submissions are taken at once here, so there is never a wait to cut short or to wake.
int32_t __wrap_worker_submit_cancellable(worker *w, const void *data, uint64_t length,
                                         const uint32_t *)
{
    return __wrap_worker_submit(w, data, length);
}

void __wrap_worker_wake_submitters(worker *) {}

int __wrap_connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    using namespace pcoipfuzz;
    if (!harness_call())
        return __real_connect(fd, addr, len);
    const struct sockaddr_un *un = reinterpret_cast<const struct sockaddr_un *>(addr);
    if (un->sun_family != AF_UNIX)
        vqfuzz::fail("connect to family %d", un->sun_family);
    // "\0vqnl<id>" or "<dir>/<id>"
    bool abstract = un->sun_path[0] == '\0';
    char name[sizeof un->sun_path + 1] = {};
    size_t n = len > offsetof(struct sockaddr_un, sun_path) ? len - offsetof(struct sockaddr_un, sun_path) : 0;
    memcpy(name, un->sun_path, n < sizeof un->sun_path ? n : sizeof un->sun_path);
    const char *id_text = abstract ? name + 1 + strlen(APP_ABSTRACT_PREFIX) : strrchr(name, '/');
    if (abstract ? strncmp(name + 1, APP_ABSTRACT_PREFIX, strlen(APP_ABSTRACT_PREFIX)) != 0 : id_text == nullptr)
        vqfuzz::fail("connect to an unknown name");
    if (!abstract)
        id_text++;
    uint32_t app = (uint32_t)strtoul(id_text, nullptr, 10);
    State &s = state();
    switch (s.connections < kMaxConnections ? app_kind(app) : APP_NOWHERE) {
    case APP_NOWHERE:
        errno = abstract ? ECONNREFUSED : ENOENT;
        return -1;
    case APP_DENIED:
        errno = EACCES;
        return -1;
    case APP_PATH_ONLY:
        if (abstract) {
            errno = ECONNREFUSED;
            return -1;
        }
        return attach_app(fd, app);
    default:
        return attach_app(fd, app);
    }
}

int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    using namespace pcoipfuzz;
    if (!harness_call())
        return __real_pthread_create(thread, attr, start, arg);
    // Only a client's I/O thread is started while parsing.
    State &s = state();
    const pcoip_client *c = static_cast<const pcoip_client *>(arg);
    AppKind kind = app_kind(c->app);
    if (kind == APP_NO_THREAD)
        return EAGAIN;
    if (++s.next_thread > 0xFFFFu)
        vqfuzz::fail("too many client threads in one input");
    *thread = (pthread_t)(kFakeThreadBase + s.next_thread);
    s.threads.insert(*thread);
    if (kind == APP_SENDS_CLOSES)
        start(arg); // reads to the end of the socket and returns
    return 0;
}

int __wrap_pthread_join(pthread_t thread, void **result)
{
    using namespace pcoipfuzz;
    State &s = state();
    uintptr_t t = (uintptr_t)thread;
    if (t <= kFakeThreadBase || t > kFakeThreadBase + 0xFFFFu)
        return __real_pthread_join(thread, result);
    if (s.threads.erase(thread) == 0)
        vqfuzz::fail("a client thread joined twice");
    if (result)
        *result = nullptr;
    return 0;
}

} // extern "C"
