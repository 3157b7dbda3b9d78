/* The application directory's parsing of one configuration entry, apart from the scan so
 * that it can be driven on its own. */
#ifndef VQ_COMMON_APPS_INTERNAL_H
#define VQ_COMMON_APPS_INTERNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define APPS_PATH_SIZE 108

/* The path the scan looks at for an entry name of the configuration directory (cut as the
 * scan cuts it, zero-filled), and whether its name carries an application id ("..._<n>"):
 * 1 and *id set, or 0. */
int apps_parse_entry(const char *name, char path[APPS_PATH_SIZE], uint32_t *id);

#ifdef __cplusplus
}
#endif

#endif
