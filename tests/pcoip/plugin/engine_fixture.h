// The plug-in's objects linked into the test, driven through the stand-in host: the test
// reads every log line (the plug-in's own logger, switched to DEBUG and a capturing writer)
// and can make the host thread's allocations fail.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_logger.h"
#include "nlwire.h"
#include "pcoip-log.h"
#include "pcoip-plugin.h"
#include "pcoip_host.h"
#include "test_apps.h"
#include "vqpcoipbr.h"

namespace pcoiptest {

using vqtest::CapturedLines;

inline Entries linked_entries()
{
    Entries e;
    e.client_init = pcoip_vchan_plugin_client_init;
    e.server_init = pcoip_vchan_plugin_server_init;
    e.client_exit = pcoip_vchan_plugin_client_exit;
    e.server_exit = pcoip_vchan_plugin_server_exit;
    return e;
}

// Lines as "<level letter>: <function>: <message>".
inline void capture_plugin_log(CapturedLines *lines)
{
    log_set_format(&pcoip_logger, "%v: %F: %m%n");
    log_set_level(&pcoip_logger, LOG_LEVEL_DEBUG);
    log_set_writer(&pcoip_logger, CapturedLines::write, lines);
}

// Whether `count` submissions come to wait for the session's transmit worker within max_ms
// (a channel that stays busy holds them there).
inline bool transmit_submitters_wait(void *plugin_ctx, uint32_t count, int max_ms = 10000)
{
    worker *tx = &static_cast<pcoip_ctx *>(plugin_ctx)->tx_worker;
    for (int waited = 0; waited < max_ms; waited += 5) {
        pthread_mutex_lock(&tx->wake_mutex);
        uint32_t waiting = tx->drain_waiters;
        pthread_mutex_unlock(&tx->wake_mutex);
        if (waiting >= count)
            return true;
        usleep(5000);
    }
    return false;
}

// Job items a worker holds (free, allocated, queued), besides the one its running job holds:
// items are never given back to the heap before the session ends.
inline size_t job_items(worker *w)
{
    size_t n = 0;
    pthread_mutex_lock(&w->queue_mutex);
    for (const dynqueue_list *l : {&w->queue.free_list, &w->queue.allocated_list, &w->queue.queued_list})
        for (const dynqueue_item *i = l->head; i; i = i->next)
            n++;
    pthread_mutex_unlock(&w->queue_mutex);
    return n;
}

// An application of the test's own on a UNIX stream name that accepts and reads only when
// the test says: for applications that read late, never read, or never accept.
class RawApp {
  public:
    // name: the abstract name without its NUL ("vqnl7"), or a path ("/tmp/vqnl/srv/12").
    explicit RawApp(const std::string &name, int backlog = 4)
    {
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        socklen_t len = sizeof a;
        if (name[0] == '/') {
            unlink(name.c_str());
            path_ = name;
            memcpy(a.sun_path, name.data(), name.size());
        } else {
            memcpy(a.sun_path + 1, name.data(), name.size());
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        }
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && (bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd_, backlog) != 0)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawApp()
    {
        for (int fd : accepted_)
            close(fd);
        if (fd_ >= 0)
            close(fd_);
        if (!path_.empty())
            unlink(path_.c_str());
    }
    RawApp(const RawApp &) = delete;
    RawApp &operator=(const RawApp &) = delete;
    bool ok() const { return fd_ >= 0; }
    int listener() const { return fd_; }
    // The next connection, or -1 when none comes within max_ms; closed with the RawApp.
    int accept_one(int max_ms = 5000)
    {
        int fd = take_one(max_ms);
        if (fd >= 0)
            accepted_.push_back(fd);
        return fd;
    }
    // The same, but the caller's to close.
    int take_one(int max_ms = 5000)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, max_ms) != 1)
            return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

  private:
    int fd_ = -1;
    std::string path_;
    std::vector<int> accepted_;
};

// Reads fd until its end or until max_ms pass: what came, and whether the end came. A slow
// reader takes `piece` bytes at a time with a pause after each, so its socket stays nearly
// full while the plug-in still holds bytes for it.
inline std::string read_to_end(int fd, bool *ended, int max_ms = 20000, size_t piece = 65536, int pause_us = 0)
{
    std::string got;
    *ended = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    std::vector<char> buf(piece);
    while (std::chrono::steady_clock::now() < until) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) {
            *ended = true;
            break;
        }
        got.append(buf.data(), static_cast<size_t>(n));
        if (pause_us > 0)
            usleep(static_cast<useconds_t>(pause_us));
    }
    return got;
}

// DATA packets for app:conn carrying `total` bytes of vqtest::pattern in 4096-byte pieces.
inline std::string pattern_data(uint32_t app, uint32_t conn, size_t total)
{
    std::string stream;
    for (size_t off = 0; off < total; off += 4096)
        stream += data_packet(app, conn, vqtest::pattern(off, std::min<size_t>(4096, total - off)));
    return stream;
}

// One host in the given role with its session connected.
class EngineTest : public ::testing::Test {
  protected:
    explicit EngineTest(Role role) : host(linked_entries(), role) {}
    void SetUp() override
    {
        ASSERT_TRUE(vqtest::make_app_dirs());
        ASSERT_EQ(host.init(), 1);
        capture_plugin_log(&log);
        host.connect();
        ASSERT_TRUE(host.channel_open());
    }
    std::vector<std::string> sent() const { return host.sent_described(); }

    CapturedLines log; // outlives the host, whose exit closes the logger
    Host host;
};

} // namespace pcoiptest
