// libvqprobe-client.so: a test-only FreeRDP 2 channel add-in that plays the client side of
// vqnl just far enough to prove the end-to-end harness without the real plug-in: it answers
// INIT (echoing the transit option), acknowledges every OPEN, echoes DATA back on its
// channel, forgets channels on CLOSE and unpacks TRANSIT of open connections. It binds both
// the static channels ("VQNLW3" in, "VQNLR3" out, through VirtualChannelEntryEx) and the dynamic ones
// ("VQNLDYNW3" in, "VQNLDYNR3" out, through DVCPluginEntry), like the real add-in.
//
// When VQPROBE_EVENTS names a file, the add-in appends one line per lifecycle event to it
// ("entry-ex", "args a b", "connected", "disconnected", "terminated", "dvc-entry",
// "dvc-initialize", "dvc-open VQNLDYNW3", "dvc-close VQNLDYNW3", "dvc-terminated", ...),
// so tests can see what the client did with it.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <freerdp/dvc.h>
#include <freerdp/settings.h>
#include <freerdp/svc.h>
#include <winpr/stream.h>
#include <winpr/wtsapi.h>

#include "nl_codec.h"

using vqtest::Packet;
using vqtest::PacketCutter;

namespace {

constexpr char kAddinName[] = "vqprobe";
// Largest payload of one echoed DATA packet; a 20000-byte DATA comes back as 8192, 8192 and 3616
// bytes.
constexpr size_t kEchoPiece = 8192;

void event(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void event(const char *fmt, ...)
{
    const char *path = getenv("VQPROBE_EVENTS");
    if (!path || !*path)
        return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    // One byte is held back for the newline: a 600-character message leaves 510 characters and a
    // NUL, len becomes 510, the newline replaces the NUL and 511 bytes are written.
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
    line[len++] = '\n';
    // The file is opened for each line and closed again, so no handle outlives the call; if it
    // cannot be opened the line is dropped.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One write with O_APPEND: lines from the client's threads never interleave.
    ssize_t w = write(fd, line, len);
    (void)w;
    close(fd);
}

// The vqnl client side, reduced to what the harness needs. Feed it received bytes; it
// returns the packets to send back. Safe to call from any thread.
class Engine {
  public:
    // Every packet the cutter completes is processed; a trailing partial packet stays buffered for
    // the next call, and the lock covers the whole call so replies keep their packets' order.
    std::vector<std::string> feed(const uint8_t *data, size_t size)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        rx_.append(data, size);
        while (auto p = rx_.next())
            process(*p, false, out);
        return out;
    }

    // Drops buffered bytes, open connections and transit buffers, and clears initialised_, so
    // after a reconnection only an INIT gets an answer.
    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rx_.clear();
        forget_session();
        initialised_ = false;
    }

  private:
    // App in the high 32 bits, conn in the low: app 1, conn 2 gives 0x0000000100000002.
    static uint64_t key(uint32_t app, uint32_t conn)
    {
        return static_cast<uint64_t>(app) << 32 | conn;
    }

    // Compares the low 32 bits of every key, so a conn counts as present when it is open under any
    // app.
    bool has_connection(uint32_t conn) const
    {
        for (const auto &entry : open_)
            if (static_cast<uint32_t>(entry.first) == conn)
                return true;
        return false;
    }

    // Also drops the per-connection transit cutters, so a partial inner packet never carries over
    // into a new session.
    void forget_session()
    {
        open_.clear();
        transit_.clear();
        transit_allowed_ = false;
    }

