// A stand-in RDP client for the plug-in deliverables: loads one of the four libraries with
// dlopen from the build tree and drives it as its real client would: an RDP client (static
// channels with chunked data and write completions, the dynamic channel manager), a legacy
// client (size-and-buffer dynamic data, plug-in data records) or a Blast host.
//
// The client's side lives on the test thread (entry points, init and open events, dynamic
// callbacks), except the channel writes, which the plug-in makes on its I/O thread: they
// are recorded under a lock and waited for with a bound.
//
// The test executable also supplies Stream_New and Stream_Free (counted), and interposes
// notify_thread, so that every control command a library sends its I/O thread is
// recorded before it is written. One library per process (each test runs alone).
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture_logger.h"
#include "nl_codec.h"
#include "process_threads.h"
#include "shared_library.h"
#include "test_apps.h"
#include "vqrdpbr-channels.h"

namespace standin {

// The vqnl packets and the scripted applications every deliverable's test talks to.
using vqtest::close_packet;
using vqtest::data_packet;
using vqtest::described;
using vqtest::init_packet;
using vqtest::open_packet;
using vqtest::Packet;
using vqtest::AppAddress;
using vqtest::LocalApp;
using vqtest::Script;
using vqtest::Step;

// ---- the four deliverables ----

enum class Build { Full, Client, Plain, Blast };

struct BuildInfo {
    Build build;
    const char *name; // test-name friendly
    const char *path; // in the build tree
    bool entry_ex;    // VirtualChannelEntryEx and the stream writer
    bool stream_api;  // dynamic data as a wStream
    bool legacy_data; // options as plugin_data_record lists; no GetPluginData
    bool blast;       // one init call with 16-byte definitions, one init callback
};
const BuildInfo &info(Build build);
std::vector<Build> all_builds();
std::string build_name(Build build);

// ---- control commands, as the library wrote them to its I/O thread ----

struct Command {
    uint8_t type = 0xFF;
    uint32_t app = 0, conn = 0, size = 0; // IO_CONTROL_WRITE_COMPLETE
    std::string describe() const;         // "NOTIFY", "WRITE_COMPLETE 7:1 5", "STOP", ...
};

class Commands {
  public:
    static std::vector<Command> all();
    static size_t count(uint8_t type);
    // The commands other than NOTIFY, described, in order.
    static std::vector<std::string> described();
    static void clear();
    static bool wait_count(uint8_t type, size_t n, int max_ms = 10000);
};

// ---- streams supplied to the full build ----

struct Streams {
    static long live();      // made by Stream_New and not yet freed
    static long made();      // every Stream_New that returned a stream
    static void fail_next(); // the next Stream_New returns NULL
};

// ---- the library ----

class Library {
  public:
    explicit Library(Build build);
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    bool ok() const { return so_.ok(); }
    const std::string &error() const { return so_.error(); }
    const BuildInfo &build() const { return info_; }

    void *symbol(const char *name) const { return so_.symbol(name); }
    template <class T> T *data(const char *name) const { return so_.data<T>(name); }
    template <class F> F function(const char *name) const { return so_.function<F>(name); }

    // The run flag (1 while the plug-in runs).
    uint32_t operate() const;
    void *plugin_options() const;
    io_nl_write_cb writer() const;
    dyn_plugin *dyn_ctx() const;

    // ---- the plug-in's log, captured from the library's own logger ----
    // Runs the library's start-up first (as the first entry point would) with standard
    // error captured, returns what it wrote, and then captures every line at the level.
    std::string start_and_capture(int level = LOG_LEVEL_DEBUG);
    // Captures from now on (the logger must have been set up by a start-up).
    void capture(int level = LOG_LEVEL_DEBUG);
    std::vector<std::string> lines() const { return log_.lines(); }
    size_t count(const std::string &text, char level = 0) const { return log_.count(text, level); }
    bool has(const std::string &text, char level = 0) const { return log_.has(text, level); }
    bool wait_for(const std::string &text, char level = 0, int max_ms = 10000) const
    {
        return log_.wait_for(text, level, max_ms);
    }
    void clear_log() { log_.clear(); }

