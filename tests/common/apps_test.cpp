// Application directory over real sockets in /tmp/vq and /tmp/vqnl. Runs ISOLATED: its own
// /tmp, so the fixed names are free.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <ftw.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "capture_logger.h"
#include "apps.h"
#include "evt_run.h"
#include "nl_codec.h"
#include "test_apps.h"

namespace {

using vqtest::AppAddress;
using vqtest::LocalApp;
using vqtest::RefusingApp;
using vqtest::Step;

// Tests the application directory (get_applications, find_application, free_applications,
// connect_application) against real sockets under /tmp/vq, then checks the LocalApp helpers that
// later tests rely on. AppsTest gives each test an evt whose log goes to a capturing logger, so
// expected log lines can be compared exactly. connect_application reports through on_result into a
// Result, and the tests check that the callback ran once on success and never on failure.
// SocketFile makes raw socket files, and scan turns a directory scan into a path-to-id map. The
// LocalApp tests reach the helpers through connect_to and read_some.
struct Result {
    // The tests expect 1 after a successful connect_application and 0 after every failing one,
    // checked right after the call returns.
    int calls = 0;
    int status = -1;
    int fd = -1;
};

// Keeps the last status and fd in the Result given as context; on success the test owns r.fd and
// closes it.
void on_result(int status, int fd, void *ctx)
{
    auto *r = static_cast<Result *>(ctx);
    r->calls++;
    r->status = status;
    r->fd = fd;
}

// Passed to nftw with FTW_DEPTH, so a directory's entries are removed before the directory itself;
// a non-zero return from remove stops the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// A raw socket file in /tmp/vq: listening (connects queue up unanswered) or only bound.
struct SocketFile {
    std::string path;
    int fd = -1;
    // sun_path gets the bytes without a terminator and relies on the zeroed sockaddr for the NUL.
    // On any failure fd is -1, which callers assert against.
    SocketFile(const std::string &name, bool listening) : path("/tmp/vq/" + name)
    {
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, path.data(), path.size());
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // A file that is bound but not listening still appears in a scan, but connecting to it is
        // refused.
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            (listening && listen(fd, 8) != 0)) {
            close(fd);
            fd = -1;
        }
    }
    // Unlinks even when fd is -1, so a test that closed the listener early still leaves no file
    // behind.
    ~SocketFile()
    {
        if (fd >= 0)
            close(fd);
        unlink(path.c_str());
    }
    // On a listening socket, POLLIN means a connection waits in the accept queue; the zero timeout
    // checks without waiting.
    bool connected_to() const
    {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
};

class AppsTest : public ::testing::Test {
  protected:
    // Clearing the two trees only under VQ_ISOLATED=1 keeps a shared /tmp untouched; make_app_dirs
    // then recreates the directories.
    void SetUp() override
    {
        // Only inside the test's own namespace is the whole tree ours to clear.
        const char *isolated = getenv("VQ_ISOLATED");
        if (isolated != nullptr && strcmp(isolated, "1") == 0) {
            // FTW_PHYS removes a symbolic link itself rather than following it; 8 caps the
            // descriptors nftw holds open.
            nftw("/tmp/vq", remove_entry, 8, FTW_DEPTH | FTW_PHYS);
            nftw("/tmp/vqnl", remove_entry, 8, FTW_DEPTH | FTW_PHYS);
        }
        ASSERT_TRUE(vqtest::make_app_dirs());
        ASSERT_TRUE(log.ok());
        ev = evt_create();
        ASSERT_NE(ev, nullptr);
        evt_set_logger(ev, &log.lg);
    }
    void TearDown() override
    {
        for (const auto &p : made)
            remove(p.c_str());
        evt_destroy(ev);
    }

    // The applications found by a scan, by file name.
    std::map<std::string, uint32_t> scan(int *rc)
    {
        std::map<std::string, uint32_t> found;
        application_list *list = nullptr;
        *rc = get_applications(&log.lg, &list);
        if (*rc != 0)
            return found;
        application *app;
        TAILQ_FOREACH(app, list, entry)
        found[app->path] = app->id;
        free_applications(list);
        return found;
    }

    // The format produces lines such as "D get_applications: skipped: /tmp/vq/x12": level letter,
    // function, message.
    vqtest::CapturingLogger log{"%v %F: %m%n"};
    std::vector<std::string> made; // plain files and links a test made
    evt *ev = nullptr;
};