    void process(const Packet &p, bool from_transit, std::vector<std::string> &out)
    {
        // An INIT is answered even before initialisation and starts the session afresh; one with a
        // short body is logged and otherwise ignored.
        if (p.type == NL_PACKET_INIT) {
            if (p.short_body) {
                event("violation %s", vqtest::describe(p).c_str());
                return;
            }
            forget_session();
            // Transit is allowed only when the INIT carries options with the transit bit, and the
            // answer repeats that bit only then.
            transit_allowed_ = p.options && (*p.options & NL_OPTION_TRANSIT);
            // A version mismatch still gets an answer with this side's version, but every later
            // packet other than INIT is then ignored.
            initialised_ = p.version == NL_PROTOCOL_VERSION;
            out.push_back(transit_allowed_
                              ? vqtest::init_packet(NL_PROTOCOL_VERSION, NL_OPTION_TRANSIT)
                              : vqtest::init_packet(NL_PROTOCOL_VERSION));
            return;
        }
        if (!initialised_)
            return;
        switch (p.type) {
        case NL_PACKET_OPEN:
            if (p.short_body)
                break;
            // The map value is never read; presence of the key marks a channel open, so a repeated
            // OPEN gets ALREADY_OPENED and changes nothing.
            if (open_.count(key(p.app, p.conn))) {
                out.push_back(vqtest::ack_packet(p.app, p.conn, NL_ACK_ALREADY_OPENED));
            } else {
                open_[key(p.app, p.conn)] = true;
                out.push_back(vqtest::ack_packet(p.app, p.conn, NL_ACK_OPENED));
            }
            break;
        case NL_PACKET_DATA:
            // DATA with a short body or for a channel that is not open is dropped without a reply.
            if (!p.short_body && open_.count(key(p.app, p.conn))) {
                // Echo in DATA packets of at most 8192 bytes, as a bridge reading an echoing
                // application would send them (one 1 MiB channel message would also make
                // FreeRDP 2's server grow its reassembly buffer chunk by chunk).
                const std::string &payload = p.payload;
                size_t off = 0;
                // With do-while an empty payload is still echoed as one empty DATA packet.
                do {
                    size_t n = std::min<size_t>(kEchoPiece, payload.size() - off);
                    out.push_back(vqtest::data_packet(p.app, p.conn, payload.substr(off, n)));
                    off += n;
                } while (off < payload.size());
            }
            break;
        case NL_PACKET_CLOSE:
            if (!p.short_body)
                open_.erase(key(p.app, p.conn));
            break;
        case NL_PACKET_TRANSIT: {
            // A TRANSIT nested inside a TRANSIT, or one when transit was not offered, is logged as
            // a violation and dropped.
            if (!transit_allowed_ || from_transit || p.short_body) {
                event("violation %s", vqtest::describe(p).c_str());
                break;
            }
            // As the bridge does: a TRANSIT of a connection without channels is dropped.
            if (!has_connection(p.conn)) {
                event("transit-for-absent-connection %u", p.conn);
                break;
            }
            // One cutter per conn, created on first use, keeps a partial inner packet until a
            // later TRANSIT of the same conn completes it.
            PacketCutter &c = transit_[p.conn];
            c.append(p.payload);
            // Inner packets go through process again with from_transit set, and their replies join
            // the same reply list as plain packets.
            while (auto inner = c.next())
                process(*inner, true, out);
            break;
        }
        default:
            break;
        }
    }

    std::mutex mutex_;
    PacketCutter rx_;
    bool initialised_ = false;
    bool transit_allowed_ = false;
    std::map<uint64_t, bool> open_;
    std::map<uint32_t, PacketCutter> transit_;
};

// ---- static channels ----------------------------------------------------------------------

struct StaticProbe {
    // Copy of the client's entry points, so the write, open and close functions stay reachable
    // after VirtualChannelEntryEx returns.
    CHANNEL_ENTRY_POINTS_FREERDP_EX entry{};
    void *init_handle = nullptr;
    DWORD open_w = 0;
    DWORD open_r = 0;
    Engine engine;
};

// user is the StaticProbe given to pVirtualChannelInitEx. Data arriving on either static channel
// goes to the one engine, and every reply is written on VQNLR3.
VOID VCAPITYPE static_open_event(LPVOID user, DWORD open_handle, UINT ev, LPVOID data,
                                 UINT32 length, UINT32 total, UINT32 flags)
{
    auto *probe = static_cast<StaticProbe *>(user);
    (void)open_handle;
    (void)total;
    (void)flags;
    switch (ev) {
    case CHANNEL_EVENT_DATA_RECEIVED:
        for (std::string &reply : probe->engine.feed(static_cast<const uint8_t *>(data), length)) {
            // The client keeps the buffer until it reports the write complete or cancelled.
            void *buf = malloc(reply.size());
            // If memory runs out this reply is skipped and the later ones are still written.
            if (!buf)
                continue;
            memcpy(buf, reply.data(), reply.size());
            // buf is also the write's user data, which WRITE_COMPLETE and WRITE_CANCELLED hand
            // back as data to free; a refused write frees it on the spot instead.
            UINT rc = probe->entry.pVirtualChannelWriteEx(probe->init_handle, probe->open_r, buf,
                                                          static_cast<ULONG>(reply.size()), buf);
            if (rc != CHANNEL_RC_OK) {
                event("write-failed %u", rc);
                free(buf);
            }
        }
        break;
    case CHANNEL_EVENT_WRITE_COMPLETE:
    case CHANNEL_EVENT_WRITE_CANCELLED:
        free(data);
        break;
    default:
        break;
    }
}