  private:
    BuildInfo info_;
    vqtest::SharedLibrary so_;
    vqtest::CapturedLines log_;
};

using vqtest::thread_count;
using vqtest::wait_thread_count;

// ---- static channels: the client's side of CHANNEL_ENTRY_POINTS(_EX) ----

class StaticClient {
  public:
    explicit StaticClient(Library &lib);
    ~StaticClient();

    // One channel as the plug-in registered it.
    struct Registration {
        std::string name;
        uint64_t options = 0;
        size_t def_size = 0;   // bytes per definition the call was given
        int call = 0;          // which pVirtualChannelInit call registered it
        int channels_in_call = 0;
        ULONG version = 0;
        PCHANNEL_INIT_EVENT_FN init_cb = nullptr;
        PCHANNEL_INIT_EVENT_EX_FN init_cb_ex = nullptr;
        LPVOID init_handle = nullptr; // extended form: the handle the call carried
    };
    struct OpenCall {
        std::string name;
        uint32_t handle = 0;
        UINT result = 0;
        LPVOID init_handle = nullptr;
    };
    struct Write {
        std::string bytes;
        void *user = nullptr; // the packet (plain) or the stream (extended)
        uint32_t handle = 0;
        LPVOID init_handle = nullptr;
    };

    // Results the client gives, per call in order (missing entries: 0).
    std::vector<UINT> init_results;
    std::vector<UINT> open_results;
    std::vector<UINT> close_results;
    UINT write_result = 0; // every write

    // The entry points with a record of cb_size bytes: with magic the FreeRDP form carrying
    // extended_data at 48; without it, at_40 is stored at offset 40 (the 56-byte form).
    BOOL enter(uint32_t cb_size, bool magic, void *extended_data, void *at_40 = nullptr);
    BOOL enter_ex(uint32_t cb_size, bool magic, void *extended_data);
    // As FreeRDP 2 calls them: the 80-byte records with the magic number.
    BOOL enter_freerdp(void *args) { return enter(80, true, args); }
    BOOL enter_freerdp_ex(void *args) { return enter_ex(80, true, args); }
    LPVOID ex_init_handle() const { return const_cast<StaticClient *>(this); }

    std::vector<Registration> registrations() const;
    int init_calls() const;

    // Init events to every registered channel, "VQNLW3" first (one callback in the Blast
    // build).
    void event(UINT event, const std::string &data = std::string());
    void connect(const std::string &server = "agent.test") { event(CHANNEL_EVENT_CONNECTED, server); }
    void disconnect() { event(CHANNEL_EVENT_DISCONNECTED); }
    void terminate() { event(CHANNEL_EVENT_TERMINATED); }
    // One init event to one channel's callback only.
    void event_to(const std::string &name, UINT event);

    std::vector<OpenCall> opens() const;
    std::vector<uint32_t> closes() const;
    uint32_t handle_of(const std::string &name) const; // as last opened; 0 if never

    // The agent's bytes on a channel, in chunks of at most chunk bytes with the FIRST and
    // LAST flags and the total length, as the client reassembles nothing.
    void deliver(const std::string &bytes, const std::string &channel = "VQNLW3",
                 size_t chunk = 1600);
    // A raw open event (any event type) to the channel's open callback.
    void open_event(const std::string &channel, UINT event, void *data, uint32_t length,
                    uint32_t total, uint32_t flags);

    // Writes the plug-in made, in order.
    bool wait_writes(size_t n, int max_ms = 10000);
    std::vector<Write> take_writes();
    size_t write_count() const;
    // Reports a write done (or cancelled) on the write channel, as the client's thread does.
    void complete(const Write &w, bool cancelled = false);
    // Takes and completes writes until pred holds for the packets seen so far (every
    // completed packet is appended to seen); false after max_ms.
    bool pump(std::vector<vqtest::Packet> &seen,
              const std::function<bool(const std::vector<vqtest::Packet> &)> &pred,
              int max_ms = 10000);

