/*
 * Runs a FreeRDP server on a thread of its own that takes one RDP client at a time, opens a writer
 * and a reader virtual channel (static or dynamic), cuts the client's messages into packets and
 * sends the bytes the tests queue in slices. Agent is the side the tests use: under mutex_ it
 * queues outgoing bytes and disconnect requests, records events and packets, and wakes waiters
 * through changed_. Server owns every FreeRDP object. Its run loop waits on a wake event, an
 * optional watched client descriptor, the listener and the session's handles, then services each
 * one. Agent calls that give the server work set the wake event, and the server reports back
 * through note(), on_session_ready, on_session_failed, on_session_ended and on_packet. stop()
 * joins the thread before Server is destroyed.
 */
#include "agent.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <freerdp/channels/channels.h>
#include <freerdp/channels/wtsvc.h>
#include <freerdp/freerdp.h>
#include <freerdp/listener.h>
#include <freerdp/peer.h>
#include <freerdp/settings.h>
#include <winpr/ssl.h>
#include <winpr/synch.h>
#include <winpr/wtsapi.h>

namespace vqe2e {

// Any value other than Static gets the name "dynamic".
const char *transport_name(Transport t) { return t == Transport::Static ? "static" : "dynamic"; }

namespace {

// SSL setup and registration of the WTS function table happen once per process, however many
// Agents start.
std::once_flag g_wts_once;


std::string channel_names(Transport t, bool reader)
{
    if (t == Transport::Static)
        return reader ? "VQNLR3" : "VQNLW3";
    return reader ? "VQNLDYNR3" : "VQNLDYNW3";
}

} // namespace

// FreeRDP's peer context with a way back to our server.
struct PeerContext {
    // base comes first, so the peer's context pointer can be cast to PeerContext. accept sets
    // ContextSize so that FreeRDP allocates the larger struct.
    rdpContext base;
    Agent::Server *server;
};

// Everything FreeRDP: touched only by the server thread once start() has returned.
struct Agent::Server {
    // cutter keeps bytes across reads, so a packet spread over several channel messages is put
    // back together.
    struct Channel {
        std::string name;
        HANDLE handle = nullptr;
        HANDLE event = nullptr; // readable messages; nullptr once the client closed it
        PacketCutter cutter;
    };

    Agent *agent = nullptr;
    freerdp_listener *listener = nullptr;
    // Manual-reset event. Agent calls set it to hand work over, and run resets it after each wait.
    HANDLE wake = nullptr;
    // Atomic because stop() writes it from another thread.
    std::atomic<bool> stopping{false};
    // Counts accepted sessions, so session numbers start at 1 and are never reused.
    int sessions = 0;

    // The one session.
    freerdp_peer *peer = nullptr;
    HANDLE vcm = nullptr;
    int session = 0;
    bool activated = false;
    bool channels_opened = false;
    bool ready = false;
    Channel writer; // agent to client
    Channel reader; // client to agent
    // Largest write handed to FreeRDP. For example, 40000 queued bytes go out as 16384, 16384 and
    // 7232.
    static constexpr size_t kSlice = 16384;
    std::deque<std::string> unsent; // queued by the tests, not yet handed to FreeRDP
    // Bytes of unsent.front() that have already been written.
    size_t unsent_offset = 0;
    bool disconnect_pending = false;
    bool write_blocked = false;
    HANDLE writable = nullptr; // the socket can take more: waited on while blocked
    // The watched client (Agent::watch_client): its descriptor, owned here.
    int watch_fd = -1;
    // The generation taken with watch_fd. on_watch_fired compares it, so a watch that has since
    // been replaced is ignored.
    unsigned watch_gen = 0;
    HANDLE watch_event = nullptr;

    // Ends the session before closing the listener and the wake event, and then drops the watch.
    ~Server()
    {
        end_session("agent stopped");
        if (listener) {
            listener->Close(listener);
            freerdp_listener_free(listener);
        }
        if (wake)
            CloseHandle(wake);
        drop_watch();
    }

    void drop_watch()
    {
        if (watch_event)
            CloseHandle(watch_event);
        watch_event = nullptr;
        if (watch_fd >= 0)
            close(watch_fd);
        watch_fd = -1;
    }