// Which of the three forms a candidate set up for id 4001 answers with.
enum class Form { Missing, Listening, Refusing, Busy };

// Forms are tried as abstract, path, config. A missing or refused form moves on to the next, but a
// busy one ends the search with EAGAIN even when a later form listens. With all three refused the
// result is ECONNREFUSED, and with none present it is ENOENT.
TEST_F(AppsTest, FormsAreTriedInOrderFallingThroughOnlyOnNoSocketOrRefusal)
{
    const uint32_t id = 4001;
    const struct {
        const char *what;
        Form abstract, path, config;
        int expected;
        int winner; // 0 abstract, 1 path, 2 config, -1 none
    } cases[] = {
        {"abstract first", Form::Listening, Form::Listening, Form::Listening, 0, 0},
        {"abstract refused", Form::Refusing, Form::Listening, Form::Listening, 0, 1},
        {"config last", Form::Missing, Form::Missing, Form::Listening, 0, 2},
        {"refused everywhere", Form::Refusing, Form::Refusing, Form::Refusing, ECONNREFUSED, -1},
        {"nothing at all", Form::Missing, Form::Missing, Form::Missing, ENOENT, -1},
        {"abstract busy", Form::Busy, Form::Listening, Form::Listening, EAGAIN, -1},
        {"path busy", Form::Missing, Form::Busy, Form::Listening, EAGAIN, -1},
    };
    // The index into this array is the one used by winner and by forms.
    const AppAddress addrs[] = {AppAddress::app_abstract(id), AppAddress::app_path(id),
                                AppAddress::config("scanner_4001")};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<LocalApp>> apps(3);
        std::vector<std::unique_ptr<RefusingApp>> refusers;
        const Form forms[] = {c.abstract, c.path, c.config};
        for (int i = 0; i < 3; ++i) {
            if (forms[i] == Form::Listening) {
                // expect(2) waits for exactly the two bytes "hi" sent after the connect.
                apps[i] = std::make_unique<LocalApp>(addrs[i], vqtest::Script{Step::expect(2)});
                ASSERT_TRUE(apps[i]->ok());
            } else if (forms[i] != Form::Missing) {
                refusers.push_back(std::make_unique<RefusingApp>(
                    addrs[i], forms[i] == Form::Busy ? RefusingApp::Refusal::QueueFull
                                                     : RefusingApp::Refusal::NotListening));
                ASSERT_TRUE(refusers.back()->ok());
            }
        }

        Result r;
        EXPECT_EQ(connect_application(&log.lg, id, ev, on_result, &r), c.expected);
        // The callback runs inside connect_application and only on success.
        EXPECT_EQ(r.calls, c.expected == 0 ? 1 : 0);
        if (c.expected == 0) {
            ASSERT_EQ(r.status, 0);
            ASSERT_EQ(send(r.fd, "hi", 2, MSG_NOSIGNAL), 2);
            ASSERT_TRUE(apps[c.winner]->wait([](const LocalApp::Report &rep) {
                return !rep.connections.empty() && !rep.connections[0].expected.empty();
            }));
            EXPECT_EQ(apps[c.winner]->report().connections[0].expected[0], "hi");
            close(r.fd);
        }
        // Listeners other than the winner got no connection, so the search stops at the first
        // success.
        for (int i = 0; i < 3; ++i) {
            if (apps[i] && i != c.winner) {
                EXPECT_TRUE(apps[i]->report().connections.empty()) << "form " << i;
            }
        }
    }
}

