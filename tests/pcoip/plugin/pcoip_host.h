// A stand-in PCoIP host (client or server side) for the plug-in: it plays the loading
// process. It loads vqpcoipbr.so with dlopen (or takes entry points linked into the test),
// hands the plug-in its function table, records what the plug-in registers, opens and
// closes, and carries one in-process virtual channel per session:
//
//   - what the plug-in sends is recorded (and, when two hosts are linked back to back,
//     handed to the peer's channel, which answers -505 while 4 MiB wait unread there);
//     how much each send call takes is configurable;
//   - bytes for the plug-in wait in the channel; an event thread of the host's own calls the
//     plug-in's event callback with event 4 while bytes wait, and vchan_rx_size reports
//     them in chunks the test chooses.
//
// The host wakes only a thread that has something to do (its event thread when bytes wait
// for the plug-in, a test waiting on what was sent, a close waiting for a running event),
// and notifies after unlocking: its own thread switches stay out of what benchmarks count
// against the plug-in.
//
// Connect events run on the calling (test) thread, as on the host's own thread.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nl_codec.h"
#include "vqpcoipbr.h"

namespace pcoiptest {

// ---- vqnl packets as strings ----

// Built by the test codec.
using vqtest::ack_packet;
using vqtest::close_packet;
using vqtest::data_packet;
using vqtest::header;
using vqtest::init_packet;
using vqtest::le32;
using vqtest::open_packet;
using vqtest::transit_packet;
uint32_t get32(const std::string &s, size_t offset);

struct Packet {
    uint8_t type = 0xFF;
    uint32_t length = 0;
    uint32_t app = 0;  // INIT: version
    uint32_t conn = 0; // INIT: options (length 8)
    uint32_t status = 0;
    std::string payload; // DATA
    std::string raw;
};
// Cuts whole packets from a stream; a trailing partial packet is left out.
std::vector<Packet> cut_packets(const std::string &stream);
// "INIT v2 o0", "OPEN 12:1", "ACK 7:1 0", "DATA 7:1 [3]", "CLOSE 7:1", "type 9".
std::string describe(const Packet &p);
std::vector<std::string> described(const std::string &stream);

// ---- the plug-in's entry points ----

struct Entries {
    int32_t (*client_init)(vchan_api *, void *, void **) = nullptr;
    int32_t (*server_init)(vchan_api *, void *, void **) = nullptr;
    int32_t (*client_exit)(void *) = nullptr;
    int32_t (*server_exit)(void *) = nullptr;
};

// The plug-in library, loaded as its host loads it.
class Library {
  public:
    explicit Library(const std::string &path);
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    bool ok() const { return handle_ != nullptr && entries_.client_init && entries_.server_init &&
                             entries_.client_exit && entries_.server_exit; }
    const std::string &error() const { return error_; }
    const Entries &entries() const { return entries_; }

  private:
    void *handle_ = nullptr;
    Entries entries_;
    std::string error_;
};

enum class Role { Client, Server };

struct OpenCall {
    std::string name;
    uint32_t a = 0, b = 0, c = 0;
    uint32_t handle = 0; // stored for the plug-in (0 when the open failed without storing)
    int32_t result = 0;
};
struct CloseCall {
    uint32_t chan = 0, flag = 0, zero = 0;
};

// How pcoip_vchan_send answers. Counters run down first busy, then fail.
struct SendBehaviour {
    uint32_t max_per_call = 0; // 0: takes everything offered
    uint32_t busy = 0;         // answers -505 with nothing taken, this many times
    uint32_t fail = 0;         // then answers -1, this many times
};

class Host {
  public:
    Host(const Entries &entries, Role role);
    // Exits the plug-in if the test did not, unlinks, ends the event thread.
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // ---- entry points ----
    // Calls the init entry point of the role; null_table / null_out pass null pointers.
    int32_t init(bool null_table = false, bool null_out = false);
    int32_t exit();
    void *ctx() const { return ctx_; }

    // ---- connect events, on the calling thread ----
    void connect();    // client side: event 0, state 1; server side: event 1
    void disconnect(); // client side: event 0, state 0
    void connect_event(uint32_t event, const uint32_t *state);
    // A raw channel event to the open channel's callback, on the calling thread.
    void channel_event(uint32_t event);

    // ---- behaviour of the host ----
    void set_register_result(int32_t r);
    // The next opens answer r; store_handle: whether a handle is stored all the same.
    void set_open_result(int32_t r, bool store_handle = false);
    void set_send(SendBehaviour b);
    // vchan_rx_size reports at most chunks[i] for its i-th report (the last repeats; 0: all).
    void set_rx_chunks(std::vector<uint32_t> chunks);
    // vchan_receive / vchan_rx_size fail this many times.
    void fail_receive(uint32_t times);
    // Whether sent bytes are kept for sent() and send_takes() (benchmarks turn it off).
    void set_record(bool record);
    // From now on the channel takes at most `bytes` more in all, then answers -505 until the
    // budget is raised again; UINT64_MAX (the default) takes without a budget.
    void set_send_budget(uint64_t bytes);
    // What this channel holds unread before a linked peer's sends to it answer -505 (4 MiB
    // unless set).
    void set_peer_backlog(uint64_t bytes);
    // Called inside every vchan_receive, on the plug-in's receiving thread, before the bytes
    // are copied: a test reads the plug-in's receive state there without a race. Set before
    // the plug-in runs.
    void set_receive_hook(std::function<void()> hook) { receive_hook_ = std::move(hook); }

