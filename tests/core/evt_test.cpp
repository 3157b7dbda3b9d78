#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fail.h"
#include "capture_logger.h"
#include "evt.h"
#include "log.h"

namespace {

// ---------------------------------------------------------------------------------------
// Recording callbacks: every call is noted as "name/flags" (R, W, D for the event bits).

struct Call {
    std::string text;
    evt *ev;
    int fd;
};
std::vector<Call> calls;

std::string flags(unsigned events)
{
    std::string s;
    if (events & EVT_EVENT_READ)
        s += 'R';
    if (events & EVT_EVENT_WRITE)
        s += 'W';
    if (events & EVT_EVENT_DEFERRED)
        s += 'D';
    if (events & ~(EVT_EVENT_READ | EVT_EVENT_WRITE | EVT_EVENT_DEFERRED))
        s += '?';
    return s;
}

// The context of a recording callback: its name and what it does when called.
struct Hook {
    std::string name;
    std::function<void(evt *, int, unsigned)> fn;
};

void note(evt *ev, int fd, unsigned events, void *ctx)
{
    auto *h = static_cast<Hook *>(ctx);
    calls.push_back({h->name + "/" + flags(events), ev, fd});
    if (h->fn)
        h->fn(ev, fd, events);
}
// Same behaviour, another function address: the single-call rule compares callbacks.
void note2(evt *ev, int fd, unsigned events, void *ctx)
{
    note(ev, fd, events, ctx);
}

std::vector<std::string> texts()
{
    std::vector<std::string> v;
    for (const Call &c : calls)
        v.push_back(c.text);
    return v;
}

using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------------------
// Descriptors.

struct Pipe {
    int rd = -1, wr = -1;
    Pipe()
    {
        int fds[2];
        if (pipe(fds) == 0) {
            rd = fds[0];
            wr = fds[1];
        }
    }
    ~Pipe()
    {
        if (rd >= 0)
            close(rd);
        if (wr >= 0)
            close(wr);
    }
    void fill() { ASSERT_EQ(write(wr, "x", 1), 1); }
};

// One end (a) is always writable; it becomes readable too once the peer writes.
struct Pair {
    int a = -1, b = -1;
    Pair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~Pair()
    {
        close(a);
        close(b);
    }
    void make_readable() { ASSERT_EQ(write(b, "x", 1), 1); }
};

bool fd_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

const struct timeval zero_tv = {0, 0};

int pass(evt *ev)
{
    return evt_dispatch_timeout(ev, &zero_tv);
}

size_t list_size(evt_handler_list *list)
{
    size_t n = 0;
    evt_handler *h;
    TAILQ_FOREACH(h, list, entry)
    {
        ++n;
    }
    return n;
}

evt_handler *find(evt_handler_list *list, int fd)
{
    evt_handler *h;
    TAILQ_FOREACH(h, list, entry)
    {
        if (h->fd == fd)
            return h;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Another thread that acts once the dispatching thread is blocked in its wait.

pid_t current_tid()
{
    return (pid_t)syscall(SYS_gettid);
}

// True once the thread sleeps in the kernel, seen several times in a row so that a brief
// sleep on the way (a lock inside the allocator) is not taken for the wait; bounded.
bool wait_until_blocked(pid_t tid, std::chrono::milliseconds limit)
{
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    auto deadline = std::chrono::steady_clock::now() + limit;
    int sleeping = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return false;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n <= 0)
            return false;
        buf[n] = 0;
        const char *paren = strrchr(buf, ')');
        if (paren != nullptr && paren[1] == ' ' && paren[2] == 'S')
            ++sleeping;
        else
            sleeping = 0;
        if (sleeping == 20)
            return true;
        std::this_thread::yield();
    }
    return false;
}

// Runs action on its own thread after go is set (from a deferred callback, i.e. inside
// the pass) and the dispatching thread is blocked. Acts anyway after a bounded time, so a
// wait that never blocks or never wakes cannot hang the test.
class Actor {
  public:
    Actor(pid_t target, std::function<void()> action)
        : thread_([this, target, action] {
              auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
              while (!go_.load() && std::chrono::steady_clock::now() < deadline)
                  std::this_thread::yield();
              saw_block_ = wait_until_blocked(target, std::chrono::seconds(5));
              action();
          })
    {
    }
    ~Actor() { thread_.join(); }
    void go() { go_.store(true); }
    bool saw_block() const { return saw_block_.load(); }

  private:
    std::atomic<bool> go_{false};
    std::atomic<bool> saw_block_{false};
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------

struct EvtTest : ::testing::Test {
    evt *ev = evt_create();
    EvtTest() { calls.clear(); }
    ~EvtTest() override { evt_destroy(ev); }
};

TEST_F(EvtTest, CreateGivesEmptyInstance)
{
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->max_fd, 0);
    EXPECT_EQ(ev->tmout, nullptr);
    EXPECT_TRUE(TAILQ_EMPTY(&ev->handlers));
    EXPECT_TRUE(TAILQ_EMPTY(&ev->deferred));
    EXPECT_EQ(evt_get_logger(ev), nullptr);
    EXPECT_EQ(evt_get_context(ev), nullptr);
    int x;
    evt_set_context(ev, &x);
    EXPECT_EQ(evt_get_context(ev), &x);
    {
        vqtest::AllocFailure fail(1);
        EXPECT_EQ(evt_create(), nullptr);
    }
}

// Read with A, write with B: one record; a new read registration C replaces A, keeps B.
TEST_F(EvtTest, RegistrationsMergeAndReplacePerDirection)
{
    Pair p;
    Hook a{"A", {}}, b{"B", {}}, c{"C", {}};
    ASSERT_EQ(evt_add(ev, p.a, EVT_EVENT_READ, note, &a), 0);
    ASSERT_EQ(evt_add(ev, p.a, EVT_EVENT_WRITE, note2, &b), 0);
    ASSERT_EQ(list_size(&ev->handlers), 1u);
    evt_handler *h = find(&ev->handlers, p.a);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->events, EVT_EVENT_READ | EVT_EVENT_WRITE);
    EXPECT_EQ(h->read_context, &a);
    EXPECT_EQ(h->write_context, &b);
    EXPECT_TRUE(FD_ISSET(p.a, &ev->read_set));
    EXPECT_TRUE(FD_ISSET(p.a, &ev->write_set));

