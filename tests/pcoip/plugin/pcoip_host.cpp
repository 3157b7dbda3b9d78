/*
 * Implements the test host declared in pcoip_host.h: parsing vqnl byte streams into Packet
 * records, loading the plug-in with dlopen, and serving the plug-in's vchan function table from
 * the static Impl functions. The plug-in calls these without a host pointer, so they find their
 * Host either through the thread-local current, set while an entry point or connect callback runs,
 * or through the global handle maps. Bytes offered to a host land in rx_, and each host's event
 * thread calls the plug-in's event callback while bytes wait; the plug-in then reads them with
 * rx_size and receive. Linked hosts hand sends directly to each other's rx_ under link_mutex, so a
 * host being destroyed is unlinked only between sends.
 */
#include "pcoip_host.h"

#include <dirent.h>
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "nlwire.h"

namespace pcoiptest {

// ---- packets ----

uint32_t get32(const std::string &s, size_t offset) { return nl_get_le32(s.data() + offset); }

// Reads each packet's size from its header and stops when less than a header remains or the packet
// is incomplete. Fields come from fixed offsets (type 0, length 1, app 5, conn 9, ACK status 13),
// each read only when the packet is long enough: a 17-byte ACK fills app, conn and status.
std::vector<Packet> cut_packets(const std::string &stream)
{
    std::vector<Packet> out;
    size_t at = 0;
    while (stream.size() - at >= NL_HEADER_SIZE) {
        uint64_t size = nl_packet_size(reinterpret_cast<const uint8_t *>(stream.data() + at));
        if (stream.size() - at < size)
            break;
        Packet p;
        p.raw = stream.substr(at, size);
        p.type = static_cast<uint8_t>(p.raw[0]);
        p.length = get32(p.raw, 1);
        if (size >= 9)
            p.app = get32(p.raw, 5);
        if (size >= 13)
            p.conn = get32(p.raw, 9);
        if (p.type == NL_PACKET_ACK && size >= 17)
            p.status = get32(p.raw, 13);
        if (p.type == NL_PACKET_DATA && size >= 13)
            p.payload = p.raw.substr(13);
        out.push_back(std::move(p));
        at += size;
    }
    return out;
}

std::string describe(const Packet &p)
{
    std::string where = std::to_string(p.app) + ":" + std::to_string(p.conn);
    switch (p.type) {
    case NL_PACKET_INIT:
        // INIT reuses app and conn as version and options; options are shown only when the length
        // field is at least 8.
        return "INIT v" + std::to_string(p.app) + (p.length >= 8 ? " o" + std::to_string(p.conn) : "");
    case NL_PACKET_DATA:
        return "DATA " + where + " [" + std::to_string(p.payload.size()) + "]";
    case NL_PACKET_OPEN:
        return "OPEN " + where;
    case NL_PACKET_ACK:
        return "ACK " + where + " " + std::to_string(p.status);
    case NL_PACKET_CLOSE:
        return "CLOSE " + where;
    default:
        return "type " + std::to_string(p.type);
    }
}

std::vector<std::string> described(const std::string &stream)
{
    std::vector<std::string> out;
    for (const Packet &p : cut_packets(stream))
        out.push_back(describe(p));
    return out;
}

// ---- the library ----

Library::Library(const std::string &path)
{
    // RTLD_NOW resolves every symbol at load, so a library with unresolved references fails here;
    // RTLD_LOCAL keeps its symbols out of the global namespace.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        error_ = dlerror();
        return;
    }
    // Each missing symbol is appended to error_, so one failed load reports every missing name,
    // and ok() stays false.
    auto bind = [&](auto &slot, const char *name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle_, name));
        if (!slot)
            error_ += std::string("missing ") + name + "; ";
    };
    bind(entries_.client_init, "pcoip_vchan_plugin_client_init");
    bind(entries_.server_init, "pcoip_vchan_plugin_server_init");
    bind(entries_.client_exit, "pcoip_vchan_plugin_client_exit");
    bind(entries_.server_exit, "pcoip_vchan_plugin_server_exit");
}