    // ---- the channel ----
    // Bytes from the peer: queued on the channel; event 4 follows on the event thread.
    void deliver(const std::string &bytes);
    std::string sent() const;
    std::vector<std::string> sent_described() const { return described(sent()); }
    bool wait_sent(const std::function<bool(const std::string &)> &pred, int max_ms = 10000) const;
    // Waits until the described packets sent include `what` (count times).
    bool wait_packet(const std::string &what, size_t count = 1, int max_ms = 10000) const;
    void clear_sent();
    std::vector<uint32_t> send_takes() const;  // bytes taken per successful call
    uint64_t busy_answers() const;             // -505 answers given (configured or backlog)
    uint64_t bytes_pending() const;            // bytes waiting for the plug-in
    uint64_t event_calls() const;              // event-4 callbacks made

    // ---- what the plug-in did ----
    std::vector<std::string> registered_names() const;
    std::vector<uint32_t> unregistered() const;
    std::vector<OpenCall> opens() const;
    std::vector<CloseCall> closes() const;
    bool channel_open() const;
    uint32_t open_channel() const; // handle of the open channel or 0

    // Links two hosts back to back: what one's plug-in sends reaches the other's channel.
    static void link(Host &a, Host &b);
    // Hands every byte the plug-in sends to sink (on the plug-in's transmit thread), for a
    // bridge to another endpoint. Set before init.
    void set_sink(std::function<void(const std::string &)> sink) { sink_ = std::move(sink); }

    // C-side of the table (public for the table's trampolines).
    struct Impl;

  private:
    void event_thread();
    // Marks event 4 due; true when the caller is to wake the event thread (notify_event())
    // once it has unlocked.
    [[nodiscard]] bool raise_event_locked();
    // Whether the event thread is parked and now has work; true at most once per parking.
    [[nodiscard]] bool take_event_wake_locked();
    bool event_ready_locked() const;
    void notify_event() { event_wake_.notify_one(); }
    uint64_t rx_waiting_locked() const;
    void rx_consume_locked(size_t n);
    void rx_clear_locked();
    void append_rx(const char *data, size_t size);

    Entries entries_;
    Role role_;
    vchan_api table_{};
    void *ctx_ = nullptr;
    bool exited_ = true;

    mutable std::mutex mutex_;
    // Each condition has its own waiters, so that a notification wakes no one else.
    std::condition_variable event_wake_;        // the event thread, parked
    std::condition_variable event_done_;        // closes waiting for a running event
    mutable std::condition_variable sent_cv_;   // tests waiting on what was sent
    mutable uint32_t sent_waiters_ = 0;
    uint32_t close_waiters_ = 0;
    // registration
    pcoip_connect_cback connect_cb_ = nullptr;
    void *connect_ctx_ = nullptr;
    uint32_t reg_handle_ = 0;
    int32_t register_result_ = 0;
    std::vector<std::string> registered_;
    std::vector<uint32_t> unregistered_;
    // channel
    int32_t open_result_ = 0;
    bool open_store_handle_ = false;
    std::vector<OpenCall> opens_;
    std::vector<CloseCall> closes_;
    uint32_t chan_ = 0; // open channel
    pcoip_event_cback event_cb_ = nullptr;
    void *event_ctx_ = nullptr;
    std::string rx_;
    size_t rx_off_ = 0; // bytes of rx_ already received by the plug-in
    std::vector<uint32_t> rx_chunks_;
    size_t rx_chunk_index_ = 0;
    uint32_t receive_failures_ = 0;
    SendBehaviour send_;
    bool record_ = true;
    std::string sent_;
    std::vector<uint32_t> takes_;
    uint64_t busy_answers_ = 0;
    uint64_t event_calls_ = 0;
    Host *peer_ = nullptr;
    std::function<void(const std::string &)> sink_;
    uint64_t send_budget_ = UINT64_MAX;
    uint64_t peer_backlog_ = 4u << 20;
    std::function<void()> receive_hook_;
    // event thread
    bool event_due_ = false;
    bool event_parked_ = false; // waiting on event_wake_ and not yet woken
    bool in_event_ = false;
    bool quit_ = false;
    std::thread thread_;
};

// The plug-in's log file, as it stands.
std::string read_log();

// Threads of this process (from /proc/self/task).
size_t thread_count();
// Whether the count becomes n within max_ms: qemu-user lists a joined thread a little while
// longer, so counts are awaited rather than read once.
bool thread_count_becomes(size_t n, int max_ms = 5000);
// The count once it holds still (threads joined just before have left the list).
size_t settled_thread_count();

} // namespace pcoiptest
