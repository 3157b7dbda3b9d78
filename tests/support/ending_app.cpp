/*
 * Plays the application side of a channel's end on a thread of its own. The constructor makes the
 * socket non-blocking and starts run, which reads in a loop shaped by the Ending and records
 * bytes, errors and end of stream in result_. It then closes the socket and publishes done_. The
 * destructor writes to the stop pipe so any poll in run returns, then joins the thread.
 * check_clean_end judges a finished Result against the bytes sent, and write_until_full fills a
 * socket until it stops taking bytes.
 */
#include "ending_app.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "test_apps.h"

namespace vqtest {

const std::vector<EndingCase> &ending_cases()
{
    // This function-local static is built once, on the first call.
    static const std::vector<EndingCase> cases = {
        {"reads only", Ending::ReadsOnly, false},
        {"echoes through a 4 KiB send buffer", Ending::Echoes, false},
        {"answers one byte per read", Ending::AnswersEachRead, false},
        {"first read 300 ms late", Ending::LateFirstRead, false},
        {"never reads", Ending::NeverReads, true},
        {"never closes after its end of stream", Ending::NeverCloses, false},
    };
    return cases;
}

EndingApp::EndingApp(int fd, Ending ending) : fd_(fd), ending_(ending)
{
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    if (ending_ == Ending::Echoes) {
        int size = 4096;
        // With a small send buffer, writing back soon blocks whenever nobody reads the other side.
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    // On failure both ends are -1, which the destructor checks before writing or closing.
    if (pipe2(stop_, O_CLOEXEC) != 0)
        stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { run(); });
}

EndingApp::~EndingApp()
{
    if (stop_[1] >= 0) {
        char one = 1;
        // This byte wakes any poll in run on the stop pipe, so join does not wait for the peer.
        ssize_t n = write(stop_[1], &one, 1);
        (void)n;
    }
    thread_.join();
    if (fd_ >= 0)
        close(fd_);
    for (int fd : stop_)
        if (fd >= 0)
            close(fd);
}

bool EndingApp::wait(int max_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    // done_ is set, with a release, once the socket is closed and the result final.
    while (!__atomic_load_n(&done_, __ATOMIC_ACQUIRE)) {
        // Checks every 5 ms until the deadline; a false return leaves the thread running.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

EndingApp::Result EndingApp::result()
{
    // The acquire pairs with the release at the end of run, so every write to result_ is visible
    // here.
    if (!__atomic_load_n(&done_, __ATOMIC_ACQUIRE))
        ADD_FAILURE() << "result() before the application finished";
    return result_;
}

// Waits for fd to show events (or the stop pipe); false when stopped.
static bool wait_for(int fd, short events, int stop, short *revents, int timeout_ms = -1)
{
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
        int r = poll(p, 2, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        // The stop pipe is checked first, so a stop wins even when the socket is ready too.
        if (p[1].revents != 0)
            return false;
        *revents = p[0].revents;
        return true;
    }
}

// Waits, reading nothing, until the peer has closed its whole socket: POLLHUP, which a
// shutdown of its writing alone does not raise. False when stopped or the socket failed.
static bool wait_for_close(int fd, int stop)
{
    short rev = 0;
    // With no events asked for, poll reports only hang-ups and errors.
    if (!wait_for(fd, 0, stop, &rev))
        return false;
    return (rev & POLLHUP) != 0;
}

bool EndingApp::write_all(const char *data, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd_, data, n, MSG_NOSIGNAL);
        if (w > 0) {
            data += w;
            n -= (size_t)w;
            result_.answered += (uint64_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            short rev;
            if (!wait_for(fd_, POLLOUT, stop_[0], &rev))
                return false;
            continue;
        }
        result_.write_error = errno;
        return false;
    }
    return true;
}

void EndingApp::run()
{
    short rev = 0;
    if (ending_ == Ending::LateFirstRead)
        (void)wait_for(-1, 0, stop_[0], &rev, 300);
    if (ending_ == Ending::NeverReads)
        result_.peer_closed = wait_for_close(fd_, stop_[0]);
    char buf[65536];
    // Echoes reads 4096 bytes at a time, one send buffer's worth.
    const size_t chunk = ending_ == Ending::Echoes ? 4096 : sizeof buf;
    for (;;) {
        ssize_t n = recv(fd_, buf, chunk, 0);
        if (n > 0) {
            result_.received.append(buf, (size_t)n);
            if (ending_ == Ending::Echoes && !write_all(buf, (size_t)n))
                break;
            if (ending_ == Ending::AnswersEachRead && !write_all("a", 1))
                break;
            continue;
        }
        if (n == 0) {
            result_.end_seen = true;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            result_.read_error = errno;
            break;
        }
        // poll also reports POLLHUP and POLLERR, after which the next recv returns 0 or an error.
        if (!wait_for(fd_, POLLIN, stop_[0], &rev))
            break;
    }
    // Only after a clean end of stream does it hold the socket, until the peer closes its side
    // entirely.
    if (ending_ == Ending::NeverCloses && result_.end_seen)
        result_.peer_closed = wait_for_close(fd_, stop_[0]);
    close(fd_);
    fd_ = -1;
    // Published after the close, so a true wait() means the socket is already closed.
    __atomic_store_n(&done_, true, __ATOMIC_RELEASE);
}

void check_clean_end(const EndingApp::Result &result, const std::string &sent, const EndingCase &row)
{
    if (row.loses_bytes) {
        // Bytes may be lost here, but what arrived must still be a prefix of what was sent.
        EXPECT_LE(result.received.size(), sent.size());
        EXPECT_TRUE(result.received == sent.substr(0, result.received.size()))
            << "the bytes that arrived are not the first ones sent";
    } else {
        EXPECT_EQ(result.received.size(), sent.size());
        EXPECT_TRUE(result.received == sent) << "bytes lost or out of order";
    }
    EXPECT_TRUE(result.end_seen) << "no end of stream";
    EXPECT_EQ(result.read_error, 0) << "the stream ended in an error, not a clean end";
    EXPECT_EQ(result.write_error, 0) << "a write of the application was refused";
    if (row.ending == Ending::NeverCloses) {
        EXPECT_TRUE(result.peer_closed) << "the endpoint never closed a drained socket";
    }
}

size_t write_until_full(int fd, int settle_ms)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t total = 0;
    for (;;) {
        // Each chunk starts at the running total, so the pattern continues unbroken even after a
        // partial send.
        std::string chunk = pattern(total, 65536);
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            total += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p = {fd, POLLOUT, 0};
            // When full, it waits up to settle_ms for room; no room, a send of 0 or any other
            // error returns the total.
            if (poll(&p, 1, settle_ms) == 1 && (p.revents & POLLOUT))
                continue;
        }
        return total;
    }
}

} // namespace vqtest
