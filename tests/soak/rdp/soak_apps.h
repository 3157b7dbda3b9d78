// The applications of the RDP soak, in processes of their own: a host forked before the
// plug-in is loaded (so that it forks again from a single-threaded process) serves the
// ordinary channels on one listener and forks, on request, an application per channel that
// the soak kills with SIGKILL while it streams.
//
// Each connection starts with a Hello from the agent (inside the first DATA); from then on
// both directions carry pattern bytes (soak_support.h), checked where they arrive. What an application
// has checked is shared with the agent through a Slot in memory mapped before the fork.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace soak {

// ---- what agent and application share ----

enum class Mode : uint32_t {
    AppClose,   // both ways in full, then the application closes
    AgentClose, // both ways in full, then the agent sends CLOSE
    Reset,      // the application resets its socket (SO_LINGER 0) after `limit` bytes
    Kill,       // the agent kills the application once `limit` bytes have arrived
};
const char *mode_name(Mode mode);

// The first bytes the agent sends on a channel.
struct Hello {
    uint32_t magic;
    uint32_t slot;
    uint64_t cycle;
    uint64_t bytes; // each way in a full stream
    uint64_t limit; // Reset: bytes the application sends before the reset
    uint32_t mode;
    uint32_t pad;
};
constexpr uint32_t kHelloMagic = 0x4b534f53; // "SOSK"

// One per live channel; read and written with __atomic builtins on both sides.
struct Slot {
    uint64_t cycle;    // the cycle the agent runs in this slot
    uint64_t received; // agent bytes the application has checked
    uint64_t bad;      // 0, or 1 + the offset of the first wrong byte
    uint32_t finished; // the application has checked and sent everything
    uint32_t pad;
};

// Slots in memory shared with every process forked afterwards; never unmapped.
Slot *map_slots(size_t count);

// ---- the application host ----

class AppHost {
  public:
    // Forks the host, serving application `app_id` on its abstract name; the slots must be
    // mapped already. ok() once the host listens.
    AppHost(uint32_t app_id, Slot *slots, size_t slot_count);
    ~AppHost(); // ends the host and every application it forked
    AppHost(const AppHost &) = delete;
    AppHost &operator=(const AppHost &) = delete;

    bool ok() const { return pid_ > 0; }
    const char *error() const { return error_; }
    // An application of its own, listening on application `app_id` for one connection,
    // in a process of its own; its pid, or -1.
    pid_t spawn(uint32_t app_id);
    // SIGKILL for an application that spawn made and that has not ended yet.
    bool kill_app(pid_t pid);

  private:
    pid_t pid_ = -1;
    int command_ = -1; // to the host
    int reply_ = -1;   // from the host
    const char *error_ = "";
};

} // namespace soak
