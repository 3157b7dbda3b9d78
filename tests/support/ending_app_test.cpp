// The application behaviours of a channel's end against the two closes an endpoint can make,
// on a socket pair: the lingering close (write everything, shut down writing, read and
// discard until the application closes, bounded) gives every row a clean end; a plain close with
// the application's answer unread makes its next read fail, and the checks see it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "ending_app.h"
#include "test_apps.h"

namespace {

// What a well-behaved endpoint does: writes everything, shuts down its writing, then reads
// and discards until the application closes, or for at most 200 ms of silence. False when a
// write failed or 20 s passed: the test fails instead of hanging.
bool lingering_close(int fd, const std::string &sent)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t off = 0;
    char sink[65536];
    bool ok = true;
    while (off < sent.size() && ok) {
        ssize_t n = send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            off += (size_t)n;
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            ok = false;
        while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0)
            ; // an answering application must never block on us
        pollfd p = {fd, POLLOUT | POLLIN, 0};
        poll(&p, 1, 50);
        ok = ok && std::chrono::steady_clock::now() < deadline;
    }
    shutdown(fd, SHUT_WR);
    while (ok && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) != 1)
            break;
        ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            break;
    }
    close(fd);
    return ok;
}

TEST(EndingApp, EveryRowEndsCleanlyAfterALingeringClose)
{
    const std::string sent = vqtest::pattern(0, 250000);
    for (const vqtest::EndingCase &row : vqtest::ending_cases()) {
        if (row.loses_bytes)
            continue; // needs an endpoint that gives up on it
        SCOPED_TRACE(row.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        vqtest::EndingApp app(sv[1], row.ending);
        EXPECT_TRUE(lingering_close(sv[0], sent));
        ASSERT_TRUE(app.wait(10000));
        vqtest::check_clean_end(app.result(), sent, row);
    }
}

TEST(EndingApp, APlainCloseOverAnUnreadAnswerIsSeenAsAReset)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    vqtest::EndingApp app(sv[1], vqtest::Ending::AnswersEachRead);
    ASSERT_EQ(send(sv[0], "x", 1, 0), 1);
    pollfd p = {sv[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1); // the answer waits unread
    close(sv[0]);
    ASSERT_TRUE(app.wait(10000));
    EXPECT_EQ(app.result().read_error, ECONNRESET);
}

TEST(EndingApp, LastWordsFillTheSocket)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    size_t n = vqtest::write_until_full(sv[1], 50);
    close(sv[1]);
    std::string got;
    char buf[65536];
    ssize_t r;
    while ((r = recv(sv[0], buf, sizeof buf, 0)) > 0)
        got.append(buf, (size_t)r);
    close(sv[0]);
    EXPECT_GT(n, 0u);
    EXPECT_TRUE(got == vqtest::pattern(0, n));
}

} // namespace
