#include "idtable.h"

#include <stddef.h>

#include "alloc.h"

static uint32_t idtable_home(const idtable *t, uint32_t id)
{
    // Ids are often consecutive: a multiplicative hash spreads them over the table.
    uint32_t h = id * 0x9E3779B1u;
    return (h ^ (h >> 16)) & t->mask;
}

static void idtable_place(idtable *t, uint32_t id, void *record)
{
    uint32_t i = idtable_home(t, id);
    while (t->slots[i].record != NULL)
        i = (i + 1) & t->mask;
    t->slots[i].id = id;
    t->slots[i].record = record;
}

extern "C" {

void idtable_init(idtable *t)
{
    t->slots = NULL;
    t->mask = 0;
    t->count = 0;
}

void idtable_final(idtable *t)
{
    vq_free(t->slots);
    idtable_init(t);
}

void *idtable_find(const idtable *t, uint32_t id)
{
    if (t->slots == NULL)
        return NULL;
    for (uint32_t i = idtable_home(t, id);; i = (i + 1) & t->mask) {
        const idtable_slot *s = &t->slots[i];
        if (s->record == NULL || s->id == id)
            return s->record;
    }
}

int32_t idtable_add(idtable *t, uint32_t id, void *record)
{
    size_t slots = t->slots != NULL ? (size_t)t->mask + 1 : 0;
    if (((size_t)t->count + 1) * 2 > slots) {
        size_t grown = slots != 0 ? slots * 2 : 16;
        if (grown > ((size_t)1 << 31))
            return -1;
        idtable_slot *table = static_cast<idtable_slot *>(vq_calloc(grown, sizeof *table));
        if (table == NULL)
            return -1;
        idtable_slot *old = t->slots;
        t->slots = table;
        t->mask = (uint32_t)(grown - 1);
        for (size_t i = 0; i < slots; i++)
            if (old[i].record != NULL)
                idtable_place(t, old[i].id, old[i].record);
        vq_free(old);
    }
    idtable_place(t, id, record);
    t->count++;
    return 0;
}

void idtable_remove(idtable *t, uint32_t id)
{
    if (t->slots == NULL)
        return;
    uint32_t mask = t->mask;
    uint32_t hole = idtable_home(t, id);
    for (;; hole = (hole + 1) & mask) {
        if (t->slots[hole].record == NULL)
            return;
        if (t->slots[hole].id == id)
            break;
    }
    t->slots[hole].record = NULL;
    t->count--;
    for (uint32_t i = (hole + 1) & mask; t->slots[i].record != NULL; i = (i + 1) & mask) {
        uint32_t home = idtable_home(t, t->slots[i].id);
        // The record stays where it is when its home lies cyclically in (hole, i].
        if (((i - home) & mask) < ((i - hole) & mask))
            continue;
        t->slots[hole] = t->slots[i];
        t->slots[i].record = NULL;
        hole = i;
    }
}

} // extern "C"