    // take_watch empties Agent's slot, so each descriptor moves over only once. With nothing new
    // the current watch stays, and a new one closes the old.
    void update_watch()
    {
        unsigned gen = 0;
        int fd = agent->take_watch(&gen);
        if (fd < 0)
            return;
        drop_watch();
        watch_fd = fd;
        watch_gen = gen;
        // A manual-reset read event on the descriptor. run closes it the first time it is seen
        // signalled.
        watch_event = CreateFileDescriptorEventA(nullptr, TRUE, FALSE, fd, WINPR_FD_READ);
    }

    static BOOL on_accepted(freerdp_listener *l, freerdp_peer *p)
    {
        // start() stored the Server in listener->info.
        return static_cast<Server *>(l->info)->accept(p) ? TRUE : FALSE;
    }

    static BOOL on_post_connect(freerdp_peer *) { return TRUE; }

    static BOOL on_activate(freerdp_peer *p)
    {
        // on_activate runs as a FreeRDP callback on the server thread, so it updates Server state
        // directly.
        Server *s = reinterpret_cast<PeerContext *>(p->context)->server;
        s->activated = true;
        // Client data on a channel the server has not opened is dropped: open the static
        // channels now, before the client can have anything to send on them.
        if (s->agent->options_.transport == Transport::Static && !s->channels_opened)
            s->open_static_channels();
        return TRUE;
    }

    bool accept(freerdp_peer *p)
    {
        // Only one session at a time. A second client is refused while a peer exists.
        if (peer) {
            agent->note("rejected a second client while session " + std::to_string(session) +
                        " is open");
            return false;
        }
        p->ContextSize = sizeof(PeerContext);
        if (!freerdp_peer_context_new(p)) {
            agent->note("error: freerdp_peer_context_new failed");
            return false;
        }
        reinterpret_cast<PeerContext *>(p->context)->server = this;
        rdpSettings *settings = p->settings;
        const AgentOptions &o = agent->options_;
        // Only TLS security is enabled, with the certificate and key from the options.
        bool ok = freerdp_settings_set_string(settings, FreeRDP_CertificateFile, o.cert_file.c_str()) &&
                  freerdp_settings_set_string(settings, FreeRDP_PrivateKeyFile, o.key_file.c_str()) &&
                  freerdp_settings_set_bool(settings, FreeRDP_RdpSecurity, FALSE) &&
                  freerdp_settings_set_bool(settings, FreeRDP_TlsSecurity, TRUE) &&
                  freerdp_settings_set_bool(settings, FreeRDP_NlaSecurity, FALSE);
        // The peer context is passed in the name argument's place, and on failure the context is
        // freed before refusing.
        HANDLE v = ok ? WTSOpenServerA(reinterpret_cast<LPSTR>(p->context)) : nullptr;
        if (!v || v == INVALID_HANDLE_VALUE) {
            agent->note("error: cannot set up the session");
            freerdp_peer_context_free(p);
            return false;
        }
        p->PostConnect = on_post_connect;
        p->Activate = on_activate;
        if (!p->Initialize(p)) {
            agent->note("error: peer Initialize failed");
            WTSCloseServer(v);
            freerdp_peer_context_free(p);
            return false;
        }
        // Session state is reset only once the peer has been fully set up, so a failed accept
        // leaves the old values in place.
        peer = p;
        vcm = v;
        session = ++sessions;
        activated = channels_opened = ready = false;
        unsent.clear();
        unsent_offset = 0;
        disconnect_pending = write_blocked = false;
        // Auto-reset write-readiness event on the peer socket. run waits on it only while writes
        // are blocked.
        writable = CreateFileDescriptorEventA(nullptr, FALSE, FALSE, p->sockfd, WINPR_FD_WRITE);
        writer = Channel{};
        reader = Channel{};
        writer.name = channel_names(o.transport, false);
        reader.name = channel_names(o.transport, true);
        agent->note("session " + std::to_string(session) + " accepted");
        return true;
    }

    // Returns nullptr if the query fails or returns fewer than a handle's bytes. The buffer is
    // freed either way.
    static HANDLE channel_event(HANDLE channel)
    {
        void *buffer = nullptr;
        DWORD size = 0;
        HANDLE event = nullptr;
        if (WTSVirtualChannelQuery(channel, WTSVirtualEventHandle, &buffer, &size) &&
            size >= sizeof(HANDLE)) {
            memcpy(&event, buffer, sizeof(HANDLE));
        }
        if (buffer)
            WTSFreeMemory(buffer);
        return event;
    }

