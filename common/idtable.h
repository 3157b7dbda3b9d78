/* A table of records by 32-bit id beside a list that keeps their order: lookups, insertions
 * and removals cost the same however many records there are, so a peer that sends many
 * distinct ids gets linear work, not quadratic. Open addressing with linear probing over a
 * power-of-two number of slots, at most half full; removal moves back the records of the
 * probe run instead of leaving markers. Ids are unique in a table. No lock of its own.
 * Ids come from peers, so each table hashes them under a random key of its own: no choice
 * of ids can aim them at one slot. */
#ifndef VQ_COMMON_IDTABLE_H
#define VQ_COMMON_IDTABLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct idtable_slot {
    uint32_t id;
    void *record; /* NULL: the slot is empty */
} idtable_slot;

typedef struct idtable {
    idtable_slot *slots; /* NULL while empty */
    uint32_t mask;       /* slots - 1 */
    uint32_t count;
    uint64_t key[2];     /* the hash key, drawn when the slots are first allocated */
} idtable;

/* An empty table; allocates nothing. */
void idtable_init(idtable *table);
/* Frees the slots (not the records); the table is empty and usable again. */
void idtable_final(idtable *table);
/* The record of id, or NULL. */
void *idtable_find(const idtable *table, uint32_t id);
/* Adds record (not NULL) under id, which must not be in the table: 0, or -1 when the table
 * cannot grow (nothing changed). */
int32_t idtable_add(idtable *table, uint32_t id, void *record);
/* Takes id out of the table; an id not in it changes nothing. */
void idtable_remove(idtable *table, uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