VOID VCAPITYPE static_init_event(LPVOID user, LPVOID init_handle, UINT ev, LPVOID data,
                                 UINT length)
{
    auto *probe = static_cast<StaticProbe *>(user);
    (void)data;
    (void)length;
    switch (ev) {
    case CHANNEL_EVENT_CONNECTED: {
        char w[] = "VQNLW3";
        char r[] = "VQNLR3";
        UINT rw = probe->entry.pVirtualChannelOpenEx(init_handle, &probe->open_w, w,
                                                     static_open_event);
        UINT rr = probe->entry.pVirtualChannelOpenEx(init_handle, &probe->open_r, r,
                                                     static_open_event);
        event("connected %u %u", rw, rr);
        break;
    }
    case CHANNEL_EVENT_DISCONNECTED:
        probe->entry.pVirtualChannelCloseEx(init_handle, probe->open_w);
        probe->entry.pVirtualChannelCloseEx(init_handle, probe->open_r);
        // Clears the engine so the next connection starts uninitialised with no open channels.
        probe->engine.reset();
        event("disconnected");
        break;
    case CHANNEL_EVENT_TERMINATED:
        event("terminated");
        // The probe created in a successful VirtualChannelEntryEx is freed here, so nothing may
        // touch it after TERMINATED.
        delete probe;
        break;
    default:
        break;
    }
}

// ---- dynamic channels ---------------------------------------------------------------------

struct DynProbe;

struct ListenerCallback {
    IWTSListenerCallback iface{}; // first: the client hands this pointer back
    DynProbe *probe = nullptr;
    // w_listener has reader set and fills DynProbe::w_channel; r_listener has it clear and fills
    // r_channel.
    bool reader = false; // "VQNLDYNW3": the agent writes, the add-in reads
};

struct ChannelCallback {
    IWTSVirtualChannelCallback iface{}; // first: the client hands this pointer back
    DynProbe *probe = nullptr;
    IWTSVirtualChannel *channel = nullptr;
    bool reader = false;
};

struct DynProbe {
    IWTSPlugin iface{}; // first: the client hands this pointer back
    ListenerCallback w_listener;
    ListenerCallback r_listener;
    std::mutex mutex; // guards the two slots: the writer runs on the client's threads
    // Each slot is null while its channel is not open; while it is taken, a second channel of the
    // same name is refused.
    ChannelCallback *w_channel = nullptr;
    ChannelCallback *r_channel = nullptr;
    Engine engine;
};

UINT dyn_on_data(IWTSVirtualChannelCallback *cb, wStream *s)
{
    auto *c = reinterpret_cast<ChannelCallback *>(cb);
    DynProbe *probe = c->probe;
    // Only VQNLDYNW3 carries agent packets; bytes arriving on VQNLDYNR3 are logged and discarded.
    if (!c->reader) {
        event("data-on-write-channel %zu", Stream_GetRemainingLength(s));
        return CHANNEL_RC_OK;
    }
    // The engine has its own lock, so feeding happens before probe->mutex is taken; that mutex
    // only covers reading r_channel and the writes.
    std::vector<std::string> replies =
        probe->engine.feed(Stream_Pointer(s), Stream_GetRemainingLength(s));
    std::lock_guard<std::mutex> lock(probe->mutex);
    for (std::string &reply : replies) {
        if (!probe->r_channel) {
            event("reply-without-channel");
            break;
        }
        IWTSVirtualChannel *ch = probe->r_channel->channel;
        UINT rc = ch->Write(ch, static_cast<ULONG>(reply.size()),
                            reinterpret_cast<const BYTE *>(reply.data()), nullptr);
        if (rc != CHANNEL_RC_OK)
            event("write-failed %u", rc);
    }
    return CHANNEL_RC_OK;
}

UINT dyn_on_open(IWTSVirtualChannelCallback *) { return CHANNEL_RC_OK; }

// The slot is cleared under the same lock dyn_on_data holds while writing, so after this block no
// reply is written through this callback.
UINT dyn_on_close(IWTSVirtualChannelCallback *cb)
{
    auto *c = reinterpret_cast<ChannelCallback *>(cb);
    DynProbe *probe = c->probe;
    bool both_closed;
    {
        std::lock_guard<std::mutex> lock(probe->mutex);
        if (probe->w_channel == c)
            probe->w_channel = nullptr;
        if (probe->r_channel == c)
            probe->r_channel = nullptr;
        // The engine is reset only when both channels are gone; closing one leaves the session and
        // its open connections intact.
        both_closed = !probe->w_channel && !probe->r_channel;
    }
    event("dvc-close %s", c->reader ? "VQNLDYNW3" : "VQNLDYNR3");
    if (both_closed)
        probe->engine.reset();
    delete c;
    return CHANNEL_RC_OK;
}