    // The name is copied into a zero-terminated buffer that is not const for the WTS calls. Static
    // channels open through vcm and dynamic ones by session id. It returns false when either the
    // handle or its event is missing.
    bool open_channel(Channel &c, bool dynamic, DWORD session_id)
    {
        std::vector<char> name(c.name.begin(), c.name.end());
        name.push_back('\0');
        c.handle = dynamic ? WTSVirtualChannelOpenEx(session_id, name.data(), WTS_CHANNEL_OPTION_DYNAMIC)
                           : WTSVirtualChannelOpen(vcm, WTS_CURRENT_SESSION, name.data());
        if (!c.handle) {
            agent->on_session_failed(session, "cannot open " + c.name +
                                                  (dynamic ? "" : " (did the client load the add-in?)"));
            return false;
        }
        c.event = channel_event(c.handle);
        return c.event != nullptr;
    }

    void open_static_channels()
    {
        // Set first, so on_activate and service_session never try again, even when an open fails.
        channels_opened = true;
        open_channel(writer, false, 0);
        open_channel(reader, false, 0);
    }

    void open_dynamic_channels()
    {
        channels_opened = true;
        void *buffer = nullptr;
        DWORD size = 0;
        DWORD session_id = 0;
        // The dynamic open needs the session id, which the channel manager's session information
        // supplies.
        if (!WTSQuerySessionInformationA(vcm, WTS_CURRENT_SESSION, WTSSessionId,
                                         reinterpret_cast<LPSTR *>(&buffer), &size) ||
            size < sizeof(ULONG)) {
            agent->note("error: no session id for the dynamic channels");
            if (buffer)
                WTSFreeMemory(buffer);
            return;
        }
        ULONG id;
        memcpy(&id, buffer, sizeof id);
        WTSFreeMemory(buffer);
        session_id = id;
        open_channel(writer, true, session_id);
        open_channel(reader, true, session_id);
    }

    // The query can succeed with no buffer or a short one. Then ready stays FALSE and the result
    // is 0, not yet.
    static int dynamic_state(HANDLE channel)
    {
        // 1 ready, 0 not yet, -1 refused or closed
        void *buffer = nullptr;
        DWORD size = 0;
        BOOL ok = WTSVirtualChannelQuery(channel, WTSVirtualChannelReady, &buffer, &size);
        BOOL ready = FALSE;
        if (buffer && size >= sizeof(BOOL))
            memcpy(&ready, buffer, sizeof ready);
        if (buffer)
            WTSFreeMemory(buffer);
        if (!ok)
            return -1;
        return ready ? 1 : 0;
    }

    void check_ready()
    {
        // Nothing to do once ready, or while either channel has no handle.
        if (ready || !writer.handle || !reader.handle)
            return;
        if (agent->options_.transport == Transport::Dynamic) {
            int w = dynamic_state(writer.handle);
            int r = dynamic_state(reader.handle);
            // After a refusal both handles are cleared, so check_ready returns at once from then
            // on and run stops waiting on the events.
            if (w < 0 || r < 0) {
                agent->on_session_failed(session, "the client refused a dynamic channel");
                writer.event = reader.event = nullptr;
                writer.handle = reader.handle = nullptr;
                return;
            }
            if (w == 0 || r == 0)
                return;
        }
        // Static channels count as ready as soon as both handles exist.
        ready = true;
        agent->on_session_ready(session);
    }

    void read_channel(Channel &c)
    {
        if (!c.handle || !c.event)
            return;
        for (;;) {
            ULONG size = 0;
            // A read with a null buffer asks for the size of the next message without taking it
            // off the queue.
            if (!WTSVirtualChannelRead(c.handle, 0, nullptr, 0, &size)) {
                // Nothing queued, or (dynamic) the client closed the channel: its event
                // stays set then, so stop waiting on it.
                if (agent->options_.transport == Transport::Dynamic &&
                    dynamic_state(c.handle) < 0) {
                    agent->note("session " + std::to_string(session) + ": client closed " + c.name);
                    c.event = nullptr;
                }
                return;
            }
            // A zero-length message still has to be taken off the queue.
            std::string buf(std::max<ULONG>(size, 1), '\0');
            ULONG got = 0;
            if (!WTSVirtualChannelRead(c.handle, 0, reinterpret_cast<PCHAR>(buf.data()),
                                       static_cast<ULONG>(buf.size()), &got))
                return;
            // Every complete packet is handed on tagged with this session and channel name.
            // Leftover bytes wait in the cutter.
            c.cutter.append(buf.data(), got);
            while (auto p = c.cutter.next())
                agent->on_packet(session, c.name, std::move(*p));
        }
    }

