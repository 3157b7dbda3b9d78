/* The engine's header is C: channel bindings may be written in either language. */
#include "vqrdpbr.h"

int vqrdpbr_header_c_compiles(void) { return NL_HEADER_SIZE + (int)sizeof(nl_channel); }