    ASSERT_EQ(evt_add(ev, p.a, EVT_EVENT_READ, note, &c), 0);
    EXPECT_EQ(list_size(&ev->handlers), 1u);
    EXPECT_EQ(h->read_context, &c);
    EXPECT_EQ(h->write_cb, (evt_cb)note2);
    EXPECT_EQ(h->write_context, &b);

    p.make_readable();
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"C/RW", "B/RW"}));
    EXPECT_EQ(calls[0].ev, ev);
    EXPECT_EQ(calls[0].fd, p.a);
    EXPECT_EQ(evt_state(ev, p.a), EVT_EVENT_READ | EVT_EVENT_WRITE);
}

// A record without direction is never called and any evt_del frees it.
TEST_F(EvtTest, EmptyRegistrationNeverCalledAndFreedByAnyDel)
{
    for (unsigned del : {0u, EVT_EVENT_READ, EVT_EVENT_WRITE, EVT_EVENT_READ | EVT_EVENT_WRITE}) {
        SCOPED_TRACE(del);
        calls.clear();
        Pair p;
        p.make_readable();
        Hook a{"A", {}};
        ASSERT_EQ(evt_add(ev, p.a, 0, note, &a), 0);
        ASSERT_NE(find(&ev->handlers, p.a), nullptr);
        EXPECT_FALSE(FD_ISSET(p.a, &ev->read_set));
        EXPECT_FALSE(FD_ISSET(p.a, &ev->write_set));
        EXPECT_EQ(pass(ev), 0);
        EXPECT_TRUE(calls.empty());
        evt_del(ev, p.a, del);
        EXPECT_TRUE(TAILQ_EMPTY(&ev->handlers));
    }
}

TEST_F(EvtTest, DelRemovesOnlyNamedDirections)
{
    Pair p, q;
    Hook a{"A", {}}, b{"B", {}};
    ASSERT_EQ(evt_add(ev, p.a, EVT_EVENT_READ | EVT_EVENT_WRITE, note, &a), 0);
    ASSERT_EQ(evt_add(ev, q.a, EVT_EVENT_READ, note, &b), 0);

    evt_del(ev, 900, EVT_EVENT_READ);                      // no record
    evt_del(ev, q.a, EVT_EVENT_WRITE);                     // direction not registered
    evt_del(ev, p.a, EVT_EVENT_DEFERRED | EVT_EVENT_READ); // other list
    EXPECT_EQ(list_size(&ev->handlers), 2u);
    EXPECT_EQ(find(&ev->handlers, q.a)->events, EVT_EVENT_READ);
    EXPECT_EQ(find(&ev->handlers, p.a)->events, EVT_EVENT_READ | EVT_EVENT_WRITE);

    evt_del(ev, p.a, EVT_EVENT_READ);
    evt_handler *h = find(&ev->handlers, p.a);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->events, EVT_EVENT_WRITE);
    EXPECT_EQ(h->read_cb, nullptr);
    EXPECT_EQ(h->read_context, nullptr);
    EXPECT_FALSE(FD_ISSET(p.a, &ev->read_set));
    EXPECT_TRUE(FD_ISSET(p.a, &ev->write_set));

    p.make_readable();
    q.make_readable();
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"A/W", "B/R"}));

    evt_del(ev, q.a, EVT_EVENT_READ);
    EXPECT_EQ(find(&ev->handlers, q.a), nullptr);
    EXPECT_FALSE(FD_ISSET(q.a, &ev->read_set));
}

// Deferred handlers run once, before the wait, whether or not the descriptor is ready.
TEST_F(EvtTest, DeferredRunsOnceBeforeTheWait)
{
    for (bool readable : {false, true}) {
        SCOPED_TRACE(readable);
        calls.clear();
        Pipe d, m;
        if (readable)
            d.fill();
        // The deferred call makes m readable; m's main callback in the same pass proves
        // it ran before the wait (a blocking dispatch would otherwise hang here).
        Hook dh{"D", [&](evt *, int, unsigned) { m.fill(); }};
        Hook mh{"M", {}};
        ASSERT_EQ(evt_add(ev, d.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &dh), 0);
        ASSERT_EQ(evt_add(ev, m.rd, EVT_EVENT_READ, note, &mh), 0);
        EXPECT_FALSE(FD_ISSET(d.rd, &ev->read_set));
        ASSERT_EQ(evt_dispatch(ev), 0);
        EXPECT_EQ(texts(), (Strings{"D/RD", "M/R"}));
        EXPECT_EQ(calls[0].fd, d.rd);
        EXPECT_TRUE(TAILQ_EMPTY(&ev->deferred));
        ASSERT_EQ(pass(ev), 0);
        EXPECT_EQ(texts(), (Strings{"D/RD", "M/R", "M/R"}));
        evt_del(ev, m.rd, EVT_EVENT_READ);
    }
}

TEST_F(EvtTest, TwoDeferredRegistrationsGiveOneCallWithTheLastCallback)
{
    Pipe d;
    Hook first{"first", {}}, last{"last", {}};
    ASSERT_EQ(evt_add(ev, d.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &first), 0);
    ASSERT_EQ(evt_add(ev, d.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note2, &last), 0);
    EXPECT_EQ(list_size(&ev->deferred), 1u);
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"last/RD"}));
}