    // Hands queued bytes to FreeRDP in slices, and only while the transport is not
    // blocked: FreeRDP 2 buffers whatever the socket refuses in a buffer that grows by
    // each write, so a megabyte written at once costs quadratic copying. Slicing also
    // makes the client see one vqnl packet spread over several channel messages.
    bool flush_outgoing()
    {
        std::deque<std::string> fresh;
        bool disconnect = false;
        agent->take_outgoing(&fresh, &disconnect);
        for (std::string &b : fresh)
            unsent.push_back(std::move(b));
        // A disconnect request stays pending until everything queued before it has been sent.
        disconnect_pending = disconnect_pending || disconnect;
        // When the previous call blocked, the output buffer is drained first. A negative result
        // makes service_session end the session.
        if (write_blocked && peer->DrainOutputBuffer(peer) < 0)
            return false;
        write_blocked = false;
        while (!unsent.empty()) {
            if (peer->IsWriteBlocked(peer)) {
                write_blocked = true;
                break;
            }
            std::string &front = unsent.front();
            // For example, a front of 40000 bytes with 32768 written gives n = 7232, after which
            // the front is popped.
            size_t n = std::min(kSlice, front.size() - unsent_offset);
            ULONG written = 0;
            // A failed write drops everything queued, but a pending disconnect still goes ahead.
            if (!writer.handle ||
                !WTSVirtualChannelWrite(writer.handle,
                                        reinterpret_cast<PCHAR>(front.data() + unsent_offset),
                                        static_cast<ULONG>(n), &written)) {
                agent->note("error: session " + std::to_string(session) + ": write on " +
                            writer.name + " failed");
                unsent.clear();
                unsent_offset = 0;
                break;
            }
            unsent_offset += n;
            if (unsent_offset == front.size()) {
                unsent.pop_front();
                unsent_offset = 0;
            }
            // The channel manager is serviced after every slice, and its failure ends the session
            // through service_session.
            if (!WTSVirtualChannelManagerCheckFileDescriptor(vcm))
                return false;
        }
        if (disconnect_pending && unsent.empty() && !write_blocked) {
            // Runs only once nothing is left to send and the transport is not blocked.
            peer->Close(peer); // deactivate-all and disconnect ultimatum: a log-off
            end_session("agent disconnected");
        }
        return true;
    }

    void service_session()
    {
        // Order matters: transport input first, then the channel manager, then opening channels,
        // checking readiness and reading, and writing last.
        if (!peer->CheckFileDescriptor(peer)) {
            end_session("client closed the connection");
            return;
        }
        if (!WTSVirtualChannelManagerCheckFileDescriptor(vcm)) {
            end_session("channel manager failed");
            return;
        }
        // Dynamic channels open only after activation, once drdynvc has joined and reports ready.
        // channels_opened keeps this to a single attempt.
        if (agent->options_.transport == Transport::Dynamic && activated && !channels_opened &&
            WTSVirtualChannelManagerIsChannelJoined(vcm, "drdynvc") &&
            WTSVirtualChannelManagerGetDrdynvcState(vcm) == DRDYNVC_STATE_READY)
            open_dynamic_channels();
        check_ready();
        read_channel(writer);
        read_channel(reader);
        if (ready && !flush_outgoing())
            end_session("channel manager failed");
    }

    void end_session(const std::string &why)
    {
        // Does nothing without a peer, so the destructor and run can both call it.
        if (!peer)
            return;
        peer->Disconnect(peer);
        if (writer.handle)
            WTSVirtualChannelClose(writer.handle);
        if (reader.handle)
            WTSVirtualChannelClose(reader.handle);
        writer = Channel{};
        reader = Channel{};
        WTSCloseServer(vcm);
        if (writable)
            CloseHandle(writable);
        writable = nullptr;
        unsent.clear();
        unsent_offset = 0;
        // The peer context is freed before the peer itself, and the session number is kept for the
        // note and the callback.
        freerdp_peer_context_free(peer);
        freerdp_peer_free(peer);
        peer = nullptr;
        vcm = nullptr;
        agent->note("session " + std::to_string(session) + " ended: " + why);
        agent->on_session_ended(session);
    }

