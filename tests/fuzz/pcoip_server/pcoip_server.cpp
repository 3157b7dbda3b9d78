// The PCoIP plug-in's receive path in the server role (the agent): the client side's
// packets as the channel delivers them; the agent offers its applications with OPEN, and the
// peer's ACK connects them (socketpair application sockets). See pcoip_rx_harness.h for the
// input's layout.
#include "pcoip_rx_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return pcoipfuzz::run(PCOIP_ROLE_SERVER, data, size);
}
