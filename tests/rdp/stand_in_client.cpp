/*
 * Supplies the client side the plug-in library is loaded against. The C functions the library
 * imports (notify_thread, Stream_New, Stream_Free) are defined here so tests can record control
 * commands and count streams. Library reads the loaded object's functions and globals by symbol.
 * StaticClient and DynamicClient hand the library entry-point records whose hooks record
 * registrations, opens, closes and writes, and the clients then drive the plug-in's callbacks.
 * Hooks find their client through file-scope pointers set by the constructors, so one client of
 * each kind is live at a time; writes from the plug-in's I/O thread are queued under a mutex and
 * signalled on a condition variable that the waiting helpers block on.
 */
#include "stand_in_client.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

using vqtest::Packet;

namespace {

// Every command notify_thread sees, from any thread, guarded by g_commands_mutex;
// g_commands_changed wakes wait_count after each addition.
std::mutex g_commands_mutex;
std::condition_variable g_commands_changed;
std::vector<standin::Command> g_commands;

// live rises with each Stream_New and falls with each Stream_Free, made only rises; fail_next is
// one-shot and is consumed by the next Stream_New.
std::mutex g_streams_mutex;
long g_streams_live = 0;
long g_streams_made = 0;
bool g_streams_fail_next = false;

} // namespace

// ---- what the loading client supplies to the library ----

// Every control command, recorded before it goes down the pipe; otherwise the library's
// own behaviour: the whole command is written, EINTR repeats, other failures return errno.
extern "C" int notify_thread(int fd, const void *buf, uint64_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    // A zero-length command records nothing and writes nothing.
    if (len > 0) {
        standin::Command c;
        c.type = p[0];
        // Bytes 1-4, 5-8 and 9-12 are copied as app, conn and size in host byte order; a
        // WRITE_COMPLETE shorter than its full size, or any other type, records only the type.
        if (c.type == IO_CONTROL_WRITE_COMPLETE && len >= IO_CONTROL_WRITE_COMPLETE_SIZE) {
            memcpy(&c.app, p + 1, 4);
            memcpy(&c.conn, p + 5, 4);
            memcpy(&c.size, p + 9, 4);
        }
        {
            std::lock_guard<std::mutex> lock(g_commands_mutex);
            g_commands.push_back(c);
        }
        // Notified after the lock is released, so woken waiters can take the mutex at once.
        g_commands_changed.notify_all();
    }
    // Partial writes are resumed: for 13 bytes with a first write of 5, p moves 5 and the loop
    // writes the remaining 8.
    while (len > 0) {
        ssize_t n = write(fd, p, static_cast<size_t>(len));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The bytes already written stay in the pipe; the caller gets the errno value as a
            // positive code.
            return errno;
        }
        p += n;
        len -= static_cast<uint64_t>(n);
    }
    return 0;
}

extern "C" wStream *Stream_New(BYTE *buffer, size_t size)
{
    {
        std::lock_guard<std::mutex> lock(g_streams_mutex);
        // Checked before any allocation, so a forced failure leaves both counters unchanged.
        if (g_streams_fail_next) {
            g_streams_fail_next = false;
            return nullptr;
        }
    }
    wStream *s = static_cast<wStream *>(calloc(1, sizeof(wStream)));
    if (s == nullptr)
        return nullptr;
    if (buffer == nullptr) {
        // With no buffer given, one is allocated and owned by the stream; a zero size still
        // allocates one byte so the result can be told apart from failure.
        buffer = static_cast<BYTE *>(malloc(size == 0 ? 1 : size));
        if (buffer == nullptr) {
            free(s);
            return nullptr;
        }
        s->isOwner = TRUE;
    }
    s->buffer = buffer;
    s->pointer = buffer;
    s->length = size;
    s->capacity = size;
    s->count = 1;
    s->isAllocatedStream = TRUE;
    // Counters change only once the stream is fully built, so every failure path leaves live and
    // made as they were.
    std::lock_guard<std::mutex> lock(g_streams_mutex);
    ++g_streams_live;
    ++g_streams_made;
    return s;
}

