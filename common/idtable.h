/* A table of records by 32-bit id beside a list that keeps their order: lookups, insertions
 * and removals cost the same however many records there are, so a peer that sends many
 * distinct ids gets linear work, not quadratic. Open addressing with linear probing over a
 * power-of-two number of slots, at most half full; removal moves back the records of the
 * probe run instead of leaving markers. Ids are unique in a table. No lock of its own.
 * Ids come from peers, so each table hashes them under a random key of its own: no choice
 * of ids can aim them at one slot. A table holds at most `limit` ids: an id costs its holder
 * a record, and a peer names ids at will. */
#ifndef VQ_COMMON_IDTABLE_H
#define VQ_COMMON_IDTABLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The limit of a new table. Both holders of TRANSIT streams, the daemon's bridge and the
 * PCoIP plug-in, keep at most this many ids and make room by dropping the stream used least
 * recently. */
#define IDTABLE_DEFAULT_LIMIT 4096u

typedef struct idtable_slot {
    uint32_t id;
    void *record; /* NULL: the slot is empty */
} idtable_slot;

typedef struct idtable {
    idtable_slot *slots; /* NULL while empty */
    uint32_t mask;       /* slots - 1 */
    uint32_t count;
    uint64_t key[2];     /* the hash key, drawn when the slots are first allocated */
    uint32_t limit;      /* the most ids the table holds */
} idtable;

/* An empty table holding at most IDTABLE_DEFAULT_LIMIT ids; allocates nothing. */
void idtable_init(idtable *table);
/* Frees the slots (not the records); the table is empty and usable again, its limit kept. */
void idtable_final(idtable *table);
/* Sets the most ids the table holds (at least 1; ids already in it stay). */
void idtable_set_limit(idtable *table, uint32_t limit);
/* Whether the table holds its limit of ids: an add would fail. */
int32_t idtable_full(const idtable *table);
/* The record of id, or NULL. */
void *idtable_find(const idtable *table, uint32_t id);
/* Adds record (not NULL) under id, which must not be in the table: 0, or -1 when the table
 * is full or cannot grow (nothing changed). */
int32_t idtable_add(idtable *table, uint32_t id, void *record);
/* Takes id out of the table; an id not in it changes nothing. */
void idtable_remove(idtable *table, uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
