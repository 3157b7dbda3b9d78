/* Compiled as C11: the pool, queue and worker headers must stay usable from C. */
#include "dynqueue.h"
#include "pcoip-log.h"
#include "vpool.h"
#include "worker.h"

int vq_pcoip_headers_c_check(void);
int vq_pcoip_headers_c_check(void) { return (int)sizeof(vpool) + (int)sizeof(struct worker); }
