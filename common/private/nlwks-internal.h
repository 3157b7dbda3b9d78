/* Inside the bridge: the packet side (nlwks.cpp) and the application side (nlwks-app.cpp)
 * call each other through these. C++ only.
 * Names tell the layer: the application side's functions are nlwks_app_*, those of its
 * bridge-options exchange nlwks_brdata_*, and the two ends of a channel the packet side
 * calls, nlwks_close_app and nlwks_end_app (its name is in the log lines); every other
 * nlwks_* belongs to the packet side. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nlwks.h"

/* Senders: queue one packet in `out` and call the output callback; a packet that cannot be
 * queued fails the bridge instead (false). Whether it was queued cannot be read off `out`
 * afterwards: the output callback may have taken it already. */
void nlwks_send_init(nlwksbr *bridge, uint32_t version, uint32_t options);
bool nlwks_send_ask(nlwksbr *bridge, uint32_t app, uint32_t conn, uint32_t status);
void nlwks_send_close(nlwksbr *bridge, uint32_t app, uint32_t conn);
bool nlwks_send_data(nlwksbr *bridge, uint32_t app, uint32_t conn, const uint8_t *data,
                     size_t size);
void nlwks_set_failed(nlwksbr *bridge);
/* A channel leaves its bridge: what it still has queued no longer counts toward the input
 * mark (its socket may go on writing it out). */
void nlwks_unqueue(nlwks_conn *record);

void nlwks_reset(nlwksbr *bridge);
size_t nlwks_packet_size(iobuf *buf);
void nlwks_skip_packet(iobuf *buf);
void nlwks_process_packet(nlwksbr *bridge, const uint8_t *packet, size_t total);
void nlwks_process_init(nlwksbr *bridge, const uint8_t *packet);
void nlwks_process_data(nlwksbr *bridge, const uint8_t *packet);
void nlwks_process_open(nlwksbr *bridge, const uint8_t *packet);
void nlwks_process_close(nlwksbr *bridge, const uint8_t *packet);
void nlwks_process_transit(nlwksbr *bridge, const uint8_t *packet);

nlwks_conn *nlwks_find_conn(nlwksbr *bridge, uint32_t app, uint32_t conn);
nlwks_transit *nlwks_find_transit(nlwksbr *bridge, uint32_t id);
void nlwks_free_transit(nlwks_transit *record);

/* The application side. */
extern "C" void nlwks_app_open_cb(int status, int fd, void *record);
void nlwks_close_app(nlwks_conn *record);
/* The agent's CLOSE: the channel ends at once, its socket lingers to write out what came
 * before the CLOSE and to end the application's stream cleanly, also with nothing queued. */
void nlwks_end_app(nlwks_conn *record);
/* Closes the sockets the bridge's channels left lingering, dropping what they hold. */
void nlwks_app_drop_lingering(nlwksbr *bridge);
/* At the bridge's free: the lingering sockets go on (alive) or are dropped (failed). */
void nlwks_app_leave_lingering(nlwksbr *bridge);
/* Arms reading again on every channel that rests for the high mark. */
void nlwks_app_resume(nlwksbr *bridge);
/* Unlinks a record without touching its channel (a refused OPEN has none); its memory goes
 * at the start of the next pass. */
void nlwks_app_release(nlwks_conn *record);
/* connect_application for the record's channel; out of descriptors, lingering sockets give
 * some back and it is tried once more; a refusal for want of one is logged. */
int nlwks_app_connect(nlwks_conn *record);