extern "C" void Stream_Free(wStream *s, BOOL free_buffer)
{
    if (s == nullptr)
        return;
    // Whether the buffer is freed follows free_buffer alone, not isOwner.
    if (free_buffer)
        free(s->buffer);
    free(s);
    std::lock_guard<std::mutex> lock(g_streams_mutex);
    // Decremented for every non-null stream passed in, so live returns to 0 only when each stream
    // made has been freed.
    --g_streams_live;
}

namespace standin {

// ---- builds ----

const BuildInfo &info(Build build)
{
    // Indexed by the enumerator's value, so the rows must stay in the order of Build's
    // enumerators.
    static const BuildInfo builds[] = {
        {Build::Full, "libvqrdpbr_client", VQ_PLUGIN_FULL, true, true, false, false},
        {Build::Client, "vqrdpbr_client", VQ_PLUGIN_CLIENT, false, false, false, false},
        {Build::Plain, "vqrdpbr", VQ_PLUGIN_PLAIN, false, false, true, false},
        {Build::Blast, "vqblastbr", VQ_PLUGIN_BLAST, false, false, true, true},
    };
    return builds[static_cast<int>(build)];
}

// The order here is the order of the parameterised test instances.
std::vector<Build> all_builds() { return {Build::Full, Build::Client, Build::Plain, Build::Blast}; }

std::string build_name(Build build) { return info(build).name; }

// ---- commands ----

std::string Command::describe() const
{
    // Types without a case, such as a command from a future type, read as "type N" so comparisons
    // still show them.
    switch (type) {
    case IO_CONTROL_NOTIFY:
        return "NOTIFY";
    case IO_CONTROL_WRITE_COMPLETE:
        return "WRITE_COMPLETE " + std::to_string(app) + ":" + std::to_string(conn) + " " +
               std::to_string(size);
    case IO_CONTROL_STOP:
        return "STOP";
    case IO_CONTROL_DISCONNECT:
        return "DISCONNECT";
    default:
        return "type " + std::to_string(type);
    }
}

std::vector<Command> Commands::all()
{
    std::lock_guard<std::mutex> lock(g_commands_mutex);
    return g_commands;
}

size_t Commands::count(uint8_t type)
{
    std::lock_guard<std::mutex> lock(g_commands_mutex);
    return static_cast<size_t>(std::count_if(g_commands.begin(), g_commands.end(),
                                             [&](const Command &c) { return c.type == type; }));
}

// NOTIFY commands are left out so tests compare only the commands that change the I/O thread's
// state; all() copies under the lock.
std::vector<std::string> Commands::described()
{
    std::vector<std::string> out;
    for (const auto &c : all())
        if (c.type != IO_CONTROL_NOTIFY)
            out.push_back(c.describe());
    return out;
}

void Commands::clear()
{
    std::lock_guard<std::mutex> lock(g_commands_mutex);
    g_commands.clear();
}

// Commands recorded before the call count too; returns false if fewer than n of the type arrive
// within max_ms.
bool Commands::wait_count(uint8_t type, size_t n, int max_ms)
{
    std::unique_lock<std::mutex> lock(g_commands_mutex);
    return g_commands_changed.wait_for(lock, std::chrono::milliseconds(max_ms), [&] {
        return static_cast<size_t>(std::count_if(g_commands.begin(), g_commands.end(),
                                                 [&](const Command &c) {
                                                     return c.type == type;
                                                 })) >= n;
    });
}

long Streams::live()
{
    std::lock_guard<std::mutex> lock(g_streams_mutex);
    return g_streams_live;
}

long Streams::made()
{
    std::lock_guard<std::mutex> lock(g_streams_mutex);
    return g_streams_made;
}

void Streams::fail_next()
{
    std::lock_guard<std::mutex> lock(g_streams_mutex);
    g_streams_fail_next = true;
}

// ---- library ----

Library::Library(Build build) : info_(info(build)), so_(info_.path) {}

Library::~Library()
{
    // The library stays loaded (a test may end with the I/O thread still running in it),
    // but its log no longer reaches this object.
    auto set_writer = function<void (*)(logger *, log_writer, void *)>("log_set_writer");
    if (set_writer != nullptr)
        set_writer(data<logger>("rdp_logger"), nullptr, nullptr);
}

uint32_t Library::operate() const
{
    // Read under the library's own lock, as its threads do.
    auto check = function<int (*)(logger *)>("operate_check");
    return static_cast<uint32_t>(check(nullptr));
}

// Loaded from the library's own global on each call, so the value set by the latest entry is seen.
void *Library::plugin_options() const
{
    return __atomic_load_n(data<void *>("plugin_options"), __ATOMIC_ACQUIRE);
}

io_nl_write_cb Library::writer() const
{
    return __atomic_load_n(data<io_nl_write_cb>("io_nl_write"), __ATOMIC_ACQUIRE);
}

dyn_plugin *Library::dyn_ctx() const { return *data<dyn_plugin *>("dyn_ctx"); }

// Start-up lines come before any writer is set, so fd 2 is pointed at a temporary file around
// rdp_init; stderr is flushed before and after so buffered output lands on the right side of the
// swap, and fd 2 is restored before reading. If tmpfile fails, rdp_init is not run and the message
// is returned as the text.
std::string Library::start_and_capture(int level)
{
    // Standard error into a file for the start-up's own lines.
    fflush(stderr);
    FILE *tmp = tmpfile();
    if (tmp == nullptr)
        return "tmpfile failed";
    int saved = dup(2);
    dup2(fileno(tmp), 2);
    int r = function<int (*)()>("rdp_init")();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    rewind(tmp);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0)
        text.append(buf, n);
    fclose(tmp);
    EXPECT_EQ(r, 0) << text;
    // Later lines go to log_ instead of standard error.
    capture(level);
    return text;
}