// Only the digits after the final underscore make the id, taken modulo 2^32. "x_4294967297" is
// 2^32+1, giving 1, and "x_-1" gives 4294967295. "x_12a", "x_" and "x12" are skipped with a debug
// line.
TEST_F(AppsTest, ConfigDirectoryNamingRules)
{
    const char *sockets[] = {"scanner_4001", "a_b_12", "x_4294967297", "x_-1",
                             "x_12a",        "x_",     "x12"};
    std::vector<std::unique_ptr<SocketFile>> files;
    for (const char *name : sockets) {
        files.push_back(std::make_unique<SocketFile>(name, false));
        ASSERT_GE(files.back()->fd, 0) << name;
    }
    // Neither a regular file nor a directory counts, whatever its name.
    made = {"/tmp/vq/y_5", "/tmp/vq/d_7"};
    int f = open(made[0].c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(f, 0);
    close(f);
    ASSERT_EQ(mkdir(made[1].c_str(), 0700), 0);

    int rc;
    auto found = scan(&rc);
    ASSERT_EQ(rc, 0);
    const std::map<std::string, uint32_t> expected = {
        {"/tmp/vq/scanner_4001", 4001},
        {"/tmp/vq/a_b_12", 12},
        {"/tmp/vq/x_4294967297", 1},
        {"/tmp/vq/x_-1", 4294967295u},
    };
    EXPECT_EQ(found, expected);

    std::vector<std::string> skipped;
    for (const auto &l : log.lines)
        if (l.find("skipped") != std::string::npos)
            skipped.push_back(l);
    // Sorting removes the dependence on directory order, which decides the order of the log lines.
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<std::string>{"D get_applications: skipped: /tmp/vq/x12",
                                                 "D get_applications: skipped: /tmp/vq/x_",
                                                 "D get_applications: skipped: /tmp/vq/x_12a"}));
}

// Both sockets carry id 77. Directory order decides which is listed first, so the test asks
// find_application for that one rather than assuming it.
TEST_F(AppsTest, OnlyTheFirstListedSocketOfAnIdIsTried)
{
    SocketFile a("first_77", true), b("second_77", true);
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    int rc;
    auto found = scan(&rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(found.size(), 2u);
    application_list *list = nullptr;
    ASSERT_EQ(get_applications(nullptr, &list), 0);
    application *first = find_application(list, 77);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, TAILQ_FIRST(list));
    EXPECT_EQ(find_application(list, 78), nullptr);
    SocketFile &listed_first = first->path == a.path ? a : b;
    SocketFile &other = &listed_first == &a ? b : a;
    free_applications(list);

    // The first one stops listening but keeps its file: refused, and the other one,
    // listening, is not tried.
    close(listed_first.fd);
    listed_first.fd = -1;
    Result r;
    EXPECT_EQ(connect_application(&log.lg, 77, ev, on_result, &r), ECONNREFUSED);
    EXPECT_EQ(r.calls, 0);
    EXPECT_FALSE(other.connected_to());
}

// The log shows the abstract and path attempts (refused, then ENOENT) before the scan fails to
// open the missing directory.
TEST_F(AppsTest, NoConfigDirectory)
{
    ASSERT_EQ(rmdir("/tmp/vq"), 0);
    Result r;
    EXPECT_EQ(connect_application(&log.lg, 9, ev, on_result, &r), ENOENT);
    EXPECT_EQ(r.calls, 0);
    const std::string e = std::to_string(ENOENT);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                         "I net_connect: connect: " + std::to_string(ECONNREFUSED),
                         "I net_connect: connect: " + e,
                         "D get_applications: Fail to open configuration directory: " + e,
                         "D connect_application: Fail to get applications list: " + e,
                     }));
}

// One dangling link makes stat fail with ENOENT and sinks the whole scan, so app_5, though
// present, gets no connection.
TEST_F(AppsTest, DanglingLinkFailsTheWholeScan)
{
    LocalApp app(AppAddress::config("app_5"), vqtest::Script{});
    ASSERT_TRUE(app.ok());
    made = {"/tmp/vq/broken"};
    ASSERT_EQ(symlink("/tmp/nowhere", made[0].c_str()), 0);
    Result r;
    EXPECT_EQ(connect_application(&log.lg, 5, ev, on_result, &r), ENOENT);
    EXPECT_EQ(r.calls, 0);
    const std::string e = std::to_string(ENOENT);
    EXPECT_TRUE(log.logged("E get_applications: stat: " + e));
    EXPECT_TRUE(log.logged("D connect_application: Fail to get applications list: " + e));
    EXPECT_TRUE(app.report().connections.empty());

    // A link to a socket is followed and counts.
    ASSERT_EQ(unlink(made[0].c_str()), 0);
    // stat follows the link, so id 6 resolves to app_5's socket and the connection lands on that
    // LocalApp.
    made = {"/tmp/vq/link_6"};
    ASSERT_EQ(symlink("/tmp/vq/app_5", made[0].c_str()), 0);
    EXPECT_EQ(connect_application(&log.lg, 6, ev, on_result, &r), 0);
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, 0);
    close(r.fd);
    EXPECT_TRUE(app.wait_closed(1));
}

