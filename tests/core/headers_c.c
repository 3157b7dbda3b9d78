/* Compiled as C11: the public headers must stay usable from C. */
#include "alloc.h"
#include "apps.h"
#include "evt.h"
#include "fd-helpers.h"
#include "fdchan.h"
#include "iobuf.h"
#include "log.h"
#include "net.h"

int vq_headers_c_check(void);
int vq_headers_c_check(void)
{
    return (int)sizeof(logger) + (int)sizeof(struct fdchan) + (int)sizeof(evt_close_req);
}