    // The handle list is rebuilt on every pass, because the watch, the session and the blocked
    // state can change between waits.
    void run()
    {
        while (!stopping.load()) {
            HANDLE handles[MAXIMUM_WAIT_OBJECTS];
            DWORD n = 0;
            handles[n++] = wake;
            update_watch();
            if (watch_event)
                handles[n++] = watch_event;
            // At most 16 handles each from the listener and from the peer, plus up to six others,
            // stay within the array.
            DWORD k = listener->GetEventHandles(listener, handles + n, 16);
            if (k == 0) {
                agent->note("error: no listener handles");
                break;
            }
            n += k;
            if (peer) {
                k = peer->GetEventHandles(peer, handles + n, 16);
                if (k == 0) {
                    end_session("no transport handles");
                    // With the session gone, the next pass rebuilds the list without its handles.
                    continue;
                }
                n += k;
                handles[n++] = WTSVirtualChannelManagerGetEventHandle(vcm);
                if (writer.event)
                    handles[n++] = writer.event;
                if (reader.event)
                    handles[n++] = reader.event;
                if (write_blocked && writable)
                    handles[n++] = writable;
            }
            // Every source of work is a handle here; the timeout only bounds a lost wake-up.
            if (WaitForMultipleObjects(n, handles, FALSE, 1000) == WAIT_FAILED) {
                agent->note("error: WaitForMultipleObjects failed");
                break;
            }
            // Reset before servicing, so a SetEvent that comes in while servicing still wakes the
            // next wait.
            ResetEvent(wake);
            if (watch_event && WaitForSingleObject(watch_event, 0) == WAIT_OBJECT_0) {
                CloseHandle(watch_event); // fired once; the descriptor waits for the next watch
                watch_event = nullptr;
                agent->on_watch_fired(watch_gen);
            }
            // A listener failure stops the loop, and the session ends with "agent stopped".
            if (!listener->CheckFileDescriptor(listener)) {
                agent->note("error: listener failed");
                break;
            }
            if (peer)
                service_session();
        }
        end_session("agent stopped");
    }
};

Agent::Agent(AgentOptions options) : options_(std::move(options)) {}

Agent::~Agent()
{
    // stop() joins the server thread first, and then any watch descriptor the server never took is
    // closed here.
    stop();
    if (watch_fd_ >= 0)
        close(watch_fd_);
}

Result Agent::start()
{
    // A second start() fails, and the running server is left as it is.
    if (server_)
        return Result::failure("agent already started");
    // Start time for the record file's timestamps.
    started_ = std::chrono::steady_clock::now();
    std::call_once(g_wts_once, [] {
        winpr_InitializeSSL(WINPR_SSL_INIT_DEFAULT);
        WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi());
    });
    auto s = std::make_unique<Server>();
    s->agent = this;
    s->wake = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    s->listener = freerdp_listener_new();
    // On any failure here the local unique_ptr destroys the half-made Server.
    if (!s->wake || !s->listener)
        return Result::failure("cannot create the listener");
    s->listener->info = s.get();
    s->listener->PeerAccepted = Server::on_accepted;
    if (!s->listener->Open(s->listener, options_.bind_address.c_str(), options_.port))
        return Result::failure("cannot listen on " + options_.bind_address + ":" +
                               std::to_string(options_.port));
    note("listening " + options_.bind_address + ":" + std::to_string(options_.port) + " " +
         transport_name(options_.transport));
    // server_ takes ownership before the thread starts. The thread gets a raw pointer, which stays
    // valid because stop() joins before reset.
    server_ = std::move(s);
    Server *raw = server_.get();
    thread_ = std::thread([raw] { raw->run(); });
    return Result::success();
}

void Agent::stop()
{
    if (!server_)
        return;
    server_->stopping.store(true);
    // Setting the wake event makes the wait return at once instead of after its timeout.
    SetEvent(server_->wake);
    if (thread_.joinable())
        thread_.join();
    server_.reset();
}

void Agent::note(const std::string &line)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The line is appended under the lock and waiters are woken. The file write happens after
        // the lock is released.
        events_.push_back(line);
    }
    changed_.notify_all();
    record(line);
}