// Can be called again to change the level; the writer is simply reinstalled.
void Library::capture(int level)
{
    logger *lg = data<logger>("rdp_logger");
    function<void (*)(logger *, log_writer, void *)>("log_set_writer")(
        lg, &vqtest::CapturedLines::write, &log_);
    function<void (*)(logger *, int)>("log_set_level")(lg, level);
}

// ---- static channels ----

namespace {
StaticClient *g_static = nullptr;
int g_init_token = 0; // the plain form's init handle points here
// Results queued by call index, 0 once the list runs out: with open_results {0, 4}, the first open
// gets 0, the second 4, the third 0.
UINT result_at(const std::vector<UINT> &results, int call)
{
    return call < static_cast<int>(results.size()) ? results[call] : 0;
}
} // namespace

// The functions the library receives in the entry-point records; each reaches the live
// StaticClient through g_static.
struct StaticHooks {
    // One registration per channel of an init call (the caller holds the mutex); the form's
    // own fields are set by complete. Returns the call's index.
    template <typename Complete>
    static int register_channels(StaticClient *c, PCHANNEL_DEF channels, INT count,
                                 ULONG version, bool blast, Complete complete)
    {
        // The call index is taken before the channels are read, so all channels of one call share
        // it, and a call with a failing result still counts.
        int call = c->init_calls_++;
        for (INT i = 0; i < count; ++i) {
            StaticClient::Registration r;
            if (blast) {
                // The Blast host's definitions are a different, larger struct, so the array is
                // walked with that stride and the name bounded by its own field size.
                auto *defs = reinterpret_cast<blast_channel_def *>(channels);
                r.name.assign(defs[i].name, strnlen(defs[i].name, sizeof defs[i].name));
                r.options = defs[i].options;
                r.def_size = sizeof(blast_channel_def);
            } else {
                // The name field may be unterminated, so at most 8 bytes are read.
                r.name.assign(channels[i].name, strnlen(channels[i].name, 8));
                r.options = channels[i].options;
                r.def_size = sizeof(CHANNEL_DEF);
            }
            r.call = call;
            r.channels_in_call = count;
            r.version = version;
            complete(r);
            c->registrations_.push_back(r);
        }
        return call;
    }

    static UINT VCAPITYPE init(LPVOID *init_handle, PCHANNEL_DEF channels, INT count,
                               ULONG version, PCHANNEL_INIT_EVENT_FN cb)
    {
        StaticClient *c = g_static;
        std::lock_guard<std::mutex> lock(c->mutex_);
        int call = register_channels(c, channels, count, version, c->lib_.build().blast,
                                     [&](StaticClient::Registration &r) { r.init_cb = cb; });
        *init_handle = &g_init_token;
        // The result is chosen after the registrations are recorded, so a refused call still shows
        // its channels.
        return result_at(c->init_results, call);
    }