// Deferred records run newest first, main records in creation order; adding a direction
// to an existing main record does not move it. One descriptor may have both kinds.
TEST_F(EvtTest, DeferredRunNewestFirstMainInCreationOrder)
{
    Pair p[3];
    Hook h[3] = {{"0", {}}, {"1", {}}, {"2", {}}};
    Hook d[3] = {{"d0", {}}, {"d1", {}}, {"d2", {}}};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(evt_add(ev, p[i].a, EVT_EVENT_READ, note, &h[i]), 0);
        ASSERT_EQ(evt_add(ev, p[i].a, EVT_EVENT_DEFERRED | EVT_EVENT_WRITE, note, &d[i]), 0);
        p[i].make_readable();
    }
    ASSERT_EQ(evt_add(ev, p[0].a, EVT_EVENT_WRITE, note, &h[0]), 0);
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"d2/WD", "d1/WD", "d0/WD", "0/RW", "1/R", "2/R"}));
}

// One call covers both directions only when callback and context are both the same.
TEST_F(EvtTest, SingleCallOnlyForSameCallbackAndContext)
{
    struct Case {
        bool deferred;
        bool same_cb;
        bool same_ctx;
        Strings expected;
    } cases[] = {
        {false, true, true, {"X/RW"}},           {false, true, false, {"X/RW", "Y/RW"}},
        {false, false, true, {"X/RW", "X/RW"}},  {true, true, true, {"X/RWD"}},
        {true, true, false, {"X/RWD", "Y/RWD"}}, {true, false, true, {"X/RWD", "X/RWD"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.deferred << c.same_cb << c.same_ctx);
        calls.clear();
        Pair p;
        p.make_readable();
        Hook x{"X", {}}, y{"Y", {}};
        unsigned extra = c.deferred ? EVT_EVENT_DEFERRED : 0;
        ASSERT_EQ(evt_add(ev, p.a, extra | EVT_EVENT_READ, note, &x), 0);
        ASSERT_EQ(evt_add(ev, p.a, extra | EVT_EVENT_WRITE, c.same_cb ? note : note2,
                          c.same_ctx ? &x : &y),
                  0);
        ASSERT_EQ(pass(ev), 0);
        EXPECT_EQ(texts(), c.expected);
        evt_del(ev, p.a, EVT_EVENT_READ | EVT_EVENT_WRITE);
    }
}

// A read callback that drops its own write direction, or the whole registration, keeps
// the write callback of the same pass from running.
TEST_F(EvtTest, ReadCallbackRemovingOwnWriteStopsWriteCall)
{
    for (unsigned removed : {EVT_EVENT_WRITE, EVT_EVENT_READ | EVT_EVENT_WRITE}) {
        SCOPED_TRACE(removed);
        calls.clear();
        Pair p;
        p.make_readable();
        Hook w{"W", {}};
        Hook r{"R", [&](evt *e, int fd, unsigned) { evt_del(e, fd, removed); }};
        ASSERT_EQ(evt_add(ev, p.a, EVT_EVENT_READ, note, &r), 0);
        ASSERT_EQ(evt_add(ev, p.a, EVT_EVENT_WRITE, note, &w), 0);
        ASSERT_EQ(pass(ev), 0);
        EXPECT_EQ(texts(), (Strings{"R/RW"}));
        evt_del(ev, p.a, EVT_EVENT_READ | EVT_EVENT_WRITE);
    }
}

TEST_F(EvtTest, CallbackRemovingAnotherDescriptorPreventsItsCalls)
{
    Pair p, q, r;
    p.make_readable();
    q.make_readable();
    r.make_readable();
    Hook hq{"Q", {}}, hr{"R", {}};
    // p removes q wholly and only r's read direction; r's write remains reported.
    Hook hp{"P", [&](evt *e, int, unsigned) {
                evt_del(e, q.a, EVT_EVENT_READ);
                evt_del(e, r.a, EVT_EVENT_READ);
            }};
    ASSERT_EQ(evt_add(ev, p.a, EVT_EVENT_READ, note, &hp), 0);
    ASSERT_EQ(evt_add(ev, q.a, EVT_EVENT_READ, note, &hq), 0);
    ASSERT_EQ(evt_add(ev, r.a, EVT_EVENT_READ | EVT_EVENT_WRITE, note, &hr), 0);
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"P/R", "R/W"}));
}

// Registrations made during the main phase wait for the next wait.
TEST_F(EvtTest, RegistrationDuringMainPhaseIsSeenNextPass)
{
    Pair p, q, r;
    p.make_readable();
    q.make_readable();
    r.make_readable();
    Hook hq{"Q", {}}, hr{"R", {}};
    Hook hp{"P", [&](evt *e, int, unsigned) {
                evt_add(e, q.a, EVT_EVENT_READ, note, &hq);  // new descriptor
                evt_add(e, r.a, EVT_EVENT_WRITE, note, &hr); // new direction
            }};
    ASSERT_EQ(evt_add(ev, p.a, EVT_EVENT_READ, note, &hp), 0);
    ASSERT_EQ(evt_add(ev, r.a, EVT_EVENT_READ, note, &hr), 0);
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"P/R", "R/R"}));
    calls.clear();
    hp.fn = nullptr;
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"P/R", "R/RW", "Q/R"}));
}