// AllocFailure(n) fails the nth allocation. Each case must return ENOMEM, leave *list unchanged,
// log exactly one line and leak no descriptor.
TEST_F(AppsTest, AllocationFailuresLeaveNothingBehind)
{
    SocketFile a("a_1", false), b("b_2", false);
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    const struct {
        unsigned long nth;
        const char *line;
    } cases[] = {
        {1, "E get_applications: malloc fail"},   // the list head
        {2, "E get_applications: malloc() failed"}, // the first record
        {3, "E get_applications: malloc() failed"}, // the second, with one in the list
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nth);
        log.lines.clear();
        auto fds = vqtest::open_fds();
        // Pointing list at a sentinel shows whether get_applications wrote *list on failure.
        application_list sentinel;
        application_list *list = &sentinel;
        {
            vqtest::AllocFailure fail(c.nth);
            EXPECT_EQ(get_applications(&log.lg, &list), ENOMEM);
        }
        EXPECT_EQ(list, &sentinel); // untouched
        EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
        EXPECT_EQ(vqtest::open_fds(), fds);
    }
    // Through the directory: the two connect records come first, then the scan's. The
    // evt stays silent so that no log line takes an allocation in between.
    evt_set_logger(ev, nullptr);
    Result r;
    {
        // Allocations 1 and 2 are the connect records, so 3 is the scan's list head.
        vqtest::AllocFailure fail(3);
        EXPECT_EQ(connect_application(nullptr, 1, ev, on_result, &r), ENOMEM);
    }
    EXPECT_EQ(r.calls, 0);
}

// free_applications accepts NULL, and a scan of an empty directory yields an empty list rather
// than NULL. find_application on NULL fails an assertion, and the death test matches its
// "apps:<line>:" report.
TEST_F(AppsTest, FreeAndFindEdges)
{
    free_applications(nullptr);
    application_list *list = nullptr;
    ASSERT_EQ(get_applications(nullptr, &list), 0);
    EXPECT_TRUE(TAILQ_EMPTY(list));
    EXPECT_EQ(find_application(list, 0), nullptr);
    free_applications(list);
    EXPECT_DEATH(find_application(nullptr, 1), "apps:[0-9]+: find_application: Assertion");
}

// ---------------------------------------------------------------------------------------
// The local applications of the test support library, as later tests rely on them.

// Reads from a blocking-or-not fd until n bytes, end of stream or an error; every wait
// bounded. Returns the bytes; *end gets 0 at end of stream, errno on error, -1 otherwise.
std::string read_some(int fd, size_t n, int *end)
{
    std::string out;
    *end = -1;
    // Each recv is capped to the bytes still missing, so no more than n is read. A poll that times
    // out after 10 s leaves *end at -1.
    while (out.size() < n) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            break;
        char buf[65536];
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
        if (r > 0) {
            out.append(buf, static_cast<size_t>(r));
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        *end = r == 0 ? 0 : errno;
        break;
    }
    return out;
}

// An abstract name gets a leading NUL (flag 1), and the length counts only the family, that byte
// and the name, with no terminator. For "la-script" that is offsetof(sun_path) + 1 + 9.
int connect_to(const vqtest::LocalApp &app)
{
    sockaddr_storage ss = {};
    socklen_t len;
    const AppAddress &a = app.address();
    int family = a.kind == AppAddress::Kind::Tcp ? AF_INET : AF_UNIX;
    if (family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(app.port());
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *in;
    } else {
        auto *un = reinterpret_cast<sockaddr_un *>(&ss);
        un->sun_family = AF_UNIX;
        size_t flag = a.kind == AppAddress::Kind::Abstract ? 1 : 0;
        memcpy(un->sun_path + flag, a.name.data(), a.name.size());
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + flag + a.name.size());
    }
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

using vqtest::le32;

