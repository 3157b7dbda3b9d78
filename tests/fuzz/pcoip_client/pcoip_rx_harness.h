// The PCoIP plug-in's receive path in one role, driven on the calling thread: the bytes of
// the channel are handed to the receive job (pcoip_rx_cb) through a stand-in host table, in
// receives of a size the input picks, on a context set up as a session would set it up but
// without its worker threads. Shared by both roles' harnesses (pcoip_rx_harness.cpp).
//
// The program links with --wrap for the calls through which the plug-in reaches its
// threads and applications, so no thread, process or listening socket is made per input:
//  - worker_submit and its _nowait and _cancellable forms: a packet for the transmit worker is checked at once
//    (vqfuzz::OutputCheck; every job of the transmit worker is one packet, or an empty job
//    that stands for the next of the receive worker's answers); a job for the
//    control worker is kept and run on this thread after the receive that caused it, as the
//    control worker would run it.
//  - connect: an application id's socket is one end of a socketpair whose other end the
//    harness holds, or a refusal, as the input decides.
//  - pthread_create/pthread_join: a client's I/O thread is either run to its end at once
//    (its application has sent its bytes and ended its sending side, so the thread reads
//    them, turns them into DATA, writes what output is waiting, and asks for the client's
//    end at the end of the stream, then returns) or handed out as a thread that
//    has not run yet and is joined without running (its application stays silent; the
//    output pool is then written by the drain that precedes the socket's close). Both are
//    orders the real threads can take. Every such thread must be joined exactly once.
//  - vq_malloc/vq_calloc/vq_realloc/vq_free: a live count of the blocks, which must be back
//    to the logger's own after the per-input reset.
//
// An input connects at most kMaxConnections application sockets; past them every
// application is nowhere (a few channels reach every path; hundreds only cost descriptors).
//
// Input: 7 bytes of setup, then the channel's bytes.
//   [0] the allocation to fail (0: none), counted from the first receive
//   [1] the submission (transmit or control) of the receive path to fail (0: none)
//   [2] bytes per receive (0: all at once)
//   [3..6] the applications: app id % 4 picks one; its low 3 bits say what is there
//          (see AppKind), the high 5 bits how many bytes it sends before it stops sending.
// In the server role the agent offers the ids 4..7 whose application is there, before the
// first receive and after each of the next kMaxScans receives (one scan per receive: a
// channel the application ended is offered again every tenth scan, as the agent does once a
// second).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pcoip-plugin.h" // PCOIP_ROLE_*

namespace pcoipfuzz {

// One input in the given role (PCOIP_ROLE_CLIENT or PCOIP_ROLE_SERVER); always 0.
int run(uint32_t role, const uint8_t *data, size_t size);

} // namespace pcoipfuzz