// Inside the deferred phase: a new deferred registration for the running descriptor waits
// for the next pass; one for a descriptor still waiting in this pass merges into it, with
// only the directions queued before the pass; a removed record is skipped.
TEST_F(EvtTest, DeferredRegistrationsFromDeferredCallbacks)
{
    Pipe a, b, c, d;
    Hook again{"again", {}}, merged{"merged", {}}, hc{"C", {}};
    Hook hd{"D", [&](evt *e, int fd, unsigned) {
                evt_add(e, fd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &again);
                evt_add(e, a.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &merged);
                evt_add(e, a.rd, EVT_EVENT_DEFERRED | EVT_EVENT_WRITE, note, &merged);
                evt_del(e, c.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ);
            }};
    Hook ha{"A", {}}, hb{"B", {}};
    ASSERT_EQ(evt_add(ev, a.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &ha), 0);
    ASSERT_EQ(evt_add(ev, b.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &hb), 0);
    ASSERT_EQ(evt_add(ev, c.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &hc), 0);
    ASSERT_EQ(evt_add(ev, d.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &hd), 0);
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"D/RD", "B/RD", "merged/RD"}));
    ASSERT_EQ(list_size(&ev->deferred), 1u);
    EXPECT_EQ(TAILQ_FIRST(&ev->deferred)->fd, d.rd);

    calls.clear();
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"again/RD"}));
    EXPECT_TRUE(TAILQ_EMPTY(&ev->deferred));
}

// The timeout holds for one wait only, also when a deferred callback sets it.
TEST_F(EvtTest, TimeoutIsOneShot)
{
    Pipe idle, woken;
    Hook hi{"idle", {}}, hw{"woken", {}};
    ASSERT_EQ(evt_add(ev, idle.rd, EVT_EVENT_READ, note, &hi), 0);
    ASSERT_EQ(evt_add(ev, woken.rd, EVT_EVENT_READ, note, &hw), 0);

    struct timeval tv = {0, 0};
    ASSERT_EQ(evt_dispatch_timeout(ev, &tv), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(ev->tmout, nullptr);

    // The next dispatch must block until the other thread writes.
    Actor actor(current_tid(), [&] { woken.fill(); });
    Hook start{"start", [&](evt *, int, unsigned) { actor.go(); }};
    ASSERT_EQ(evt_add(ev, idle.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &start), 0);
    ASSERT_EQ(evt_dispatch(ev), 0);
    EXPECT_EQ(texts(), (Strings{"start/RD", "woken/R"}));
    EXPECT_TRUE(actor.saw_block());
}

TEST_F(EvtTest, TimeoutSetByDeferredCallbackAppliesToThisPass)
{
    Pipe idle, guard;
    Hook hi{"idle", {}}, hg{"guard", {}};
    ASSERT_EQ(evt_add(ev, idle.rd, EVT_EVENT_READ, note, &hi), 0);
    ASSERT_EQ(evt_add(ev, guard.rd, EVT_EVENT_READ, note, &hg), 0);
    // Wakes the wait only if it blocked, so a lost timeout fails instead of hanging.
    Actor actor(current_tid(), [&] { guard.fill(); });
    Hook arm{"arm", [&](evt *e, int, unsigned) {
                 evt_set_tmout(e, &zero_tv);
                 actor.go();
             }};
    ASSERT_EQ(evt_add(ev, idle.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &arm), 0);
    EXPECT_EQ(evt_dispatch(ev), 0);
    EXPECT_EQ(texts(), (Strings{"arm/RD"}));
}

volatile sig_atomic_t signal_pipe = -1;
void on_signal(int)
{
    int saved = errno;
    // Makes the watched pipe readable: a pass must still not report it after the signal.
    if (write(signal_pipe, "s", 1) < 0) {
    }
    errno = saved;
}

TEST_F(EvtTest, SignalDuringWaitEndsPassWithZero)
{
    Pipe watched;
    signal_pipe = watched.wr;
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    Hook hw{"watched", {}};
    ASSERT_EQ(evt_add(ev, watched.rd, EVT_EVENT_READ, note, &hw), 0);
    pthread_t self = pthread_self();
    int rc;
    {
        Actor actor(current_tid(), [self] { pthread_kill(self, SIGUSR1); });
        Hook start{"start", [&](evt *, int, unsigned) { actor.go(); }};
        ASSERT_EQ(evt_add(ev, watched.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &start), 0);
        rc = evt_dispatch(ev);
        EXPECT_TRUE(actor.saw_block());
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(texts(), (Strings{"start/RD"}));
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"start/RD", "watched/R"}));
    sigaction(SIGUSR1, &old, nullptr);
}

// max_fd only grows (deferred records count too) and the wait keeps covering it.
TEST_F(EvtTest, MaxFdIsNeverLowered)
{
    Pipe lo, hi;
    Hook h{"H", {}};
    ASSERT_EQ(evt_add(ev, lo.rd, 0, note, &h), 0);
    EXPECT_EQ(ev->max_fd, lo.rd);
    ASSERT_EQ(evt_add(ev, hi.wr, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &h), 0);
    EXPECT_EQ(ev->max_fd, hi.wr);
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(ev->max_fd, hi.wr);
    ASSERT_EQ(evt_add(ev, hi.rd, EVT_EVENT_READ, note, &h), 0);
    evt_del(ev, hi.rd, EVT_EVENT_READ);
    evt_del(ev, lo.rd, 0);
    EXPECT_EQ(ev->max_fd, hi.wr);

    // Re-registering the highest descriptor is watched at once.
    calls.clear();
    ASSERT_EQ(evt_add(ev, hi.wr, EVT_EVENT_WRITE, note, &h), 0);
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"H/W"}));
}

// evt_state reports what the last wait found, whatever is registered now.
TEST_F(EvtTest, StateComesFromTheLastWait)
{
    Pair p;
    EXPECT_EQ(evt_state(ev, p.a), 0u);
    p.make_readable();
    Hook h{"H", [](evt *e, int fd, unsigned) { evt_del(e, fd, EVT_EVENT_READ | EVT_EVENT_WRITE); }};
    ASSERT_EQ(evt_add(ev, p.a, EVT_EVENT_READ, note, &h), 0);
    ASSERT_EQ(pass(ev), 0);
    EXPECT_TRUE(TAILQ_EMPTY(&ev->handlers));
    EXPECT_EQ(evt_state(ev, p.a), EVT_EVENT_READ);
    EXPECT_EQ(evt_state(ev, p.b), 0u);
}