TEST(LocalAppTest, ScriptedExchangeWithFramesPerConnectionScripts)
{
    // 10 bytes of "VQPLUGIN_v" plus 30 NULs make the 40 that expect(40) waits for.
    const std::string hello = "VQPLUGIN_v" + std::string(30, '\0');
    const std::string answer = vqtest::app_hello(0, std::string(36, 'a'));
    // A frame: u32 length of the body, then the body.
    auto framed = [](const std::string &b) -> size_t {
        // Returns 0 until the 4-byte length is there, then 4 plus the body length: le32(3)+"xyz"
        // gives 7.
        return b.size() < 4 ? 0 : 4 + size_t{vqtest::get32(b, 0)};
    };
    auto fds = vqtest::open_fds();
    {
        // The first connection runs the first script and the second runs the last one, an echo.
        LocalApp app(AppAddress::abstract("la-script"),
                     std::vector<vqtest::Script>{
                         {Step::expect(40), Step::send(answer), Step::expect_frame(framed),
                          Step::send("ok"), Step::close()},
                         {Step::echo()}});
        ASSERT_TRUE(app.ok());
        int fd = connect_to(app);
        ASSERT_GE(fd, 0);
        int end;
        ASSERT_EQ(send(fd, hello.data(), hello.size(), 0), 40);
        EXPECT_EQ(read_some(fd, 40, &end), answer);
        const std::string frame = le32(3) + "xyz";
        ASSERT_EQ(send(fd, frame.data(), frame.size(), 0), 7);
        // The script closes after "ok", so the read ends on end of stream with end 0 rather than
        // on the count.
        EXPECT_EQ(read_some(fd, 100, &end), "ok");
        EXPECT_EQ(end, 0);
        close(fd);

        fd = connect_to(app); // the second connection gets the last script
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, "again", 5, 0), 5);
        EXPECT_EQ(read_some(fd, 5, &end), "again");
        // Left connected: destruction must still end boundedly and close it.
        ASSERT_TRUE(app.wait([](const LocalApp::Report &r) {
            return r.connections.size() == 2 && r.connections[1].bytes_sent == 5;
        }));
        auto rep = app.report();
        EXPECT_EQ(rep.connections[0].expected, (std::vector<std::string>{hello, frame}));
        EXPECT_EQ(rep.connections[0].received, hello + frame);
        EXPECT_TRUE(rep.connections[0].closed);
        EXPECT_EQ(rep.connections[1].received, "again");
        EXPECT_FALSE(rep.connections[1].closed);
        close(fd);
    }
    // Equal descriptor sets show the app closed its own side of the connection left open.
    EXPECT_EQ(vqtest::open_fds(), fds);
}

TEST(LocalAppTest, SinkSourceCloseAndReset)
{
    // The size is far beyond socket buffers, so the blocking send only completes while the sink
    // keeps reading.
    const size_t big = 3 * 1024 * 1024 + 17;
    {
        LocalApp sink(AppAddress::path("/tmp/la-sink"), {Step::sink()});
        ASSERT_TRUE(sink.ok());
        int fd = connect_to(sink);
        ASSERT_GE(fd, 0);
        std::string data = vqtest::pattern(0, big);
        ASSERT_EQ(send(fd, data.data(), data.size(), 0), static_cast<ssize_t>(big));
        close(fd);
        ASSERT_TRUE(sink.wait_closed(1));
        auto c = sink.report().connections.at(0);
        EXPECT_EQ(c.bytes_received, big);
        // The sink counts bytes but keeps none.
        EXPECT_TRUE(c.received.empty());
        EXPECT_TRUE(c.peer_closed);
    }
    EXPECT_NE(access("/tmp/la-sink", F_OK), 0); // the socket file went with the app
    {
        LocalApp source(AppAddress::abstract("la-source"), {Step::send_count(big), Step::close()});
        ASSERT_TRUE(source.ok());
        int fd = connect_to(source);
        ASSERT_GE(fd, 0);
        int end;
        // Asking for one byte more than is sent makes the read end on end of stream, which sets
        // end to 0.
        EXPECT_TRUE(read_some(fd, big + 1, &end) == vqtest::pattern(0, big));
        EXPECT_EQ(end, 0);
        close(fd);
    }
    {
        LocalApp closer(AppAddress::abstract("la-close"), {Step::close()});
        int fd = connect_to(closer);
        ASSERT_GE(fd, 0);
        int end;
        EXPECT_EQ(read_some(fd, 1, &end), "");
        EXPECT_EQ(end, 0);
        close(fd);
    }
    {
        // reset() makes the peer's recv fail with ECONNRESET instead of a clean end of stream.
        LocalApp resetter(AppAddress::tcp_localhost(), {Step::reset()});
        ASSERT_TRUE(resetter.ok());
        ASSERT_NE(resetter.port(), 0);
        int fd = connect_to(resetter);
        ASSERT_GE(fd, 0);
        int end;
        EXPECT_EQ(read_some(fd, 1, &end), "");
        EXPECT_EQ(end, ECONNRESET);
        close(fd);
    }
}

} // namespace
