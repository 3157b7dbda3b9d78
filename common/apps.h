/* Application directory: application id to connected UNIX stream socket. */
#ifndef VQ_COMMON_APPS_H
#define VQ_COMMON_APPS_H

#include <stdint.h>
#include <sys/queue.h>

#include "appaddr.h"
#include "evt.h"
#include "log.h"
#include "net.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct application {
    uint32_t id;
    char path[108]; /* zero-terminated, at most 106 characters */
    TAILQ_ENTRY(application) entry;
} application;

typedef TAILQ_HEAD(application_list, application) application_list;

/* 0: connected (callback already ran) or pending; else a positive errno and no callback. */
int connect_application(logger *lg, uint32_t id, evt *ev, net_connect_result_cb cb,
                        void *context);
int get_applications(logger *lg, application_list **out);
application *find_application(application_list *list, uint32_t id);
void free_applications(application_list *list);

#ifdef __cplusplus
}
#endif

#endif
