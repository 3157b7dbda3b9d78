/* The plug-in's one logger, shared by all its contexts and threads. */
#ifndef VQ_PCOIP_LOG_H
#define VQ_PCOIP_LOG_H

#include "log.h"

#ifdef __cplusplus
extern "C" {
#endif

extern logger pcoip_logger;

#ifdef __cplusplus
}
#endif

#endif