UINT dyn_on_new_channel(IWTSListenerCallback *lcb, IWTSVirtualChannel *channel, BYTE *data,
                        BOOL *accept, IWTSVirtualChannelCallback **out)
{
    auto *l = reinterpret_cast<ListenerCallback *>(lcb);
    DynProbe *probe = l->probe;
    (void)data;
    (void)accept;
    std::lock_guard<std::mutex> lock(probe->mutex);
    // The listener with reader set (VQNLDYNW3) fills w_channel, the other r_channel; a taken slot
    // refuses the new channel with CHANNEL_RC_ALREADY_OPEN and installs no callback.
    ChannelCallback *&slot = l->reader ? probe->w_channel : probe->r_channel;
    if (slot)
        return CHANNEL_RC_ALREADY_OPEN;
    auto *c = new ChannelCallback;
    c->iface.OnDataReceived = dyn_on_data;
    c->iface.OnOpen = dyn_on_open;
    c->iface.OnClose = dyn_on_close;
    c->probe = probe;
    c->channel = channel;
    c->reader = l->reader;
    slot = c;
    *out = &c->iface;
    event("dvc-open %s", l->reader ? "VQNLDYNW3" : "VQNLDYNR3");
    return CHANNEL_RC_OK;
}

UINT dyn_initialize(IWTSPlugin *plugin, IWTSVirtualChannelManager *mgr)
{
    auto *probe = reinterpret_cast<DynProbe *>(plugin);
    UINT rw = mgr->CreateListener(mgr, "VQNLDYNW3", 0, &probe->w_listener.iface, nullptr);
    UINT rr = mgr->CreateListener(mgr, "VQNLDYNR3", 0, &probe->r_listener.iface, nullptr);
    event("dvc-initialize %u %u", rw, rr);
    return rw != CHANNEL_RC_OK ? rw : rr;
}

UINT dyn_terminated(IWTSPlugin *plugin)
{
    auto *probe = reinterpret_cast<DynProbe *>(plugin);
    event("dvc-terminated");
    {
        std::lock_guard<std::mutex> lock(probe->mutex);
        // Frees callbacks of channels that were never closed; once both channels have closed, both
        // slots are null and nothing is freed here.
        delete probe->w_channel;
        delete probe->r_channel;
    }
    delete probe;
    return CHANNEL_RC_OK;
}

void log_args(const ADDIN_ARGV *args)
{
    std::string line = "args";
    for (int i = 0; args && i < args->argc; i++) {
        line += ' ';
        line += args->argv[i] ? args->argv[i] : "(null)";
    }
    event("%s", line.c_str());
}

} // namespace

extern "C" __attribute__((visibility("default"))) BOOL VCAPITYPE
VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX entry_points, PVOID init_handle)
{
    auto *ep = reinterpret_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX *>(entry_points);
    // Rejects entry points that are not the FreeRDP extended form, checked by size and magic
    // number, before anything is logged or allocated.
    if (!ep || ep->cbSize < sizeof(CHANNEL_ENTRY_POINTS_FREERDP_EX) ||
        ep->MagicNumber != FREERDP_CHANNEL_MAGIC_NUMBER)
        return FALSE;
    event("entry-ex");
    log_args(static_cast<const ADDIN_ARGV *>(ep->pExtendedData));
    auto *probe = new StaticProbe;
    probe->entry = *ep;
    probe->init_handle = init_handle;
    CHANNEL_DEF defs[2];
    memset(defs, 0, sizeof defs);
    strcpy(defs[0].name, "VQNLW3");
    strcpy(defs[1].name, "VQNLR3");
    // Both channels are declared with the same options; the probe is passed as user data, which
    // both event callbacks cast back.
    defs[0].options = defs[1].options = CHANNEL_OPTION_INITIALIZED | CHANNEL_OPTION_SHOW_PROTOCOL;
    UINT rc = ep->pVirtualChannelInitEx(probe, nullptr, init_handle, defs, 2,
                                        VIRTUAL_CHANNEL_VERSION_WIN2000, static_init_event);
    if (rc != CHANNEL_RC_OK) {
        event("init-failed %u", rc);
        delete probe;
        return FALSE;
    }
    return TRUE;
}

extern "C" __attribute__((visibility("default"))) UINT DVCPluginEntry(IDRDYNVC_ENTRY_POINTS *ep)
{
    if (ep->GetPlugin(ep, kAddinName))
        return CHANNEL_RC_OK;
    event("dvc-entry");
    log_args(ep->GetPluginData(ep));
    // The listener callbacks point back at the probe, and the IWTSPlugin at its start is what gets
    // registered, so the callbacks can cast it back.
    auto *probe = new DynProbe;
    probe->iface.Initialize = dyn_initialize;
    probe->iface.Terminated = dyn_terminated;
    probe->w_listener.iface.OnNewChannelConnection = dyn_on_new_channel;
    probe->w_listener.probe = probe;
    probe->w_listener.reader = true;
    probe->r_listener.iface.OnNewChannelConnection = dyn_on_new_channel;
    probe->r_listener.probe = probe;
    probe->r_listener.reader = false;
    UINT rc = ep->RegisterPlugin(ep, kAddinName, &probe->iface);
    if (rc != CHANNEL_RC_OK) {
        event("register-failed %u", rc);
        delete probe;
    }
    return rc;
}