Library::~Library()
{
    if (handle_)
        dlclose(handle_);
}

// ---- the host ----

namespace {

std::mutex registry_mutex;
std::map<uint32_t, Host *> channels;      // open channel handle -> host
std::map<uint32_t, Host *> registrations; // connect-callback handle -> host
// Handles start at 7 and only increase, so they are never 0, which chan_ uses to mean no open
// channel.
std::atomic<uint32_t> next_handle{7};
// The host whose entry point or connect event is running on this thread.
thread_local Host *current = nullptr;
// Guards the links between hosts, so that a send never reaches a host being destroyed.
std::mutex link_mutex;

Host *find(std::map<uint32_t, Host *> &map, uint32_t handle)
{
    std::lock_guard<std::mutex> g(registry_mutex);
    auto it = map.find(handle);
    return it == map.end() ? nullptr : it->second;
}

// Restores the previous current on scope exit, so nested scopes on one thread leave the outer host
// in place.
struct CurrentHost {
    explicit CurrentHost(Host *h) : saved(current) { current = h; }
    ~CurrentHost() { current = saved; }
    Host *saved;
};

} // namespace

struct Host::Impl {
    static int32_t register_cb(const char *name, pcoip_connect_cback cb, void *ctx, uint32_t *handle)
    {
        // Only calls made inside init, exit or a connect callback on a thread with current set can
        // register; any other call answers -1.
        Host *h = current;
        if (!h)
            return -1;
        std::lock_guard<std::mutex> g(h->mutex_);
        // The name is recorded even when a configured failure result is returned.
        h->registered_.push_back(name ? name : "(null)");
        if (h->register_result_ != 0)
            return h->register_result_;
        h->reg_handle_ = next_handle++;
        *handle = h->reg_handle_;
        h->connect_cb_ = cb;
        h->connect_ctx_ = ctx;
        // Lock order throughout is the host's mutex_ first, then registry_mutex; unregister_cb
        // releases registry_mutex before taking mutex_, so the two orders never conflict.
        std::lock_guard<std::mutex> r(registry_mutex);
        registrations[h->reg_handle_] = h;
        return 0;
    }

    static int32_t unregister_cb(uint32_t handle)
    {
        Host *h = find(registrations, handle);
        if (!h)
            return -1;
        {
            std::lock_guard<std::mutex> r(registry_mutex);
            registrations.erase(handle);
        }
        std::lock_guard<std::mutex> g(h->mutex_);
        h->unregistered_.push_back(handle);
        h->connect_cb_ = nullptr;
        h->connect_ctx_ = nullptr;
        return 0;
    }

    static int32_t open(const char *name, uint32_t a, uint32_t b, uint32_t c, pcoip_event_cback cb,
                        void *ctx, uint32_t *chan)
    {
        Host *h = current;
        if (!h)
            return -1;
        std::lock_guard<std::mutex> g(h->mutex_);
        OpenCall call{name ? name : "(null)", a, b, c, 0, h->open_result_};
        // A configured failure records the call and may store a handle for the plug-in, but that
        // handle enters no map, so later calls with it find no host.
        if (h->open_result_ != 0) {
            if (h->open_store_handle_) {
                call.handle = next_handle++;
                *chan = call.handle;
            }
            h->opens_.push_back(call);
            return call.result;
        }
        if (h->chan_ != 0) // one channel per session: the previous one is dropped
            h->rx_clear_locked();
        call.handle = next_handle++;
        *chan = call.handle;
        h->opens_.push_back(call);
        h->chan_ = call.handle;
        h->event_cb_ = cb;
        h->event_ctx_ = ctx;
        std::lock_guard<std::mutex> r(registry_mutex);
        channels[call.handle] = h;
        return 0;
    }