TEST_F(EvtTest, DefaultInstanceIsOneInstance)
{
    Pair p;
    p.make_readable();
    int marker;
    evt_set_context(nullptr, &marker);
    Hook h{"H", {}};
    ASSERT_EQ(evt_add(nullptr, p.a, EVT_EVENT_READ, note, &h), 0);
    ASSERT_EQ(evt_add(nullptr, p.a, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &h), 0);
    ASSERT_EQ(pass(nullptr), 0);
    ASSERT_EQ(texts(), (Strings{"H/RD", "H/R"}));
    evt *def = calls[0].ev;
    ASSERT_NE(def, nullptr);
    EXPECT_NE(def, ev);
    EXPECT_EQ(calls[1].ev, def);
    EXPECT_EQ(evt_get_context(def), &marker);
    EXPECT_EQ(evt_state(def, p.a), EVT_EVENT_READ);

    evt_destroy(def); // never destroyed
    evt_destroy(nullptr);
    evt_set_tmout(nullptr, &zero_tv);
    EXPECT_NE(def->tmout, nullptr);
    evt_del(def, p.a, EVT_EVENT_READ);
    EXPECT_TRUE(TAILQ_EMPTY(&def->handlers));
    calls.clear();
    ASSERT_EQ(evt_dispatch(nullptr), 0);
    EXPECT_TRUE(calls.empty());
    evt_set_context(def, nullptr);
    EXPECT_EQ(evt_get_context(nullptr), nullptr);
}

TEST_F(EvtTest, DestroyFreesWithoutCallbacksOrClosing)
{
    Pair p;
    p.make_readable();
    Hook h{"H", {}};
    evt *other = evt_create();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(evt_add(other, p.a, EVT_EVENT_READ | EVT_EVENT_WRITE, note, &h), 0);
    ASSERT_EQ(evt_add(other, p.b, EVT_EVENT_READ, note, &h), 0);
    ASSERT_EQ(evt_add(other, p.a, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &h), 0);
    evt_destroy(other); // leaks would show under the sanitizer build
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(fd_open(p.a));
    EXPECT_TRUE(fd_open(p.b));
}

// Descriptors that do not fit the sets are refused and touch nothing.
TEST_F(EvtTest, OutOfRangeDescriptorsTouchNothing)
{
    Pair p;
    Hook h{"H", {}};
    ASSERT_EQ(evt_add(ev, p.a, EVT_EVENT_READ | EVT_EVENT_WRITE, note, &h), 0);
    p.make_readable();
    ASSERT_EQ(pass(ev), 0);
    calls.clear();
    evt before;
    memcpy(&before, ev, sizeof before);
    for (int fd : {-1, -1000, FD_SETSIZE, FD_SETSIZE + 1, INT_MAX}) {
        SCOPED_TRACE(fd);
        for (unsigned events : {EVT_EVENT_READ | EVT_EVENT_WRITE,
                                EVT_EVENT_DEFERRED | EVT_EVENT_READ | EVT_EVENT_WRITE, 0u}) {
            EXPECT_EQ(evt_add(ev, fd, events, note, &h), -EINVAL);
            evt_del(ev, fd, events);
        }
        EXPECT_EQ(evt_state(ev, fd), 0u);
        EXPECT_EQ(memcmp(&before, ev, sizeof before), 0);
    }
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"H/RW"}));
}

TEST_F(EvtTest, AddFailsCleanlyWhenRecordCannotBeAllocated)
{
    vqtest::CapturingLogger log{"%f:%F: %m%n", LOG_LEVEL_ERROR};
    Pipe d, e;
    Hook h{"H", {}};
    ASSERT_EQ(evt_add(ev, d.rd, EVT_EVENT_READ, note, &h), 0);
    for (bool with_logger : {false, true}) {
        SCOPED_TRACE(with_logger);
        evt_set_logger(ev, with_logger ? &log.lg : nullptr);
        evt before;
        memcpy(&before, ev, sizeof before);
        for (unsigned events : {EVT_EVENT_WRITE, EVT_EVENT_DEFERRED | EVT_EVENT_READ}) {
            vqtest::AllocFailure fail(1);
            EXPECT_EQ(evt_add(ev, e.wr, events, note, &h), -ENOMEM);
        }
        EXPECT_EQ(memcmp(&before, ev, sizeof before), 0);
    }
    std::string line = "evt:evt_add: malloc: " + std::to_string(ENOMEM);
    EXPECT_EQ(log.lines, (Strings{line, line}));

    // An existing record needs no allocation.
    vqtest::AllocFailure fail(1);
    EXPECT_EQ(evt_add(ev, d.rd, EVT_EVENT_WRITE, note, &h), 0);
}

// A pass takes its snapshots without allocating, so it cannot fail for memory however
// much is registered (a record per registration per pass used to be copied).
TEST_F(EvtTest, APassAllocatesNothing)
{
    Pair p[3];
    Pipe d[2];
    Hook h[3] = {{"0", {}}, {"1", {}}, {"2", {}}};
    Hook dh[2] = {{"d0", {}}, {"d1", {}}};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(evt_add(ev, p[i].a, EVT_EVENT_READ, note, &h[i]), 0);
        p[i].make_readable();
    }
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(evt_add(ev, d[i].rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &dh[i]), 0);
    vqtest::AllocFailure fail(1);
    EXPECT_EQ(vqtest::count_allocations([&] { EXPECT_EQ(pass(ev), 0); }), 0u);
    EXPECT_EQ(texts(), (Strings{"d1/RD", "d0/RD", "0/R", "1/R", "2/R"}));
}