    static UINT VCAPITYPE init_ex(LPVOID user, LPVOID client_context, LPVOID init_handle,
                                  PCHANNEL_DEF channels, INT count, ULONG version,
                                  PCHANNEL_INIT_EVENT_EX_FN cb)
    {
        EXPECT_EQ(user, nullptr);
        EXPECT_EQ(client_context, nullptr);
        StaticClient *c = g_static;
        std::lock_guard<std::mutex> lock(c->mutex_);
        // The extended form is never the Blast host's, and the caller's init handle is kept per
        // registration so events can be sent back with it.
        int call = register_channels(c, channels, count, version, false,
                                     [&](StaticClient::Registration &r) {
                                         r.init_cb_ex = cb;
                                         r.init_handle = init_handle;
                                     });
        return result_at(c->init_results, call);
    }

    static UINT open_common(LPVOID init_handle, LPDWORD handle, PCHAR name)
    {
        StaticClient *c = g_static;
        std::lock_guard<std::mutex> lock(c->mutex_);
        StaticClient::OpenCall call;
        call.name = name;
        call.init_handle = init_handle;
        // A failing open still consumes a result and is recorded, but leaves *handle as the
        // library set it; each successful open gets a new handle, so a reconnect yields handles
        // different from the last.
        call.result = result_at(c->open_results, c->open_calls_++);
        if (call.result == 0)
            *handle = c->next_handle_++;
        call.handle = *handle;
        c->opens_.push_back(call);
        return call.result;
    }

    static UINT VCAPITYPE open(LPVOID init_handle, LPDWORD handle, PCHAR name,
                               PCHANNEL_OPEN_EVENT_FN cb)
    {
        EXPECT_EQ(init_handle, &g_init_token);
        // Each open replaces the stored callback, so open_event and complete call the one from the
        // latest open for every channel.
        g_static->open_cb_ = cb;
        return open_common(init_handle, handle, name);
    }

    static UINT VCAPITYPE open_ex(LPVOID init_handle, LPDWORD handle, PCHAR name,
                                  PCHANNEL_OPEN_EVENT_EX_FN cb)
    {
        EXPECT_EQ(init_handle, g_static->ex_init_handle());
        g_static->open_cb_ex_ = cb;
        return open_common(init_handle, handle, name);
    }

    static UINT VCAPITYPE close(DWORD handle)
    {
        StaticClient *c = g_static;
        std::lock_guard<std::mutex> lock(c->mutex_);
        // Every close is recorded, whatever result it returns.
        c->closes_.push_back(handle);
        return result_at(c->close_results, c->close_calls_++);
    }

    static UINT VCAPITYPE close_ex(LPVOID init_handle, DWORD handle)
    {
        EXPECT_EQ(init_handle, g_static->ex_init_handle());
        return close(handle);
    }

    // On the plug-in's I/O thread.
    static UINT write_common(LPVOID init_handle, DWORD handle, LPVOID data, ULONG length,
                             LPVOID user)
    {
        StaticClient *c = g_static;
        UINT r;
        {
            std::lock_guard<std::mutex> lock(c->mutex_);
            r = c->write_result;
            // A refused write is not queued, so it never counts towards wait_writes; waiters are
            // woken in either case.
            if (r == 0) {
                StaticClient::Write w;
                w.bytes.assign(static_cast<const char *>(data), length);
                w.user = user;
                w.handle = handle;
                w.init_handle = init_handle;
                c->writes_.push_back(std::move(w));
            }
        }
        c->written_.notify_all();
        return r;
    }

    // Plain writes carry no init handle; they are recorded with a null one.
    static UINT VCAPITYPE write(DWORD handle, LPVOID data, ULONG length, LPVOID user)
    {
        return write_common(nullptr, handle, data, length, user);
    }

    static UINT VCAPITYPE write_ex(LPVOID init_handle, DWORD handle, LPVOID data, ULONG length,
                                   LPVOID user)
    {
        return write_common(init_handle, handle, data, length, user);
    }
};