void Agent::record(const std::string &line)
{
    if (!options_.record_file.empty()) {
        // The file is opened, appended to and closed once per line. Nothing is written when
        // record_file is empty, and write errors are ignored.
        int fd = open(options_.record_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // Seconds since start() first: where the time goes in a slow run.
            char stamp[32];
            double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
            // An eight-wide, three-decimal field. For example, 1.5 seconds gives "   1.500 ".
            snprintf(stamp, sizeof stamp, "%8.3f ", t);
            std::string l = stamp + line + "\n";
            ssize_t w = write(fd, l.data(), l.size());
            (void)w;
            close(fd);
        }
    }
}

void Agent::on_session_ready(int session)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both values are set before note() wakes waiters, so wait_session_ready sees them.
        ready_ = session;
        current_ = session;
    }
    note("session " + std::to_string(session) + " ready");
}

void Agent::watch_client(int fd)
{
    // The caller keeps its own descriptor, and the close-on-exec copy belongs to the agent. A copy
    // the server has not taken yet is replaced.
    int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (watch_fd_ >= 0)
            close(watch_fd_);
        watch_fd_ = dup_fd;
        // The generation changes with each watch, so an older watch that fires no longer counts.
        watch_gen_++;
    }
    if (server_)
        SetEvent(server_->wake);
}

int Agent::take_watch(unsigned *generation)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int fd = watch_fd_;
    watch_fd_ = -1;
    *generation = watch_gen_;
    return fd;
}

void Agent::on_watch_fired(unsigned generation)
{
    bool current;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the current watch marks the client as gone. A fire from a replaced watch is
        // ignored.
        current = generation == watch_gen_;
        if (current)
            watch_fired_ = generation;
    }
    if (current)
        note("the watched client exited");
}

void Agent::on_session_failed(int session, const std::string &why)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the latest failure is kept. wait_session_ready reports it for any session number up
        // to failed_.
        failed_ = session;
        failure_ = why;
    }
    note("error: session " + std::to_string(session) + ": " + why);
}

void Agent::on_session_ended(int session)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = session;
        if (current_ == session)
            current_ = 0;
        // Queued bytes and a pending disconnect are dropped, so they cannot carry over into the
        // next session.
        outgoing_.clear();
        disconnect_requested_ = false;
    }
    changed_.notify_all();
}

void Agent::on_packet(int session, const std::string &channel, Packet p)
{
    // The line is built before the lock is taken. all_ keeps the whole history, while queue_ is
    // consumed by next, expect and collect_data.
    Received r{session, channel, std::move(p)};
    std::string line = "session " + std::to_string(session) + " " + channel + " " +
                       describe(r.packet);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all_.push_back(r);
        queue_.push_back(std::move(r));
    }
    changed_.notify_all();
    record(line);
}

bool Agent::take_outgoing(std::deque<std::string> *out, bool *disconnect)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping moves every queued buffer into out, and outgoing_ gets out's old contents. out is
    // expected to be empty.
    out->swap(outgoing_);
    *disconnect = disconnect_requested_;
    disconnect_requested_ = false;
    return !out->empty() || *disconnect;
}

bool Agent::wait_for(std::unique_lock<std::mutex> &lock, milliseconds timeout,
                     const std::function<bool()> &cond)
{
    // The lock must be held. The result is cond's value when the wait ends.
    return changed_.wait_until(lock, std::chrono::steady_clock::now() + timeout, cond);
}

Result Agent::wait_session_ready(int n, milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // True only when a watch was ever set and the current generation has fired.
    auto client_gone = [&] { return watch_gen_ != 0 && watch_fired_ == watch_gen_; };
    // Wakes on readiness, on an end or failure at or past n, or on the client exiting, but
    // succeeds only if session n became ready.
    if (wait_for(lock, timeout,
                 [&] { return ready_ >= n || ended_ >= n || failed_ >= n || client_gone(); }) &&
        ready_ >= n)
        return Result::success();
    if (client_gone())
        return Result::failure("the client exited before session " + std::to_string(n) +
                               " was ready");
    if (failed_ >= n)
        return Result::failure("session " + std::to_string(n) + " cannot start: " + failure_);
    std::string last = events_.empty() ? "nothing" : events_.back();
    return Result::failure("session " + std::to_string(n) + " not ready after " +
                           std::to_string(timeout.count()) + " ms (last event: " + last + ")");
}

