/* The PCoIP channel plug-in vqpcoipbr as its loading process sees it: the four entry points,
 * the two callbacks it hands over, and the loading process's function table. Plain C. */
#ifndef VQ_PCOIP_VQPCOIPBR_H
#define VQ_PCOIP_VQPCOIPBR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The one channel the plug-in registers for and opens; it carries both directions. */
#define PCOIP_CHANNEL_NAME "vqnl_vchan"

/* Connect events: the client side reports event 0 with a state (1 connected, 0 gone), the
 * server side event 1 when a session connects. */
#define PCOIP_CONNECT_EVENT_CLIENT 0u
#define PCOIP_CONNECT_EVENT_SERVER 1u
#define PCOIP_CONNECT_STATE_GONE 0u
#define PCOIP_CONNECT_STATE_CONNECTED 1u
/* Channel event: bytes wait to be received. */
#define PCOIP_EVENT_RX_DATA 4u
/* Send result: the channel is busy; the count stored was taken all the same. */
#define PCOIP_SEND_BUSY (-505)

typedef void (*pcoip_connect_cback)(void *ctx, uint32_t unused, uint32_t event, uint32_t *state);
typedef void (*pcoip_event_cback)(void *ctx, uint32_t unused, uint32_t event, void *unused_data);

/* The loading process's function table: 8-byte slots; the plug-in calls only the named ones.
 * Handles and counts are unsigned 32-bit, results signed 32-bit. */
typedef struct vchan_api {
    void (*unused_0)(void);
    int32_t (*pcoip_vchan_register_connect_cback)(const char *name, pcoip_connect_cback cb,
                                                  void *ctx, uint32_t *reg_handle);
    int32_t (*vchan_unregister_connect_cback)(uint32_t reg_handle);
    int32_t (*vchan_open)(const char *name, uint32_t a, uint32_t b, uint32_t c,
                          pcoip_event_cback cb, void *ctx, uint32_t *chan);
    void (*unused_32)(void);
    int32_t (*vchan_close)(uint32_t chan, uint32_t flag, uint32_t zero);
    void (*unused_48)(void);
    int32_t (*pcoip_vchan_send)(uint32_t chan, const void *data, uint32_t count,
                                uint32_t *sent, uint32_t zero);
    void (*unused_64)(void);
    int32_t (*vchan_receive)(uint32_t chan, void *buf, uint32_t count, uint32_t *received,
                             uint32_t zero);
    void (*unused_80)(void);
    int32_t (*vchan_rx_size)(uint32_t chan, uint32_t *pending);
} vchan_api;

#if defined(__cplusplus)
#define VQ_PCOIP_STATIC_ASSERT static_assert
#else
#define VQ_PCOIP_STATIC_ASSERT _Static_assert
#endif
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
VQ_PCOIP_STATIC_ASSERT(offsetof(vchan_api, pcoip_vchan_register_connect_cback) == 8, "slot 8");
VQ_PCOIP_STATIC_ASSERT(offsetof(vchan_api, vchan_unregister_connect_cback) == 16, "slot 16");
VQ_PCOIP_STATIC_ASSERT(offsetof(vchan_api, vchan_open) == 24, "slot 24");
VQ_PCOIP_STATIC_ASSERT(offsetof(vchan_api, vchan_close) == 40, "slot 40");
VQ_PCOIP_STATIC_ASSERT(offsetof(vchan_api, pcoip_vchan_send) == 56, "slot 56");
VQ_PCOIP_STATIC_ASSERT(offsetof(vchan_api, vchan_receive) == 72, "slot 72");
VQ_PCOIP_STATIC_ASSERT(offsetof(vchan_api, vchan_rx_size) == 88, "slot 88");
#endif

/* Entry points: 1 after storing a new context through ctx_out, 0 with nothing stored. The
 * second argument is not used. */
int32_t pcoip_vchan_plugin_client_init(vchan_api *api, void *unused, void **ctx_out);
int32_t pcoip_vchan_plugin_server_init(vchan_api *api, void *unused, void **ctx_out);
/* End a context (null allowed): any standing session is torn down, the channel closed and
 * the connect callback unregistered before the context is freed. Always 1. */
int32_t pcoip_vchan_plugin_client_exit(void *ctx);
int32_t pcoip_vchan_plugin_server_exit(void *ctx);

#ifdef __cplusplus
}
#endif

#endif