StaticClient::StaticClient(Library &lib) : lib_(lib)
{
    // The records hold only the hooks; enter and enter_ex copy them into a fresh record for each
    // entry.
    g_static = this;
    record_.pVirtualChannelInit = &StaticHooks::init;
    record_.pVirtualChannelOpen = &StaticHooks::open;
    record_.pVirtualChannelClose = &StaticHooks::close;
    record_.pVirtualChannelWrite = &StaticHooks::write;
    record_ex_.pVirtualChannelInitEx = &StaticHooks::init_ex;
    record_ex_.pVirtualChannelOpenEx = &StaticHooks::open_ex;
    record_ex_.pVirtualChannelCloseEx = &StaticHooks::close_ex;
    record_ex_.pVirtualChannelWriteEx = &StaticHooks::write_ex;
}

StaticClient::~StaticClient() { g_static = nullptr; }

BOOL StaticClient::enter(uint32_t cb_size, bool magic, void *extended_data, void *at_40)
{
    // ex_ decides which open callback open_event and complete use, so the latest entry's form
    // applies to all later channel traffic.
    ex_ = false;
    // A fresh record each time: only the fields that the size covers mean anything.
    CHANNEL_ENTRY_POINTS_FREERDP r{};
    r.cbSize = cb_size;
    r.protocolVersion = VIRTUAL_CHANNEL_VERSION_WIN2000;
    r.pVirtualChannelInit = record_.pVirtualChannelInit;
    r.pVirtualChannelOpen = record_.pVirtualChannelOpen;
    r.pVirtualChannelClose = record_.pVirtualChannelClose;
    r.pVirtualChannelWrite = record_.pVirtualChannelWrite;
    if (magic) {
        r.MagicNumber = FREERDP_CHANNEL_MAGIC_NUMBER;
        r.pExtendedData = extended_data;
    } else {
        // The pointer is written at raw byte offset 40 of the record, whatever field lies there,
        // before pExtendedData is set.
        memcpy(reinterpret_cast<uint8_t *>(&r) + 40, &at_40, sizeof at_40);
        r.pExtendedData = extended_data;
    }
    auto entry = lib_.function<PVIRTUALCHANNELENTRY>("VirtualChannelEntry");
    return entry(reinterpret_cast<PCHANNEL_ENTRY_POINTS>(&r));
}

BOOL StaticClient::enter_ex(uint32_t cb_size, bool magic, void *extended_data)
{
    ex_ = true;
    CHANNEL_ENTRY_POINTS_FREERDP_EX r{};
    r.cbSize = cb_size;
    r.protocolVersion = VIRTUAL_CHANNEL_VERSION_WIN2000;
    r.pVirtualChannelInitEx = record_ex_.pVirtualChannelInitEx;
    r.pVirtualChannelOpenEx = record_ex_.pVirtualChannelOpenEx;
    r.pVirtualChannelCloseEx = record_ex_.pVirtualChannelCloseEx;
    r.pVirtualChannelWriteEx = record_ex_.pVirtualChannelWriteEx;
    if (magic)
        r.MagicNumber = FREERDP_CHANNEL_MAGIC_NUMBER;
    r.pExtendedData = extended_data;
    auto entry = lib_.function<PVIRTUALCHANNELENTRYEX>("VirtualChannelEntryEx");
    // The client's own init handle is passed, and init_ex records it per registration for later
    // events.
    return entry(reinterpret_cast<PCHANNEL_ENTRY_POINTS_EX>(&r), ex_init_handle());
}

std::vector<StaticClient::Registration> StaticClient::registrations() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_;
}

int StaticClient::init_calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return init_calls_;
}

// Registrations sharing one init callback, as when the Blast host registers both channels in one
// call, are sent the event only once.
void StaticClient::event(UINT ev, const std::string &data)
{
    // Each distinct init callback once, in registration order.
    std::vector<Registration> regs = registrations();
    std::vector<const void *> seen;
    for (const auto &r : regs) {
        const void *key = r.init_cb != nullptr ? reinterpret_cast<const void *>(r.init_cb)
                                               : reinterpret_cast<const void *>(r.init_cb_ex);
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            continue;
        seen.push_back(key);
        std::string copy = data; // the callback gets its own buffer
        // Empty data is passed as a null pointer with length 0.
        void *p = copy.empty() ? nullptr : &copy[0];
        if (r.init_cb != nullptr)
            r.init_cb(&g_init_token, ev, p, static_cast<UINT>(copy.size()));
        else
            r.init_cb_ex(nullptr, r.init_handle, ev, p, static_cast<UINT>(copy.size()));
    }
}