  private:
    friend struct StaticHooks;
    Library &lib_;
    bool ex_ = false;
    CHANNEL_ENTRY_POINTS_FREERDP record_{};
    CHANNEL_ENTRY_POINTS_FREERDP_EX record_ex_{};
    mutable std::mutex mutex_;
    std::condition_variable written_;
    std::vector<Registration> registrations_;
    int init_calls_ = 0;
    std::vector<OpenCall> opens_;
    std::vector<uint32_t> closes_;
    int open_calls_ = 0, close_calls_ = 0;
    std::vector<Write> writes_;
    PCHANNEL_OPEN_EVENT_FN open_cb_ = nullptr;
    PCHANNEL_OPEN_EVENT_EX_FN open_cb_ex_ = nullptr;
    uint32_t next_handle_ = 101;
};

// ---- dynamic channels: the client's drdynvc side ----

class DynamicClient {
  public:
    explicit DynamicClient(Library &lib);
    ~DynamicClient();

    struct Channel {
        IWTSVirtualChannel iface{}; // first: the plug-in writes through it
        DynamicClient *owner = nullptr;
        std::string name;
        IWTSVirtualChannelCallback *callback = nullptr;
        bool open = false;
    };
    struct Listener {
        std::string name;
        ULONG flags = 0;
        IWTSListenerCallback *callback = nullptr;
    };

    // Plug-in data (ADDIN_ARGV), handed out by GetPluginData.
    std::vector<std::string> args;
    UINT register_result = 0;
    std::vector<UINT> listener_results; // per CreateListener call
    UINT write_result = 0;
    // When set (before enter), every write is handed here on the plug-in's I/O thread
    // instead of being recorded: for streams too long to keep.
    std::function<void(const std::string &channel, const uint8_t *data, size_t size)> on_write;

    UINT enter();
    int get_plugin_data_calls() const { return get_plugin_data_calls_; }
    int register_calls() const { return register_calls_; }
    IWTSPlugin *plugin() const { return plugin_; }
    UINT initialize();
    UINT terminate();
    std::vector<Listener> listeners() const;
    IWTSListenerCallback *listener(const std::string &name) const;

    // A new channel on the named listener (the client's OnNewChannelConnection, then OnOpen
    // when accepted); result of OnNewChannelConnection. The channel is returned in out.
    UINT open(const std::string &name, Channel **out = nullptr);
    // Data from the agent: a stream (at offset skip of a larger buffer) or size and buffer,
    // as the build takes it.
    UINT send(Channel *channel, const std::string &bytes, size_t skip = 0);
    UINT close(Channel *channel);

    // Writes on any channel, in order: (channel name, bytes).
    bool wait_writes(size_t n, int max_ms = 10000);
    std::vector<std::pair<std::string, std::string>> take_writes();
    // Waits until pred holds for the packets written so far (appended to seen).
    bool collect(std::vector<vqtest::Packet> &seen,
                 const std::function<bool(const std::vector<vqtest::Packet> &)> &pred,
                 int max_ms = 10000);

  private:
    friend struct DynamicHooks;
    struct EntryPoints {
        IDRDYNVC_ENTRY_POINTS iface;
        DynamicClient *owner;
    };
    struct Manager {
        IWTSVirtualChannelManager iface;
        DynamicClient *owner;
    };
    Library &lib_;
    EntryPoints entry_{};
    Manager manager_{};
    std::vector<char *> argv_;
    ADDIN_ARGV addin_{};
    IWTSPlugin *plugin_ = nullptr;
    std::string plugin_name_;
    int get_plugin_data_calls_ = 0;
    int register_calls_ = 0;
    int listener_calls_ = 0;
    std::vector<Listener> listeners_;
    std::vector<std::unique_ptr<Channel>> channels_;
    mutable std::mutex mutex_;
    std::condition_variable written_;
    std::vector<std::pair<std::string, std::string>> writes_;
};

} // namespace standin