// The pass finds a descriptor's record by its number: a record removed and made again by an
// earlier callback is called in the place of the old one (and only once), with what the new
// one registers; the next pass has it in its new place.
TEST_F(EvtTest, RecordRemovedAndMadeAgainInOnePass)
{
    Pair p, q, r;
    p.make_readable();
    q.make_readable();
    r.make_readable();
    Hook hq{"Q", {}}, hq2{"Q2", {}}, hp2{"P2", {}};
    Hook hp{"P", [&](evt *e, int, unsigned) {
                evt_del(e, q.a, EVT_EVENT_READ); // not yet called
                ASSERT_EQ(evt_add(e, q.a, EVT_EVENT_READ, note, &hq2), 0);
            }};
    Hook hr{"R", [&](evt *e, int, unsigned) {
                evt_del(e, p.a, EVT_EVENT_READ); // called already
                ASSERT_EQ(evt_add(e, p.a, EVT_EVENT_READ, note, &hp2), 0);
            }};
    ASSERT_EQ(evt_add(ev, p.a, EVT_EVENT_READ, note, &hp), 0);
    ASSERT_EQ(evt_add(ev, q.a, EVT_EVENT_READ, note, &hq), 0);
    ASSERT_EQ(evt_add(ev, r.a, EVT_EVENT_READ, note, &hr), 0);
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"P/R", "Q2/R", "R/R"}));
    calls.clear();
    hr.fn = nullptr;
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"R/R", "Q2/R", "P2/R"}));
    EXPECT_EQ(list_size(&ev->handlers), 3u);
}

// The same in the deferred phase: the record made again runs in this pass in the old one's
// place, with only the directions queued before the pass.
TEST_F(EvtTest, DeferredRecordRemovedAndMadeAgainInOnePass)
{
    Pipe a, b, c;
    Hook ha{"A", {}}, hb{"B", {}}, hb2{"B2", {}};
    Hook hc{"C", [&](evt *e, int, unsigned) {
                evt_del(e, b.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ);
                ASSERT_EQ(evt_add(e, b.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ | EVT_EVENT_WRITE,
                                  note, &hb2),
                          0);
            }};
    ASSERT_EQ(evt_add(ev, a.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &ha), 0);
    ASSERT_EQ(evt_add(ev, b.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &hb), 0);
    ASSERT_EQ(evt_add(ev, c.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &hc), 0);
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"C/RD", "B2/RD", "A/RD"}));
    EXPECT_TRUE(TAILQ_EMPTY(&ev->deferred));
    calls.clear();
    ASSERT_EQ(pass(ev), 0);
    EXPECT_TRUE(calls.empty());
}

// A callback closes a descriptor that the wait found readable and registers a new one that
// gets its number. The pass goes by number: the new registration is told what the wait found
// for the number in the directions it watched (read), not the one it did not (write).
TEST_F(EvtTest, DescriptorNumberReusedWithinAPass)
{
    Pair p, r;
    auto q = std::make_unique<Pair>();
    Pair fresh;
    p.make_readable();
    q->make_readable();
    r.make_readable();
    int qfd = q->a;
    Hook hq{"Q", {}}, hq2{"Q2", {}}, hr{"R", {}};
    Hook hp{"P", [&](evt *e, int, unsigned) {
                evt_del(e, qfd, EVT_EVENT_READ);
                q.reset();
                ASSERT_EQ(dup2(fresh.a, qfd), qfd);
                ASSERT_EQ(evt_add(e, qfd, EVT_EVENT_READ | EVT_EVENT_WRITE, note, &hq2), 0);
            }};
    ASSERT_EQ(evt_add(ev, p.a, EVT_EVENT_READ, note, &hp), 0);
    ASSERT_EQ(evt_add(ev, qfd, EVT_EVENT_READ, note, &hq), 0);
    ASSERT_EQ(evt_add(ev, r.a, EVT_EVENT_READ, note, &hr), 0);
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"P/R", "Q2/R", "R/R"}));
    EXPECT_EQ(calls[1].fd, qfd);
    // The next wait watches the new descriptor itself: writable, nothing to read.
    calls.clear();
    hp.fn = nullptr;
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"P/R", "R/R", "Q2/W"}));
    evt_del(ev, qfd, EVT_EVENT_READ | EVT_EVENT_WRITE);
    close(qfd);
}

// Descriptors spread over the whole range of the sets, registered out of numerical order:
// the ready ones are called in registration order, and a callback that removes records
// still to come (ahead or behind in number) prevents their calls. With few ready the order
// comes from sorting the ready numbers, with many from the list; both are covered.
TEST_F(EvtTest, ReadyDescriptorsAcrossTheSetsRunInRegistrationOrder)
{
    for (int count : {9, 80}) {
        SCOPED_TRACE(count);
        calls.clear();
        std::vector<std::unique_ptr<Pair>> pairs;
        std::vector<int> fds;
        // Numbers from the top of the sets down, across word boundaries, that are free.
        for (int fd = EVT_FD_LIMIT - 1; (int)fds.size() < count && fd > 100; fd -= 7) {
            if (fd_open(fd))
                continue;
            pairs.push_back(std::make_unique<Pair>());
            ASSERT_EQ(dup2(pairs.back()->a, fd), fd);
            fds.push_back(fd);
        }
        ASSERT_EQ((int)fds.size(), count);
        // Registration order: a stride through the numbers, so neither rising nor falling.
        std::vector<Hook> hooks((size_t)count);
        std::vector<int> order;
        Strings expected;
        for (int k = 0; k < count; ++k)
            order.push_back(fds[(size_t)(k * 7 % count)]);
        for (int k = 0; k < count; ++k) {
            hooks[(size_t)k].name = std::to_string(order[(size_t)k]);
            if (k % 3 != 2)
                expected.push_back(hooks[(size_t)k].name + "/R");
        }
        // Each first of three removes the third.
        for (int k = 0; k + 2 < count; k += 3) {
            int victim = order[(size_t)k + 2];
            hooks[(size_t)k].fn = [victim](evt *e, int, unsigned) {
                evt_del(e, victim, EVT_EVENT_READ);
            };
        }
        for (int k = 0; k < count; ++k)
            ASSERT_EQ(evt_add(ev, order[(size_t)k], EVT_EVENT_READ, note, &hooks[(size_t)k]), 0);
        for (auto &pr : pairs)
            pr->make_readable();
        ASSERT_EQ(pass(ev), 0);
        EXPECT_EQ(texts(), expected);
        for (int k = 0; k < count; ++k) {
            evt_del(ev, order[(size_t)k], EVT_EVENT_READ);
            close(order[(size_t)k]);
        }
        EXPECT_TRUE(TAILQ_EMPTY(&ev->handlers));
    }
}