// Only the first registration with that name is sent the event; an unknown name fails the test.
void StaticClient::event_to(const std::string &name, UINT ev)
{
    for (const auto &r : registrations()) {
        if (r.name != name)
            continue;
        if (r.init_cb != nullptr)
            r.init_cb(&g_init_token, ev, nullptr, 0);
        else
            r.init_cb_ex(nullptr, r.init_handle, ev, nullptr, 0);
        return;
    }
    ADD_FAILURE() << "no channel " << name;
}

std::vector<StaticClient::OpenCall> StaticClient::opens() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

std::vector<uint32_t> StaticClient::closes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
}

uint32_t StaticClient::handle_of(const std::string &name) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Searched newest first, skipping failed opens, so after a reconnect the current handle is
    // returned; 0 when the channel was never opened.
    for (auto it = opens_.rbegin(); it != opens_.rend(); ++it)
        if (it->name == name && it->result == 0)
            return it->handle;
    return 0;
}

void StaticClient::open_event(const std::string &channel, UINT ev, void *data, uint32_t length,
                              uint32_t total, uint32_t flags)
{
    uint32_t handle = handle_of(channel);
    if (ex_)
        open_cb_ex_(nullptr, handle, ev, data, length, total, flags);
    else
        open_cb_(handle, ev, data, length, total, flags);
}

// Each chunk reports the whole stream's size, FIRST on the first chunk and LAST on the last: 5000
// bytes in 1600-byte chunks go as 1600, 1600, 1600 and 200; 7 bytes in 3-byte chunks as 3, 3 and
// 1.
void StaticClient::deliver(const std::string &bytes, const std::string &channel, size_t chunk)
{
    size_t total = bytes.size();
    size_t off = 0;
    // A do-while so empty input still sends one event, with both flags and no data.
    do {
        size_t n = std::min(chunk, total - off);
        uint32_t flags = 0;
        if (off == 0)
            flags |= CHANNEL_FLAG_FIRST;
        if (off + n == total)
            flags |= CHANNEL_FLAG_LAST;
        // An exact-size block per chunk: a read past its end shows under ASan.
        std::vector<uint8_t> block(bytes.begin() + static_cast<long>(off),
                                   bytes.begin() + static_cast<long>(off + n));
        open_event(channel, CHANNEL_EVENT_DATA_RECEIVED, n == 0 ? nullptr : block.data(),
                   static_cast<uint32_t>(n), static_cast<uint32_t>(total), flags);
        off += n;
    } while (off < total);
}

// Counts queued writes, including ones taken before the call started waiting; false on timeout.
bool StaticClient::wait_writes(size_t n, int max_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return written_.wait_for(lock, std::chrono::milliseconds(max_ms),
                             [&] { return writes_.size() >= n; });
}

std::vector<StaticClient::Write> StaticClient::take_writes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Write> out;
    out.swap(writes_);
    return out;
}

size_t StaticClient::write_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_.size();
}

// The library's user pointer comes back as the event data with a pointer-sized length, which is
// how the plug-in finds what to free or report.
void StaticClient::complete(const Write &w, bool cancelled)
{
    UINT ev = cancelled ? CHANNEL_EVENT_WRITE_CANCELLED : CHANNEL_EVENT_WRITE_COMPLETE;
    if (ex_)
        open_cb_ex_(nullptr, w.handle, ev, w.user, sizeof(void *), sizeof(void *), 0);
    else
        open_cb_(w.handle, ev, w.user, sizeof(void *), sizeof(void *), 0);
}

// The predicate is checked before any wait, so one already met returns at once; each write is
// completed as soon as it is parsed so the plug-in can free it and keep writing, and at the
// deadline the predicate's own answer is returned.
bool StaticClient::pump(std::vector<Packet> &seen,
                        const std::function<bool(const std::vector<Packet> &)> &pred, int max_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (!pred(seen)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_writes(1, static_cast<int>(left.count())))
            return pred(seen);
        for (const auto &w : take_writes()) {
            seen.push_back(vqtest::parse(w.bytes));
            complete(w);
        }
    }
    return true;
}

