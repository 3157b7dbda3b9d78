/*
 * Moves the application's next whole handshake unit from src to dst, consuming src only once dst
 * took all of it; failures mark the channel.
 */
#include "nlhandshake.h"

#include "fdchan.h"
#include "iobuf.h"

extern "C" int nlhandshake_cut(fdchan *ch, int waiting, uint32_t app, iobuf *src, iobuf *dst)
{
    int64_t unit = nlhandshake_unit(waiting, app, iobuf_rptr(src), iobuf_size(src));
    if (unit == 0)
        return 0;
    if (unit < 0 || iobuf_write(dst, iobuf_rptr(src), (size_t)unit) != (size_t)unit) {
        fdchan_set_error(ch, -1);
        return -1;
    }
    iobuf_mark_read(src, (size_t)unit);
    return 1;
}