TEST_F(EvtTest, FailedWaitIsLoggedAndDisarmsTimeout)
{
    vqtest::CapturingLogger log{"%f:%F: %m%n", LOG_LEVEL_ERROR};
    evt_set_logger(ev, &log.lg);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    close(fds[0]);
    Hook h{"H", {}};
    ASSERT_EQ(evt_add(ev, fds[0], EVT_EVENT_READ, note, &h), 0); // closed: select fails
    EXPECT_EQ(evt_dispatch_timeout(ev, &zero_tv), -EBADF);
    EXPECT_EQ(ev->tmout, nullptr);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(log.lines, (Strings{"evt:evt_wait: select: " + std::to_string(EBADF)}));
}

// ---------------------------------------------------------------------------------------
// Close requests: a record that must not go while callbacks up the stack may still use it is
// handed to evt_close_later and finished at the start of the next pass.

// A record that frees itself in its close callback, noting "close:<name>".
struct Closable {
    std::string name;
    std::function<void()> fn; // runs inside the close callback, before the record goes
    evt_close_req req;
};

void close_note(void *context)
{
    auto *c = static_cast<Closable *>(context);
    calls.push_back({"close:" + c->name, nullptr, -1});
    if (c->fn)
        c->fn();
    delete c;
}

TEST_F(EvtTest, CloseRequestsRunAtTheStartOfTheNextPassInQueueOrder)
{
    Pipe d;
    Pair p;
    p.make_readable();
    Hook dh{"D", {}}, mh{"M", {}};
    ASSERT_EQ(evt_add(ev, d.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &dh), 0);
    ASSERT_EQ(evt_add(ev, p.a, EVT_EVENT_READ, note, &mh), 0);
    for (const char *name : {"1", "2", "3"}) {
        auto *c = new Closable{name, {}, {}};
        evt_close_later(ev, &c->req, close_note, c);
    }
    EXPECT_TRUE(calls.empty()); // never from inside evt_close_later
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"close:1", "close:2", "close:3", "D/RD", "M/R"}));
    EXPECT_EQ(ev->close_reqs, nullptr);
    evt_del(ev, p.a, EVT_EVENT_READ);
}

TEST_F(EvtTest, QueuingAPendingCloseRequestAgainChangesNothing)
{
    auto *c = new Closable{"once", {}, {}};
    auto *other = new Closable{"other", {}, {}};
    evt_close_later(ev, &c->req, close_note, c);
    evt_close_later(ev, &other->req, close_note, other);
    // Again, even with another context: still one call, with the first one.
    evt_close_later(ev, &c->req, close_note, other);
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"close:once", "close:other"}));
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(calls.size(), 2u);
}

// Queued from a close callback, also a request that ran in this pass: the next pass.
TEST_F(EvtTest, CloseRequestQueuedByACloseCallbackRunsInTheNextPass)
{
    int runs = 0;
    auto again = [](void *context) {
        auto *k = static_cast<std::pair<evt *, int *> *>(context);
        ++*k->second;
        calls.push_back({"again", nullptr, -1});
    };
    std::pair<evt *, int *> ctx{ev, &runs};
    evt_close_req self{};
    auto *later = new Closable{"later", {}, {}};
    auto *first = new Closable{"first", [&] {
                                   evt_close_later(ev, &later->req, close_note, later);
                                   evt_close_later(ev, &self, again, &ctx);
                               },
                               {}};
    evt_close_later(ev, &self, again, &ctx);
    evt_close_later(ev, &first->req, close_note, first);
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"again", "close:first"}));
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"again", "close:first", "close:later", "again"}));
    EXPECT_EQ(runs, 2);
}

// The point of the pattern: a descriptor callback that ends its record only queues the close,
// and code after it in the same pass may still read the record.
TEST_F(EvtTest, RecordEndedByADescriptorCallbackStaysValidForTheRestOfThePass)
{
    Pair p, q;
    p.make_readable();
    q.make_readable();
    auto *c = new Closable{"rec", {}, {}};
    Hook first{"P", [&](evt *e, int, unsigned) { evt_close_later(e, &c->req, close_note, c); }};
    Hook second{"Q", [&](evt *, int, unsigned) { EXPECT_EQ(c->name, "rec"); }};
    ASSERT_EQ(evt_add(ev, p.a, EVT_EVENT_READ, note, &first), 0);
    ASSERT_EQ(evt_add(ev, q.a, EVT_EVENT_READ, note, &second), 0);
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"P/R", "Q/R"}));
    evt_del(ev, p.a, EVT_EVENT_READ);
    evt_del(ev, q.a, EVT_EVENT_READ);
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(texts(), (Strings{"P/R", "Q/R", "close:rec"}));
}

TEST_F(EvtTest, CloseRequestOnTheDefaultInstance)
{
    auto *c = new Closable{"default", {}, {}};
    evt_close_later(nullptr, &c->req, close_note, c);
    ASSERT_EQ(pass(nullptr), 0);
    EXPECT_EQ(texts(), (Strings{"close:default"}));
}

