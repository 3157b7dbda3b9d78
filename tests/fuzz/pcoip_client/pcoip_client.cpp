// The PCoIP plug-in's receive path in the client role: the agent's packets as the channel
// delivers them, TRANSIT with embedded packets allowed, real (socketpair) application
// sockets behind OPEN. See pcoip_rx_harness.h for the input's layout.
#include "pcoip_rx_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return pcoipfuzz::run(PCOIP_ROLE_CLIENT, data, size);
}