    static int32_t close(uint32_t chan, uint32_t flag, uint32_t zero)
    {
        // Falls back to current so that a close with an unknown handle during an entry point is
        // still recorded; every call is recorded, including those answered -1.
        Host *h = find(channels, chan);
        if (!h)
            h = current;
        if (!h)
            return -1;
        std::unique_lock<std::mutex> l(h->mutex_);
        h->closes_.push_back({chan, flag, zero});
        if (chan == 0 || chan != h->chan_)
            return -1;
        {
            std::lock_guard<std::mutex> r(registry_mutex);
            channels.erase(chan);
        }
        h->chan_ = 0;
        h->event_cb_ = nullptr;
        h->event_ctx_ = nullptr;
        h->rx_clear_locked();
        // As a real host: no event callback of the channel runs once its close returned.
        if (h->in_event_ && std::this_thread::get_id() != h->thread_.get_id()) {
            h->close_waiters_++;
            h->event_done_.wait(l, [h] { return !h->in_event_; });
            h->close_waiters_--;
        }
        return 0;
    }

    static int32_t send(uint32_t chan, const void *data, uint32_t count, uint32_t *sent, uint32_t)
    {
        Host *h = find(channels, chan);
        if (!h)
            return -1;
        const char *bytes = static_cast<const char *>(data);
        uint32_t n;
        {
            // link_mutex keeps the peer alive; the two hosts' mutexes are never held together.
            std::lock_guard<std::mutex> lk(link_mutex);
            Host *peer = h->peer_;
            bool backlog = false;
            if (peer) {
                std::lock_guard<std::mutex> g(peer->mutex_);
                // The peer's mutex is released before this host's is taken, and link_mutex stays
                // held until append_rx finishes, so the peer cannot be unlinked in between.
                backlog = peer->rx_waiting_locked() >= peer->peer_backlog_;
            }
            bool wake_waiters;
            {
                std::lock_guard<std::mutex> g(h->mutex_);
                // A linked peer whose channel holds much unread is busy, as a real channel
                // would be.
                if (backlog) {
                    *sent = 0;
                    h->busy_answers_++;
                    return PCOIP_SEND_BUSY;
                }
                if (chan != h->chan_)
                    return -1;
                if (h->send_.busy > 0) {
                    h->send_.busy--;
                    h->busy_answers_++;
                    *sent = 0;
                    return PCOIP_SEND_BUSY;
                }
                if (h->send_.fail > 0) {
                    h->send_.fail--;
                    return -1;
                }
                if (h->send_budget_ == 0) {
                    h->busy_answers_++;
                    *sent = 0;
                    return PCOIP_SEND_BUSY;
                }
                // Example with max_per_call 1000 and a budget of 2500, offering 4096 each time:
                // 1000 is taken twice, then 500, then -505 until the budget is raised.
                n = count;
                if (h->send_.max_per_call != 0 && n > h->send_.max_per_call)
                    n = h->send_.max_per_call;
                if (n > h->send_budget_)
                    n = static_cast<uint32_t>(h->send_budget_);
                // UINT64_MAX means no budget and is never counted down.
                if (h->send_budget_ != UINT64_MAX)
                    h->send_budget_ -= n;
                *sent = n;
                if (h->record_) {
                    h->sent_.append(bytes, n);
                    h->takes_.push_back(n);
                }
                wake_waiters = h->sent_waiters_ > 0;
            }
            if (wake_waiters)
                h->sent_cv_.notify_all();
            if (peer)
                peer->append_rx(bytes, n);
        }
        // The sink runs outside every lock, on the plug-in's calling thread.
        if (h->sink_)
            h->sink_(std::string(bytes, n));
        return 0;
    }

    static uint32_t pending_locked(Host *h)
    {
        uint64_t n = h->rx_waiting_locked();
        if (!h->rx_chunks_.empty()) {
            // The index clamps to the last entry, so the last chunk repeats; it advances once per
            // receive, not per rx_size. With chunks {10} and 25 waiting, reports go 10, 10, 5.
            uint32_t chunk = h->rx_chunks_[std::min(h->rx_chunk_index_, h->rx_chunks_.size() - 1)];
            if (chunk != 0 && n > chunk)
                n = chunk;
        }
        return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
    }

