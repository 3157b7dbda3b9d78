/* Job queue of a worker: items are recycled through a free list and released only when the
 * queue is destroyed. No lock of its own: the worker guards it. */
#ifndef VQ_PCOIP_DYNQUEUE_H
#define VQ_PCOIP_DYNQUEUE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An item's data area is at least this large, so small jobs of any size share items. */
#define DYNQUEUE_MIN_CAPACITY 4096

enum dynqueue_item_state {
    DYNQUEUE_ITEM_FREE = 0,
    DYNQUEUE_ITEM_ALLOCATED = 1, /* handed to a submitter that is filling it */
    DYNQUEUE_ITEM_QUEUED = 2,    /* waiting for the worker */
    DYNQUEUE_ITEM_TAKEN = 3,     /* on no list; its holder gives it back */
};

/* One heap block: this header, then the data area. */
typedef struct dynqueue_item {
    uint8_t *data;     /* the data area, right behind the header */
    uint64_t capacity; /* size of the data area */
    uint32_t state;    /* enum dynqueue_item_state */
    struct dynqueue_item *prev;
    struct dynqueue_item *next;
    uint64_t size; /* bytes of the current job; capacity while the item is free */
} dynqueue_item;

typedef struct dynqueue_list {
    dynqueue_item *head;
    dynqueue_item *tail;
} dynqueue_list;

typedef struct dynqueue {
    dynqueue_list free_list;      /* free items, reused first fit in list order */
    dynqueue_list allocated_list; /* allocated items */
    dynqueue_list queued_list;    /* queued items, oldest first */
} dynqueue;

/* Zeroes the record and puts count free items of max(size, 4096) bytes on free_list.
 * 0, or -1 with nothing left allocated. */
int32_t dynqueue_init(dynqueue *queue, uint32_t count, uint64_t size);
/* Releases every item on the three lists (taken items are not seen). */
void dynqueue_deinit(dynqueue *queue);
/* An allocated item whose data area holds at least size bytes, its size set to size; NULL
 * only when a new item is needed and cannot be allocated. */
dynqueue_item *dynqueue_alloc(dynqueue *queue, uint64_t size);
/* Gives an item back for reuse, from any state. */
void dynqueue_free(dynqueue *queue, dynqueue_item *item);
/* Moves an allocated item to the tail of queued_list. */
void dynqueue_enqueue(dynqueue *queue, dynqueue_item *item);
/* Takes the oldest queued item, or NULL when nothing is queued. */
dynqueue_item *dynqueue_get(dynqueue *queue);

#ifdef __cplusplus
}
#endif

#endif