// ---- dynamic channels ----

namespace {
DynamicClient *g_dynamic = nullptr;
}

struct DynamicHooks {
    // The cast holds only while iface is the first member of EntryPoints; Manager and Channel are
    // read the same way.
    static DynamicClient *owner(IDRDYNVC_ENTRY_POINTS *ep)
    {
        return reinterpret_cast<DynamicClient::EntryPoints *>(ep)->owner;
    }

    static UINT register_plugin(IDRDYNVC_ENTRY_POINTS *ep, const char *name, IWTSPlugin *plugin)
    {
        DynamicClient *c = owner(ep);
        // Calls are counted even when refused; the plug-in is kept only on a 0 result.
        ++c->register_calls_;
        if (c->register_result == 0) {
            c->plugin_ = plugin;
            c->plugin_name_ = name;
        }
        return c->register_result;
    }

    static IWTSPlugin *get_plugin(IDRDYNVC_ENTRY_POINTS *ep, const char *name)
    {
        DynamicClient *c = owner(ep);
        // Returns the plug-in only when asked by the name it registered under.
        return c->plugin_ != nullptr && c->plugin_name_ == name ? c->plugin_ : nullptr;
    }

    static ADDIN_ARGV *get_plugin_data(IDRDYNVC_ENTRY_POINTS *ep)
    {
        DynamicClient *c = owner(ep);
        ++c->get_plugin_data_calls_;
        // The arguments filled in by enter.
        return &c->addin_;
    }

    static void *get_settings(IDRDYNVC_ENTRY_POINTS *) { return nullptr; }

    static UINT create_listener(IWTSVirtualChannelManager *mgr, const char *name, ULONG flags,
                                IWTSListenerCallback *cb, IWTSListener **out)
    {
        DynamicClient *c = reinterpret_cast<DynamicClient::Manager *>(mgr)->owner;
        // Listeners are expected not to ask for the listener object back; only successful calls
        // are recorded.
        EXPECT_EQ(out, nullptr);
        UINT r = result_at(c->listener_results, c->listener_calls_++);
        if (r == 0) {
            std::lock_guard<std::mutex> lock(c->mutex_);
            c->listeners_.push_back({name, flags, cb});
        }
        return r;
    }

    // On the plug-in's I/O thread.
    static UINT write(IWTSVirtualChannel *iface, ULONG size, const BYTE *buffer, void *reserved)
    {
        EXPECT_EQ(reserved, nullptr);
        auto *ch = reinterpret_cast<DynamicClient::Channel *>(iface);
        DynamicClient *c = ch->owner;
        // With on_write set, the write goes only to that function and is neither queued nor
        // signalled.
        if (c->on_write) {
            c->on_write(ch->name, buffer, size);
            return c->write_result;
        }
        UINT r;
        {
            std::lock_guard<std::mutex> lock(c->mutex_);
            r = c->write_result;
            c->writes_.emplace_back(ch->name,
                                    std::string(reinterpret_cast<const char *>(buffer), size));
        }
        c->written_.notify_all();
        return r;
    }

    static UINT close(IWTSVirtualChannel *) { return 0; }
};

DynamicClient::DynamicClient(Library &lib) : lib_(lib)
{
    g_dynamic = this;
    entry_.iface.RegisterPlugin = &DynamicHooks::register_plugin;
    entry_.iface.GetPlugin = &DynamicHooks::get_plugin;
    entry_.iface.GetPluginData = &DynamicHooks::get_plugin_data;
    entry_.iface.GetRdpSettings = &DynamicHooks::get_settings;
    entry_.owner = this;
    manager_.iface.CreateListener = &DynamicHooks::create_listener;
    manager_.owner = this;
}

DynamicClient::~DynamicClient() { g_dynamic = nullptr; }