    static int32_t rx_size(uint32_t chan, uint32_t *pending)
    {
        Host *h = find(channels, chan);
        if (!h)
            return -1;
        std::lock_guard<std::mutex> g(h->mutex_);
        if (chan != h->chan_)
            return -1;
        if (h->receive_failures_ > 0) {
            h->receive_failures_--;
            return -1;
        }
        *pending = pending_locked(h);
        return 0;
    }

    static int32_t receive(uint32_t chan, void *buf, uint32_t count, uint32_t *received, uint32_t)
    {
        Host *h = find(channels, chan);
        if (!h)
            return -1;
        // The hook runs before mutex_ is taken, so it can call the host's locking getters without
        // deadlocking on the non-recursive mutex.
        if (h->receive_hook_)
            h->receive_hook_();
        bool wake;
        {
            std::lock_guard<std::mutex> g(h->mutex_);
            if (chan != h->chan_)
                return -1;
            if (h->receive_failures_ > 0) {
                h->receive_failures_--;
                return -1;
            }
            // A receive may take more than the reported chunk: only count and the waiting bytes
            // limit it.
            size_t n = std::min<size_t>(count, h->rx_waiting_locked());
            memcpy(buf, h->rx_.data() + h->rx_off_, n);
            h->rx_consume_locked(n);
            h->rx_chunk_index_++;
            *received = static_cast<uint32_t>(n);
            // Bytes left behind are announced again.
            wake = h->rx_waiting_locked() > 0 && h->raise_event_locked();
        }
        if (wake)
            h->notify_event();
        return 0;
    }
};

Host::Host(const Entries &entries, Role role) : entries_(entries), role_(role)
{
    // The table points at the static Impl functions; the plug-in receives its address in init, so
    // the Host must not move, which its deleted copy operations help ensure.
    table_.pcoip_vchan_register_connect_cback = Impl::register_cb;
    table_.vchan_unregister_connect_cback = Impl::unregister_cb;
    table_.vchan_open = Impl::open;
    table_.vchan_close = Impl::close;
    table_.pcoip_vchan_send = Impl::send;
    table_.vchan_receive = Impl::receive;
    table_.vchan_rx_size = Impl::rx_size;
    // Started in the body, after every member the thread reads has been constructed; it parks
    // until a channel with a callback has data due.
    thread_ = std::thread([this] { event_thread(); });
}

Host::~Host()
{
    // Exit runs first, while the table and maps are still valid for any calls the plug-in makes
    // while shutting down.
    if (!exited_)
        exit();
    {
        std::lock_guard<std::mutex> lk(link_mutex);
        if (peer_) {
            peer_->peer_ = nullptr;
            peer_ = nullptr;
        }
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        // quit_ makes event_ready_locked true, so the loop leaves without calling the plug-in
        // again.
        quit_ = true;
        event_parked_ = false;
    }
    notify_event();
    thread_.join();
    std::lock_guard<std::mutex> r(registry_mutex);
    // Entries still pointing at this host are removed, so a stale handle later finds no host
    // instead of a destroyed one.
    for (auto *map : {&channels, &registrations})
        for (auto it = map->begin(); it != map->end();)
            it = it->second == this ? map->erase(it) : std::next(it);
}

int32_t Host::init(bool null_table, bool null_out)
{
    // With current set, register and open calls the plug-in makes during init reach this host. The
    // second argument is always null.
    CurrentHost cur(this);
    auto fn = role_ == Role::Client ? entries_.client_init : entries_.server_init;
    void *ctx = nullptr;
    int32_t r = fn(null_table ? nullptr : &table_, nullptr, null_out ? nullptr : &ctx);
    // Only a result of 1 keeps the context and marks the plug-in for exit by the destructor.
    if (r == 1) {
        ctx_ = ctx;
        exited_ = false;
    }
    return r;
}

int32_t Host::exit()
{
    CurrentHost cur(this);
    auto fn = role_ == Role::Client ? entries_.client_exit : entries_.server_exit;
    int32_t r = fn(ctx_);
    ctx_ = nullptr;
    exited_ = true;
    return r;
}