Result Agent::wait_session_ended(int n, milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait_for(lock, timeout, [&] { return ended_ >= n; }))
        return Result::success();
    return Result::failure("session " + std::to_string(n) + " still open after " +
                           std::to_string(timeout.count()) + " ms");
}

int Agent::sessions_ready() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_;
}

int Agent::sessions_ended() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

Result Agent::send(std::string bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // current_ is set only from the moment a session is ready until it ends.
        if (!current_)
            return Result::failure("no session is ready to send on");
        outgoing_.push_back(std::move(bytes));
    }
    SetEvent(server_->wake);
    return Result::success();
}

Result Agent::disconnect()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current_)
            return Result::failure("no session to disconnect");
        disconnect_requested_ = true;
    }
    SetEvent(server_->wake);
    return Result::success();
}

PacketResult Agent::next(milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    PacketResult r;
    // Waits until a packet is queued or no session is current. Packets that are already queued are
    // still returned after the session ends.
    bool got = wait_for(lock, timeout, [&] { return !queue_.empty() || !current_; });
    if (!queue_.empty()) {
        r.ok = true;
        r.received = std::move(queue_.front());
        queue_.pop_front();
        return r;
    }
    if (!got)
        r.error = "nothing received within " + std::to_string(timeout.count()) + " ms";
    else if (ended_ > 0)
        r.error = "session " + std::to_string(ended_) + " ended with nothing received";
    else
        r.error = "no session";
    return r;
}

PacketResult Agent::expect(uint8_t type, milliseconds timeout)
{
    // The packet is consumed even when its type does not match.
    PacketResult r = next(timeout);
    if (!r.ok) {
        r.error = std::string("expected ") + type_name(type) + ": " + r.error;
        return r;
    }
    if (r.received.packet.type != type) {
        r.ok = false;
        r.error = std::string("expected ") + type_name(type) + ", got " +
                  describe(r.received.packet) + " on " + r.received.channel;
    }
    return r;
}

Result Agent::expect_ack(uint32_t app, uint32_t conn, uint32_t status, milliseconds timeout)
{
    PacketResult r = expect(NL_PACKET_ACK, timeout);
    if (!r)
        return Result::failure(r.error);
    const Packet &p = r.packet();
    if (p.app != app || p.conn != conn || p.status != status)
        return Result::failure("expected ACK " + std::to_string(app) + ":" + std::to_string(conn) +
                               " status " + std::to_string(status) + ", got " + describe(p));
    return Result::success();
}

// Takes matching DATA packets in queue order and leaves other packets queued. For example, with
// size 10, payloads of 6 and then 4 succeed, while 6 and then 5 fail as 11 bytes.
Result Agent::collect_data(uint32_t app, uint32_t conn, size_t size, std::string *out,
                           milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    out->clear();
    for (;;) {
        for (auto it = queue_.begin(); it != queue_.end();) {
            const Packet &p = it->packet;
            if (p.type == NL_PACKET_DATA && p.app == app && p.conn == conn) {
                *out += p.payload;
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
        if (out->size() > size)
            return Result::failure("DATA " + std::to_string(app) + ":" + std::to_string(conn) +
                                   ": " + std::to_string(out->size()) + " bytes, expected " +
                                   std::to_string(size));
        if (out->size() == size)
            return Result::success();
        // A session that ends before enough data has arrived fails at once, without waiting for
        // the deadline.
        if (!current_)
            return Result::failure("DATA " + std::to_string(app) + ":" + std::to_string(conn) +
                                   ": session ended after " + std::to_string(out->size()) +
                                   " of " + std::to_string(size) + " bytes");
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look: the wake-up may have raced with the deadline.
            if (std::none_of(queue_.begin(), queue_.end(), [&](const Received &r) {
                    return r.packet.type == NL_PACKET_DATA && r.packet.app == app &&
                           r.packet.conn == conn;
                }))
                return Result::failure("DATA " + std::to_string(app) + ":" +
                                       std::to_string(conn) + ": " +
                                       std::to_string(out->size()) + " of " +
                                       std::to_string(size) + " bytes after " +
                                       std::to_string(timeout.count()) + " ms");
        }
    }
}

size_t Agent::pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

std::vector<Received> Agent::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so callers can read it without holding the lock.
    return all_;
}

std::vector<std::string> Agent::events() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

} // namespace vqe2e
