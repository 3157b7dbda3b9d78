#include "vqpcoipbr.h"

/* The host's table as a C program fills it. */
static vchan_api table;
vchan_api *vqpcoipbr_header_c_table(void) { return &table; }