void Host::connect_event(uint32_t event, const uint32_t *state)
{
    pcoip_connect_cback cb;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The callback is copied under the lock and called unlocked, because the plug-in calls
        // table functions that take mutex_.
        cb = connect_cb_;
        ctx = connect_ctx_;
    }
    if (!cb)
        return;
    // The plug-in receives a pointer to a local copy, never the caller's state.
    uint32_t copy = state ? *state : 0;
    {
        CurrentHost cur(this);
        cb(ctx, 0, event, state ? &copy : nullptr);
    }
    // Bytes that waited for the channel are announced once it stands.
    bool wake;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // append_rx raises the event only while a channel is open, so bytes delivered before the
        // callback opened it are announced here.
        wake = chan_ != 0 && rx_waiting_locked() > 0 && raise_event_locked();
    }
    if (wake)
        notify_event();
}

void Host::connect()
{
    uint32_t state = PCOIP_CONNECT_STATE_CONNECTED;
    connect_event(role_ == Role::Client ? PCOIP_CONNECT_EVENT_CLIENT : PCOIP_CONNECT_EVENT_SERVER, &state);
}

void Host::disconnect()
{
    uint32_t state = PCOIP_CONNECT_STATE_GONE;
    connect_event(PCOIP_CONNECT_EVENT_CLIENT, &state);
}

void Host::channel_event(uint32_t event)
{
    pcoip_event_cback cb;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(mutex_);
        cb = event_cb_;
        ctx = event_ctx_;
    }
    if (cb)
        cb(ctx, 0, event, nullptr);
}

void Host::set_register_result(int32_t r)
{
    std::lock_guard<std::mutex> g(mutex_);
    register_result_ = r;
}

void Host::set_open_result(int32_t r, bool store_handle)
{
    std::lock_guard<std::mutex> g(mutex_);
    open_result_ = r;
    open_store_handle_ = store_handle;
}

void Host::set_send(SendBehaviour b)
{
    std::lock_guard<std::mutex> g(mutex_);
    send_ = b;
}

void Host::set_rx_chunks(std::vector<uint32_t> chunks)
{
    std::lock_guard<std::mutex> g(mutex_);
    rx_chunks_ = std::move(chunks);
    rx_chunk_index_ = 0;
}

void Host::fail_receive(uint32_t times)
{
    std::lock_guard<std::mutex> g(mutex_);
    receive_failures_ = times;
}

void Host::set_record(bool record)
{
    std::lock_guard<std::mutex> g(mutex_);
    record_ = record;
}

void Host::set_send_budget(uint64_t bytes)
{
    std::lock_guard<std::mutex> g(mutex_);
    send_budget_ = bytes;
}

void Host::set_peer_backlog(uint64_t bytes)
{
    std::lock_guard<std::mutex> g(mutex_);
    peer_backlog_ = bytes;
}

uint64_t Host::rx_waiting_locked() const { return rx_.size() - rx_off_; }

void Host::rx_consume_locked(size_t n)
{
    rx_off_ += n;
    // Consumed bytes are dropped in bulk, so a long backlog is not moved per receive.
    if (rx_off_ == rx_.size() || (rx_off_ > (1u << 20) && rx_off_ * 2 > rx_.size())) {
        rx_.erase(0, rx_off_);
        rx_off_ = 0;
    }
}

void Host::rx_clear_locked()
{
    rx_.clear();
    rx_off_ = 0;
    event_due_ = false; // nothing waits: no event 4 is owed
}

bool Host::event_ready_locked() const { return quit_ || (event_due_ && chan_ != 0 && event_cb_); }

bool Host::take_event_wake_locked()
{
    if (!event_parked_ || !event_ready_locked())
        return false;
    event_parked_ = false; // later raisers see the thread woken: one notification per parking
    return true;
}

bool Host::raise_event_locked()
{
    event_due_ = true;
    return take_event_wake_locked();
}

