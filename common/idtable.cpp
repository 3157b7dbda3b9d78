#include "idtable.h"

#include <stddef.h>
#include <sys/random.h>
#include <time.h>

#include "alloc.h"
#include "private/idtable-probes.h"

namespace {

inline uint64_t rotl(uint64_t x, int bits)
{
    return (x << bits) | (x >> (64 - bits));
}

inline void sip_round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3)
{
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

// SipHash-1-3 of the id's four bytes (little-endian) under the table's key, the keyed hash
// that hash tables facing untrusted keys commonly use. Under a fixed mix a peer can pick ids
// that share a slot (an invertible one hands them over directly); under a keyed
// pseudo-random function which ids collide depends on the key alone, which the peer never
// sees. A cheaper keyed multiply-xorshift would rest on its having no structure a peer can
// still exploit; SipHash's four rounds cost some ten nanoseconds, little beside a packet.
// Consecutive ids spread like random ones: about 1.5 probes per lookup at half load.
uint32_t idtable_home(const idtable *t, uint32_t id)
{
    uint64_t v0 = t->key[0] ^ 0x736f6d6570736575ull;
    uint64_t v1 = t->key[1] ^ 0x646f72616e646f6dull;
    uint64_t v2 = t->key[0] ^ 0x6c7967656e657261ull;
    uint64_t v3 = t->key[1] ^ 0x7465646279746573ull;
    // A message of 4 bytes is one last block: the bytes, with the length in the top byte.
    uint64_t m = (uint64_t)4 << 56 | id;
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
    v2 ^= 0xff;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    return (uint32_t)(v0 ^ v1 ^ v2 ^ v3) & t->mask;
}

uint64_t mix64(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// A key per table, drawn when it first gets slots (so idtable_init stays a few stores).
// GRND_NONBLOCK: early in boot a table must not wait for the kernel's pool.
void idtable_draw_key(idtable *t)
{
    if (getrandom(t->key, sizeof t->key, GRND_NONBLOCK) == (ssize_t)sizeof t->key)
        return;
    // No kernel randomness (a kernel without getrandom, or its pool not ready yet): the
    // table must still work. The key then comes from what a peer on the far side of a
    // channel cannot read, the clock in nanoseconds and where the table and its slots lie:
    // guessable on this machine, but still no fixed set of ids shares a slot.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t x = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
    t->key[0] = mix64(x ^ (uint64_t)(uintptr_t)t);
    t->key[1] = mix64(t->key[0] ^ (uint64_t)(uintptr_t)t->slots);
}

} // namespace

static void idtable_place(idtable *t, uint32_t id, void *record)
{
    uint32_t i = idtable_home(t, id);
    while (t->slots[i].record != NULL)
        i = (i + 1) & t->mask;
    t->slots[i].id = id;
    t->slots[i].record = record;
}

static void idtable_empty(idtable *t)
{
    t->slots = NULL;
    t->mask = 0;
    t->count = 0;
    t->key[0] = 0;
    t->key[1] = 0;
}

extern "C" {

void idtable_init(idtable *t)
{
    idtable_empty(t);
    t->limit = IDTABLE_DEFAULT_LIMIT;
}

void idtable_final(idtable *t)
{
    vq_free(t->slots);
    idtable_empty(t);
}

void idtable_set_limit(idtable *t, uint32_t limit) { t->limit = limit != 0 ? limit : 1; }

int32_t idtable_full(const idtable *t) { return t->count >= t->limit; }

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
    if (idtable_full(t))
        return -1;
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
        if (old == NULL)
            idtable_draw_key(t);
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

uint64_t idtable_probes(const idtable *t)
{
    uint64_t probes = 0;
    for (size_t i = 0; t->slots != NULL && i <= t->mask; i++) {
        if (t->slots[i].record != NULL)
            probes += 1 + ((i - idtable_home(t, t->slots[i].id)) & t->mask);
    }
    return probes;
}

} // extern "C"
