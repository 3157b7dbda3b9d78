// The soak's applications: real processes, one per channel, so that a cycle can end with a
// SIGKILL of the application while it streams. They are forked by a small launcher process
// that is itself forked before the soak starts any thread or opens any socket: an
// application then inherits no descriptor of the soak (a WebSocket socket held by a child
// would outlive its close) and no thread state.
#pragma once

#include <stdint.h>
#include <sys/types.h>

namespace soakws {

enum class AppMode : uint32_t {
    AppCloses,  // streams both ways, then closes its socket
    PeerCloses, // streams both ways, then waits for the bridge to close
    Reset,      // closes with SO_LINGER 0 once reset_at bytes have arrived
    Killed,     // streams until it gets SIGKILL (never sends its last byte)
    Echo,       // writes back whatever arrives, until the end of the stream
};

// What an application asks of itself.
struct AppSpec {
    uint32_t cycle;
    uint32_t app; // listens on the abstract name "vqnl<app>"
    uint32_t slot;
    AppMode mode;
    uint64_t bytes;    // each way
    uint64_t reset_at; // Reset: bytes received before the reset
};

// An application's progress, in memory shared with the soak, so that even a killed one
// leaves its figures behind.
struct AppSlot {
    uint64_t received; // bytes that arrived and were the pattern
    uint32_t bad;      // 1: a byte was not the pattern, or more bytes came than were sent
    uint32_t pad;
};

enum class AppEventKind : int32_t { Ready = 1, Exited = 2 };

// From the launcher to the soak.
struct AppEvent {
    uint32_t app;
    AppEventKind kind;
    int32_t pid;
    int32_t status; // Exited: the wait status
};

// Exit statuses of an application that gives up.
enum AppExit {
    APP_OK = 0,
    APP_NO_LISTEN = 10,
    APP_NO_PEER = 11,
    APP_STALLED = 12,
    APP_EXTRA_BYTES = 13,
    APP_WRONG_BYTE = 14,
    APP_EARLY_END = 15,
    APP_IO_ERROR = 16,
};
const char *app_exit_text(int code);

class Launcher {
  public:
    // Forks the launcher with room for `slots` slots; call before any thread or socket.
    bool start(uint32_t slots);
    ~Launcher(); // the launcher kills and reaps every application left, then ends

    // Asks for one application; its Ready event follows once it listens.
    bool launch(const AppSpec &spec);
    int event_fd() const { return events_; } // readable: read_events
    // Reads the events that are waiting (non-blocking); false when the launcher ended.
    template <class F> bool read_events(F on_event);
    AppSlot *slot(uint32_t i) { return slots_ + i; }

  private:
    bool read_more();
    pid_t pid_ = -1;
    int requests_ = -1;
    int events_ = -1;
    AppSlot *slots_ = nullptr;
    size_t slots_size_ = 0;
    unsigned char buf_[64 * sizeof(AppEvent)];
    size_t have_ = 0;
};

template <class F> bool Launcher::read_events(F on_event)
{
    bool alive = read_more();
    size_t off = 0;
    for (; have_ - off >= sizeof(AppEvent); off += sizeof(AppEvent)) {
        AppEvent e;
        __builtin_memcpy(&e, buf_ + off, sizeof e);
        on_event(e);
    }
    __builtin_memmove(buf_, buf_ + off, have_ - off);
    have_ -= off;
    return alive;
}

} // namespace soakws
