/* The bridge's header is C: the daemon around it may be written in either language. */
#include "nlwks.h"

int nlwks_header_c_compiles(void)
{
    return NLWKS_MESSAGE_MAX + (int)sizeof(nlwksbr) + (int)sizeof(nlwks_conn);
}