UINT DynamicClient::enter()
{
    // argv_ points into the strings of args, so args must stay unchanged while the plug-in can
    // read them; no args gives argc 0 and a null argv.
    argv_.clear();
    for (auto &a : args)
        argv_.push_back(&a[0]);
    addin_.argc = static_cast<int>(argv_.size());
    addin_.argv = argv_.empty() ? nullptr : argv_.data();
    auto entry = lib_.function<PDVC_PLUGIN_ENTRY>("DVCPluginEntry");
    return entry(&entry_.iface);
}

// Both need a plug-in registered with a 0 result first; plugin_ is null otherwise.
UINT DynamicClient::initialize() { return plugin_->Initialize(plugin_, &manager_.iface); }

UINT DynamicClient::terminate() { return plugin_->Terminated(plugin_); }

std::vector<DynamicClient::Listener> DynamicClient::listeners() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return listeners_;
}

IWTSListenerCallback *DynamicClient::listener(const std::string &name) const
{
    for (const auto &l : listeners())
        if (l.name == name)
            return l.callback;
    return nullptr;
}

UINT DynamicClient::open(const std::string &name, Channel **out)
{
    IWTSListenerCallback *lcb = listener(name);
    if (lcb == nullptr) {
        ADD_FAILURE() << "no listener " << name;
        return 1;
    }
    auto ch = std::make_unique<Channel>();
    ch->iface.Write = &DynamicHooks::write;
    ch->iface.Close = &DynamicHooks::close;
    ch->owner = this;
    ch->name = name;
    // Accepted unless the listener callback says otherwise; OnOpen runs only when the connection
    // is accepted and returned 0.
    BOOL accept = TRUE;
    IWTSVirtualChannelCallback *cb = nullptr;
    UINT r = lcb->OnNewChannelConnection(lcb, &ch->iface, nullptr, &accept, &cb);
    if (r == 0 && accept) {
        ch->callback = cb;
        ch->open = true;
        EXPECT_EQ(cb->OnOpen(cb), 0u);
    }
    if (out != nullptr)
        *out = ch.get();
    // Kept whether accepted or not, so *out stays valid for the client's lifetime.
    channels_.push_back(std::move(ch));
    return r;
}

UINT DynamicClient::send(Channel *channel, const std::string &bytes, size_t skip)
{
    // An exact-size block: header bytes the client has already read, then the data.
    std::vector<uint8_t> block(skip + bytes.size() + 1);
    // The extra element, popped at once, keeps data() non-null when skip and bytes are both empty.
    memcpy(block.data() + skip, bytes.data(), bytes.size());
    block.pop_back();
    // Stream builds get the whole block with the position past the skipped header and must leave
    // it there; the other builds get the callback as the sized form with the data bytes only.
    if (lib_.build().stream_api) {
        wStream s{};
        s.buffer = block.data();
        s.pointer = block.data() + skip;
        s.length = block.size();
        s.capacity = block.size();
        UINT r = channel->callback->OnDataReceived(channel->callback, &s);
        EXPECT_EQ(s.pointer, block.data() + skip) << "the stream's position moved";
        return r;
    }
    auto *sized = reinterpret_cast<dyn_channel_callback_sized *>(channel->callback);
    return sized->OnDataReceived(channel->callback, static_cast<UINT32>(bytes.size()),
                                 block.data() + skip);
}

UINT DynamicClient::close(Channel *channel)
{
    // Marked closed before OnClose runs.
    channel->open = false;
    return channel->callback->OnClose(channel->callback);
}

bool DynamicClient::wait_writes(size_t n, int max_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return written_.wait_for(lock, std::chrono::milliseconds(max_ms),
                             [&] { return writes_.size() >= n; });
}

std::vector<std::pair<std::string, std::string>> DynamicClient::take_writes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    out.swap(writes_);
    return out;
}

// As pump, but dynamic writes need no completion; every write must come on DYN_OUT_CHANNEL_NAME.
bool DynamicClient::collect(std::vector<Packet> &seen,
                            const std::function<bool(const std::vector<Packet> &)> &pred,
                            int max_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (!pred(seen)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_writes(1, static_cast<int>(left.count())))
            return pred(seen);
        for (const auto &w : take_writes()) {
            EXPECT_EQ(w.first, DYN_OUT_CHANNEL_NAME);
            seen.push_back(vqtest::parse(w.second));
        }
    }
    return true;
}

} // namespace standin
