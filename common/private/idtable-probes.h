/* For tests: how much work the table's layout costs, counted rather than timed. */
#pragma once

#include <stdint.h>

#include "../idtable.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The slots that finding every record once looks at: for each record, 1 + its distance from
 * its home slot. Keys that hash like random ones cost about 1.5 per record in a table at
 * most half full; ids that share one home cost about half their number each. */
uint64_t idtable_probes(const idtable *table);

#ifdef __cplusplus
}
#endif
