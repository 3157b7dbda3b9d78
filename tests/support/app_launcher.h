// Killable applications for the soaks: real processes, so that a cycle can end with a
// SIGKILL of the application while it streams. They are forked by a small launcher process
// that is itself forked before the soak starts any thread or opens any socket: an
// application then inherits no descriptor of the code under test (a socket held by a child
// would outlive its close) and no thread state, and every fork happens in a single-threaded
// process.
//
// The soak asks for an application (AppRequest) and may ask for it to be killed; the
// launcher tells when it listens and when it has ended (AppEvent, over a pipe). What an
// application has checked lives in an AppSlot in memory shared before the fork, so a killed
// one leaves its figures behind.
//
// Every stream carries the byte pattern below, checked byte by byte where it arrives.
//
// Worked example (one channel, the soak's side):
//   AppLauncher apps;                       // first thing in main()
//   apps.start(slots);
//   AppRequest r{};
//   r.id = r.app = 4000; r.slot = 0; r.mode = AppMode::PeerCloses; r.bytes = 65536;
//   r.seed_in = pattern_seed(4000, 0);      // what the soak sends
//   r.seed_out = pattern_seed(4000, 1);     // what the application sends
//   apps.launch(r);
//   ... on AppEventKind::Ready: open the channel to "vqnl4000", stream both ways;
//   ... once all arrived and apps.slot(0)->received == 65536: close the channel;
//   ... on AppEventKind::Exited: WIFEXITED(status) && WEXITSTATUS(status) == APP_OK.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace vqtest {

// ---- the byte pattern of a stream ----

// Byte k of a stream is byte k % 8 of a hash of the stream's seed and k / 8: a byte lost,
// doubled or moved anywhere in the stream is seen, and so is a byte of another stream.
// A 64-bit mixer (also for choices derived from a number).
uint64_t mix64(uint64_t x);
// The seed of one direction (0 or 1) of one channel (below 2^63).
uint64_t pattern_seed(uint64_t channel, int direction);
void pattern_fill(uint64_t seed, uint64_t offset, uint8_t *out, size_t n);
// The index of the first byte of data that is not the pattern at offset, or n.
size_t pattern_check(uint64_t seed, uint64_t offset, const uint8_t *data, size_t n);

// ---- what an application does ----

enum class AppMode : uint32_t {
    AppCloses,  // streams both ways, then closes its socket
    PeerCloses, // streams both ways, then waits for the peer to close
    Reset,      // reads and sends `limit` bytes, then resets its socket (SO_LINGER 0) with
                // bytes of the peer unread, so that the peer's read fails
    Killed,     // streams both ways, then waits for its SIGKILL
    Echo,       // writes back whatever arrives, until the end of the stream
};
const char *app_mode_name(AppMode mode);

// Where an application listens, for its id: the abstract name "vqnl<app>", or the path
// "/tmp/vqnl/srv/<app>", which it removes once a connection is taken (offered once).
enum class AppListen : uint32_t { Abstract, AgentPath };

struct AppRequest {
    uint32_t id;   // the soak's name for the application, in its events and to kill it
    uint32_t app;  // the application id of its address
    uint32_t slot; // its AppSlot; not with hello
    AppMode mode;
    AppListen listen_on;
    // 0: one connection, the rest of this request. 1: any number of connections at once,
    // each opened by an AppHello from the peer that gives its slot, mode, sizes and seeds.
    uint32_t hello;
    uint64_t bytes;    // each way
    uint64_t limit;    // Reset: the bytes read and sent before the reset
    uint64_t seed_in;  // the pattern of the bytes that arrive
    uint64_t seed_out; // the pattern of the bytes it sends
};

// The first bytes on a connection of an application launched with hello.
struct AppHello {
    uint32_t magic; // kAppHelloMagic
    uint32_t slot;
    uint64_t owner; // written to the slot only while its owner is this
    uint64_t bytes, limit;
    uint64_t seed_in, seed_out;
    uint32_t mode; // an AppMode
    uint32_t pad;
};
constexpr uint32_t kAppHelloMagic = 0x4b534f53; // "SOSK"

// An application's progress, shared with the soak; read and written with __atomic builtins.
struct AppSlot {
    uint64_t owner;    // hello: the connection's AppHello owner, set by the soak
    uint64_t received; // bytes that arrived and were the pattern, up to the first wrong one
    uint64_t bad;      // 0, or 1 + the offset of the first byte out of place (or beyond the end)
    uint32_t accepted; // the connection was taken
    uint32_t finished; // every byte checked and sent
    uint32_t reset;    // the socket was reset
    uint32_t failure;  // 0, or the AppExit of a connection that failed
};
// Zeroes the slot for its next owner.
void app_slot_claim(AppSlot *slot, uint64_t owner);
inline uint64_t app_slot_load(const uint64_t *field)
{
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}
inline uint32_t app_slot_load(const uint32_t *field)
{
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}

// Exit statuses of an application that gives up; also AppSlot::failure.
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
// "was ended by signal 9", "saw its stream end early (exit 15)", ...
const char *app_status_text(int status, char *buf, size_t size);

enum class AppEventKind : int32_t { Ready = 1, Exited = 2 };

struct AppEvent {
    uint32_t id;
    AppEventKind kind;
    int32_t pid;
    int32_t status; // Exited: the wait status (no listener: as exit APP_NO_LISTEN; no fork: 127)
};

class AppLauncher {
  public:
    AppLauncher() = default;
    // The launcher kills and reaps every application left, then ends.
    ~AppLauncher();
    AppLauncher(const AppLauncher &) = delete;
    AppLauncher &operator=(const AppLauncher &) = delete;

    // Forks the launcher with room for `slots` slots; call before any thread or socket.
    // False with errno set.
    bool start(uint32_t slots);
    // Asks for one application (its slot zeroed first, unless hello); its Ready event
    // follows once it listens.
    bool launch(const AppRequest &request);
    // SIGKILL for the application `id` if it has not been reaped yet (so never another
    // process that got its pid); its Exited event tells.
    bool kill(uint32_t id);

    int event_fd() const { return events_; } // readable: next_event
    // 1: an event in *e; 0: none within max_ms (0: do not wait); -1: the launcher ended.
    int next_event(AppEvent *e, int max_ms = 0);
    AppSlot *slot(uint32_t i) { return slots_ + i; }

  private:
    pid_t pid_ = -1;
    int requests_ = -1;
    int events_ = -1;
    AppSlot *slots_ = nullptr;
    size_t slots_size_ = 0;
    unsigned char buf_[64 * sizeof(AppEvent)];
    size_t have_ = 0;
};

} // namespace vqtest
