/*
 * Keeps job items on three doubly linked lists by state (free, allocated, queued), while a taken
 * item sits on none. dynqueue_alloc reuses the first free item that is large enough or makes a new
 * one. The submitter fills it, dynqueue_enqueue moves it to the queued tail, dynqueue_get unlinks
 * the oldest, and dynqueue_free returns it from any state. An item's state must match the list it
 * is on, since freeing picks the list to unlink from by state.
 */
#include "dynqueue.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "alloc.h"

static void dynqueue_list_append(dynqueue_list *list, dynqueue_item *item)
{
    item->next = NULL;
    item->prev = list->tail;
    if (list->tail)
        list->tail->next = item;
    else
        list->head = item;
    list->tail = item;
}

static void dynqueue_list_remove(dynqueue_list *list, dynqueue_item *item)
{
    if (item->prev)
        item->prev->next = item->next;
    else
        list->head = item->next;
    if (item->next)
        item->next->prev = item->prev;
    else
        list->tail = item->prev;
    item->prev = NULL;
    item->next = NULL;
}

static dynqueue_list *dynqueue_list_of(dynqueue *queue, uint32_t state)
{
    switch (state) {
    case DYNQUEUE_ITEM_FREE:
        return &queue->free_list;
    case DYNQUEUE_ITEM_ALLOCATED:
        return &queue->allocated_list;
    case DYNQUEUE_ITEM_QUEUED:
        return &queue->queued_list;
    default:
        return NULL; // taken: on no list
    }
}

// Header and data area in one block. A size whose block would not fit in size_t gets no
// item rather than a wrapped, too small block.
static dynqueue_item *dynqueue_create_item(uint64_t size, dynqueue_list *list)
{
    // Small jobs share a minimum block: size 100 gives capacity 4096 with size still 100, while
    // size 10000 gives capacity 10000.
    uint64_t capacity = size > DYNQUEUE_MIN_CAPACITY ? size : DYNQUEUE_MIN_CAPACITY;
    if (capacity > SIZE_MAX - sizeof(dynqueue_item))
        return NULL;
    dynqueue_item *item =
        static_cast<dynqueue_item *>(vq_malloc(sizeof(dynqueue_item) + capacity));
    if (!item)
        return NULL;
    item->data = reinterpret_cast<uint8_t *>(item + 1);
    item->capacity = capacity;
    item->size = size;
    item->state = DYNQUEUE_ITEM_ALLOCATED;
    dynqueue_list_append(list, item);
    return item;
}

static void dynqueue_release_list(dynqueue_list *list)
{
    dynqueue_item *item = list->head;
    while (item) {
        dynqueue_item *next = item->next;
        vq_free(item);
        item = next;
    }
    list->head = NULL;
    list->tail = NULL;
}

extern "C" {

int32_t dynqueue_init(dynqueue *queue, uint32_t count, uint64_t size)
{
    memset(queue, 0, sizeof(*queue));
    for (uint32_t i = 0; i < count; i++) {
        dynqueue_item *item = dynqueue_create_item(size, &queue->free_list);
        if (!item) {
            dynqueue_release_list(&queue->free_list);
            return -1;
        }
        // Made as allocated on free_list, then retagged free with size set to capacity, as every
        // free item keeps.
        item->state = DYNQUEUE_ITEM_FREE;
        item->size = item->capacity;
    }
    return 0;
}

void dynqueue_deinit(dynqueue *queue)
{
    dynqueue_release_list(&queue->free_list);
    dynqueue_release_list(&queue->allocated_list);
    dynqueue_release_list(&queue->queued_list);
}

dynqueue_item *dynqueue_alloc(dynqueue *queue, uint64_t size)
{
    for (dynqueue_item *item = queue->free_list.head; item; item = item->next) {
        // First fit in list order: with free items of 4096 then 8192 bytes, a 5000-byte request
        // takes the 8192 one; if none fits, a new block is made.
        if (item->capacity >= size) {
            dynqueue_list_remove(&queue->free_list, item);
            dynqueue_list_append(&queue->allocated_list, item);
            item->size = size;
            item->state = DYNQUEUE_ITEM_ALLOCATED;
            return item;
        }
    }
    return dynqueue_create_item(size, &queue->allocated_list);
}

void dynqueue_free(dynqueue *queue, dynqueue_item *item)
{
    // A free item is already on free_list, and appending it again would link it twice.
    if (item->state != DYNQUEUE_ITEM_FREE) {
        // A taken item is on no list, so it is only appended.
        if (dynqueue_list *list = dynqueue_list_of(queue, item->state))
            dynqueue_list_remove(list, item);
        dynqueue_list_append(&queue->free_list, item);
    }
    item->size = item->capacity;
    item->state = DYNQUEUE_ITEM_FREE;
}

void dynqueue_enqueue(dynqueue *queue, dynqueue_item *item)
{
    // The item must be on allocated_list; removal trusts its links and that list's head and tail.
    dynqueue_list_remove(&queue->allocated_list, item);
    dynqueue_list_append(&queue->queued_list, item);
    item->state = DYNQUEUE_ITEM_QUEUED;
}

dynqueue_item *dynqueue_get(dynqueue *queue)
{
    dynqueue_item *item = queue->queued_list.head;
    if (!item)
        return NULL;
    dynqueue_list_remove(&queue->queued_list, item);
    // Marked taken so a later dynqueue_free does not unlink it from queued_list again.
    item->state = DYNQUEUE_ITEM_TAKEN;
    return item;
}

} // extern "C"