// evt_pending answers for queued work only: a close request or a deferred handler makes the
// next pass busy before its wait; a ready descriptor does not count; asking allocates nothing.
TEST_F(EvtTest, PendingTellsWhetherWorkIsQueuedForTheNextPass)
{
    Pipe d;
    Pair p;
    p.make_readable();
    Hook h{"H", {}};
    ASSERT_EQ(evt_add(ev, p.a, EVT_EVENT_READ | EVT_EVENT_WRITE, note, &h), 0);
    EXPECT_EQ(evt_pending(ev), 0) << "a ready descriptor is not queued work";

    struct Case {
        const char *what;
        std::function<void()> queue;
        int after_queue;
    };
    Closable *c = nullptr;
    const Case cases[] = {
        {"deferred handler",
         [&] { ASSERT_EQ(evt_add(ev, d.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, note, &h), 0); },
         1},
        {"close request",
         [&] {
             c = new Closable{"c", {}, {}};
             evt_close_later(ev, &c->req, close_note, c);
         },
         1},
        {"deferred handler removed again",
         [&] {
             ASSERT_EQ(evt_add(ev, d.rd, EVT_EVENT_DEFERRED | EVT_EVENT_WRITE, note, &h), 0);
             evt_del(ev, d.rd, EVT_EVENT_DEFERRED | EVT_EVENT_WRITE);
         },
         0},
        {"deferred registration without a direction", // a record that never runs
         [&] { ASSERT_EQ(evt_add(ev, d.rd, EVT_EVENT_DEFERRED, note, &h), 0); }, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        k.queue();
        int pending = -1;
        EXPECT_EQ(vqtest::count_allocations([&] { pending = evt_pending(ev); }), 0u);
        EXPECT_EQ(pending, k.after_queue);
        ASSERT_EQ(pass(ev), 0);
        EXPECT_EQ(evt_pending(ev), 0) << "the pass ran what was queued";
    }
    evt_del(ev, p.a, EVT_EVENT_READ | EVT_EVENT_WRITE);

    // A close callback that queues another request leaves the loop pending.
    evt_close_req again{};
    auto *first = new Closable{"first", [&] { evt_close_later(ev, &again, [](void *) {}, nullptr); }, {}};
    evt_close_later(ev, &first->req, close_note, first);
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(evt_pending(ev), 1);
    ASSERT_EQ(pass(ev), 0);
    EXPECT_EQ(evt_pending(ev), 0);

    // The default instance behind NULL.
    auto *d0 = new Closable{"default", {}, {}};
    evt_close_later(nullptr, &d0->req, close_note, d0);
    EXPECT_EQ(evt_pending(nullptr), 1);
    ASSERT_EQ(pass(nullptr), 0);
    EXPECT_EQ(evt_pending(nullptr), 0);
}

// evt_watched follows the main registrations only, direction by direction.
TEST_F(EvtTest, WatchedGivesTheMainRegistrationsDirections)
{
    Pipe d, e;
    Hook h{"H", {}};
    struct Step {
        const char *what;
        std::function<void()> act;
        unsigned d_watched, e_watched;
    };
    const Step steps[] = {
        {"nothing registered", [] {}, 0, 0},
        {"read", [&] { ASSERT_EQ(evt_add(ev, d.rd, EVT_EVENT_READ, note, &h), 0); },
         EVT_EVENT_READ, 0},
        {"write added", [&] { ASSERT_EQ(evt_add(ev, d.rd, EVT_EVENT_WRITE, note, &h), 0); },
         EVT_EVENT_READ | EVT_EVENT_WRITE, 0},
        {"deferred only",
         [&] {
             ASSERT_EQ(evt_add(ev, e.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ | EVT_EVENT_WRITE,
                               note, &h),
                       0);
         },
         EVT_EVENT_READ | EVT_EVENT_WRITE, 0},
        {"record without a direction", [&] { ASSERT_EQ(evt_add(ev, e.rd, 0, note, &h), 0); },
         EVT_EVENT_READ | EVT_EVENT_WRITE, 0},
        {"read removed", [&] { evt_del(ev, d.rd, EVT_EVENT_READ); }, EVT_EVENT_WRITE, 0},
        {"deferred removed",
         [&] { evt_del(ev, e.rd, EVT_EVENT_DEFERRED | EVT_EVENT_READ | EVT_EVENT_WRITE); },
         EVT_EVENT_WRITE, 0},
        {"all removed", [&] { evt_del(ev, d.rd, EVT_EVENT_READ | EVT_EVENT_WRITE); }, 0, 0},
    };
    for (const Step &k : steps) {
        SCOPED_TRACE(k.what);
        k.act();
        EXPECT_EQ(evt_watched(ev, d.rd), k.d_watched);
        EXPECT_EQ(evt_watched(ev, e.rd), k.e_watched);
    }
    evt_del(ev, e.rd, EVT_EVENT_READ);
    for (int fd : {-1, EVT_FD_LIMIT, INT_MAX})
        EXPECT_EQ(evt_watched(ev, fd), 0u) << fd;

    ASSERT_EQ(evt_add(nullptr, d.rd, EVT_EVENT_WRITE, note, &h), 0);
    EXPECT_EQ(evt_watched(nullptr, d.rd), EVT_EVENT_WRITE);
    EXPECT_EQ(evt_watched(ev, d.rd), 0u) << "another instance";
    evt_del(nullptr, d.rd, EVT_EVENT_WRITE);
    EXPECT_EQ(evt_watched(nullptr, d.rd), 0u);
}

TEST_F(EvtTest, DestroyDropsPendingCloseRequestsWithoutCallingThem)
{
    evt *other = evt_create();
    ASSERT_NE(other, nullptr);
    Closable c{"dropped", {}, {}};
    evt_close_later(other, &c.req, close_note, &c);
    evt_destroy(other);
    EXPECT_TRUE(calls.empty());
}

} // namespace
