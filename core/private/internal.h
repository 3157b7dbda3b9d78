/* Helpers private to the core library's sources (on the include path of vqlog and vqcore
 * only). Every source defines VQ_SRC, its file name as it appears in log lines and assertion
 * reports, before using them. */
#ifndef VQ_CORE_INTERNAL_H
#define VQ_CORE_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "alloc.h"
#include "assert-log.h"
#include "iobuf.h"
#include "log.h"

#endif