void Host::append_rx(const char *data, size_t size)
{
    bool wake;
    {
        std::lock_guard<std::mutex> g(mutex_);
        rx_.append(data, size);
        // Bytes queue even with no channel open; only the wake is held back.
        wake = chan_ != 0 && raise_event_locked();
    }
    if (wake)
        notify_event();
}

void Host::deliver(const std::string &bytes) { append_rx(bytes.data(), bytes.size()); }

void Host::event_thread()
{
    std::unique_lock<std::mutex> l(mutex_);
    for (;;) {
        while (!event_ready_locked()) {
            event_parked_ = true;
            event_wake_.wait(l);
        }
        event_parked_ = false;
        if (quit_)
            return;
        // Cleared before the callback, so bytes arriving during it set event_due_ again; the loop
        // rechecks readiness before parking and runs the callback once more.
        event_due_ = false;
        // event_ready_locked guarantees a non-null callback here.
        pcoip_event_cback cb = event_cb_;
        void *ctx = event_ctx_;
        in_event_ = true;
        event_calls_++;
        l.unlock();
        cb(ctx, 0, PCOIP_EVENT_RX_DATA, nullptr);
        l.lock();
        in_event_ = false;
        // Waiting closes are notified only when there are any, and after unlocking, so they do not
        // wake straight into a held mutex.
        if (close_waiters_ > 0) {
            l.unlock();
            event_done_.notify_all();
            l.lock();
        }
    }
}

std::string Host::sent() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return sent_;
}

bool Host::wait_sent(const std::function<bool(const std::string &)> &pred, int max_ms) const
{
    std::unique_lock<std::mutex> l(mutex_);
    // sent_waiters_ lets send skip notifying when no test waits; the predicate is evaluated under
    // mutex_.
    sent_waiters_++;
    bool held = sent_cv_.wait_for(l, std::chrono::milliseconds(max_ms), [&] { return pred(sent_); });
    sent_waiters_--;
    return held;
}

bool Host::wait_packet(const std::string &what, size_t count, int max_ms) const
{
    return wait_sent(
        [&](const std::string &s) {
            // The whole sent stream is parsed again on each wake-up.
            auto d = described(s);
            return static_cast<size_t>(std::count(d.begin(), d.end(), what)) >= count;
        },
        max_ms);
}

void Host::clear_sent()
{
    std::lock_guard<std::mutex> g(mutex_);
    sent_.clear();
    takes_.clear();
}

std::vector<uint32_t> Host::send_takes() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return takes_;
}

uint64_t Host::busy_answers() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return busy_answers_;
}

uint64_t Host::bytes_pending() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return rx_waiting_locked();
}

uint64_t Host::event_calls() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return event_calls_;
}

std::vector<std::string> Host::registered_names() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return registered_;
}

std::vector<uint32_t> Host::unregistered() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return unregistered_;
}

std::vector<OpenCall> Host::opens() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return opens_;
}

std::vector<CloseCall> Host::closes() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return closes_;
}

bool Host::channel_open() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return chan_ != 0;
}

uint32_t Host::open_channel() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return chan_;
}

void Host::link(Host &a, Host &b)
{
    // Overwrites both pointers; a previous peer of either host keeps its own link to it.
    std::lock_guard<std::mutex> lk(link_mutex);
    a.peer_ = &b;
    b.peer_ = &a;
}

std::string read_log()
{
    // When the file cannot be opened, the result is an empty string.
    std::ifstream in("/tmp/vqpcoipbr.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t thread_count()
{
    size_t n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return 0;
    // Skips the . and .. entries; a result of 0 means /proc could not be read.
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

bool thread_count_becomes(size_t n, int max_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (thread_count() != n) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // Polls every 2 ms until the count matches or max_ms has passed.
        usleep(2000);
    }
    return true;
}

size_t settled_thread_count()
{
    size_t n = thread_count();
    // The count is taken as settled when two reads 20 ms apart agree; after 50 retries, about a
    // second, the last read is returned anyway.
    for (int i = 0; i < 50; i++) {
        usleep(20000);
        size_t again = thread_count();
        if (again == n)
            break;
        n = again;
    }
    return n;
}

} // namespace pcoiptest
