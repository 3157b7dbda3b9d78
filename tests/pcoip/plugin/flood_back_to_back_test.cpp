// Both roles of vqpcoipbr.so back to back through two linked stand-in hosts, application 12
// streaming both ways, then a flood into each channel at once whose answers take more than
// the other channel holds.
#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"
#include "pcoip-plugin.h"
#include "pcoip_host.h"
#include "test_apps.h"

using namespace pcoiptest;

namespace {

// An application on a UNIX name that writes to its one connection and reads from it, as
// fast as the connection goes, counting what it reads.
class Streamer {
  public:
    // name: a path, or an abstract name after '@'.
    explicit Streamer(const std::string &name)
    {
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        socklen_t len = sizeof a;
        if (name[0] == '@') {
            memcpy(a.sun_path + 1, name.data() + 1, name.size() - 1);
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        } else {
            unlink(name.c_str());
            memcpy(a.sun_path, name.data(), name.size());
        }
        lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (lfd_ >= 0 && (bind(lfd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(lfd_, 4) != 0)) {
            close(lfd_);
            lfd_ = -1;
        }
        if (lfd_ >= 0)
            thread_ = std::thread([this] { run(); });
    }
    ~Streamer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (lfd_ >= 0)
            close(lfd_);
    }
    bool ok() const { return lfd_ >= 0; }
    uint64_t received() const { return received_.load(); }

  private:
    void run()
    {
        int fd = -1;
        while (!stop_ && fd < 0) {
            struct pollfd p = {lfd_, POLLIN, 0};
            if (poll(&p, 1, 50) == 1)
                fd = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        }
        std::string out(16384, 's');
        std::vector<char> in(65536);
        while (!stop_ && fd >= 0) {
            struct pollfd p = {fd, POLLIN | POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            if (p.revents & (POLLIN | POLLHUP)) {
                ssize_t n = read(fd, in.data(), in.size());
                if (n == 0)
                    break;
                if (n > 0)
                    received_ += static_cast<uint64_t>(n);
            }
            if (p.revents & POLLOUT) {
                ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                (void)n;
            }
        }
        if (fd >= 0)
            close(fd);
    }

    int lfd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    std::thread thread_;
};

// Counts the packets of one type in what a plug-in sends (on its transmit thread).
struct Counter {
    explicit Counter(uint8_t t) : type(t) {}
    void take(const std::string &bytes)
    {
        rest += bytes;
        size_t at = 0;
        while (rest.size() - at >= 5 && rest.size() - at >= 5 + size_t{get32(rest, at + 1)}) {
            if (static_cast<uint8_t>(rest[at]) == type)
                count++;
            at += 5 + get32(rest, at + 1);
        }
        rest.erase(0, at);
    }
    uint8_t type;
    std::string rest;
    std::atomic<uint64_t> count{0};
};

// The client role gets OPENs of its open channel (each answered with ACK 2), the server role
// ACKs of channels it never offered (each answered with CLOSE), 40,000 of each at once, more
// than twice what a channel holds here. Each side takes in one go what its host holds and no
// more until it has acted on all of it, and holds its answers meanwhile: both floods are
// answered, the applications' data moves again afterwards, and a receive pool never holds
// more than the flood and what the channel held besides.
TEST(PcoipBackToBackFlood, FloodsBothWaysDrainAndThePoolsHoldOneTakeAtMost)
{
    Library lib{VQPCOIPBR_PATH};
    ASSERT_TRUE(lib.ok()) << lib.error();
    ASSERT_TRUE(vqtest::make_app_dirs());
    ASSERT_TRUE(mkdir("/tmp/vqnl/srv", 0700) == 0 || errno == EEXIST);
    const uint64_t kBacklog = 256 * 1024;
    const uint32_t kFlood = 40000;
    Streamer host_app("/tmp/vqnl/srv/12"), client_app("@vqnl12");
    ASSERT_TRUE(host_app.ok() && client_app.ok());
    // What the hosts' threads and the plug-ins' use outlives them.
    Counter acks(NL_PACKET_ACK), closes(NL_PACKET_CLOSE);
    std::atomic<uint64_t> peak[2] = {0, 0};
    Host server{lib.entries(), Role::Server};
    Host client{lib.entries(), Role::Client};
    Host *hosts[2] = {&client, &server};
    for (int i = 0; i < 2; i++) {
        Host &h = *hosts[i];
        h.set_record(false);
        h.set_peer_backlog(kBacklog);
        // On the plug-in's receive worker, the pool's only user.
        h.set_receive_hook([&h, &peak, i] {
            uint64_t size = static_cast<pcoip_ctx *>(h.ctx())->rx_pool.size;
            peak[i] = std::max(peak[i].load(), size);
        });
    }
    client.set_sink([&](const std::string &b) { acks.take(b); });
    server.set_sink([&](const std::string &b) { closes.take(b); });
    Host::link(server, client);
    ASSERT_EQ(server.init(), 1);
    ASSERT_EQ(client.init(), 1);
    client.connect();
    server.connect();
    ASSERT_TRUE(vqtest::eventually([&] { return host_app.received() > 0 && client_app.received() > 0; }, 20000));

    std::string opens, stale_acks;
    for (uint32_t i = 0; i < kFlood; i++) {
        opens += open_packet(12, 1);
        stale_acks += ack_packet(77, i + 1, 0);
    }
    uint64_t acks0 = acks.count, closes0 = closes.count;
    peak[0] = peak[1] = 0;
    client.deliver(opens);
    server.deliver(stale_acks);
    // Generous: a stall never ends, a drain takes a second or two.
    EXPECT_TRUE(vqtest::eventually([&] { return acks.count - acks0 >= kFlood && closes.count - closes0 >= kFlood; }, 60000))
        << acks.count - acks0 << " ACKs and " << closes.count - closes0 << " CLOSEs of " << kFlood;
    uint64_t host_got = host_app.received(), client_got = client_app.received();
    EXPECT_TRUE(vqtest::eventually([&] { return host_app.received() > host_got && client_app.received() > client_got; },
                           10000));
    // The flood plus what the channel held besides (the peer's last send may pass the mark
    // by a packet), plus a partial packet.
    uint64_t bound[2] = {opens.size() + kBacklog + 65536, stale_acks.size() + kBacklog + 65536};
    EXPECT_LE(peak[0].load(), bound[0]) << "client role";
    EXPECT_LE(peak[1].load(), bound[1]) << "server role";
    printf("receive pool peaks: client role %llu, server role %llu bytes\n", (unsigned long long)peak[0].load(),
           (unsigned long long)peak[1].load());
}

} // namespace
