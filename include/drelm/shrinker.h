// Caches of other subsystems that memory reclaim asks to give objects back.
#pragma once

#include <drelm/list.h>
#include <drelm/types.h>

extern "C" {
struct shrinker;

// The call's arguments: the reclaim's allocation flags and how many objects
// to scan (0 asks only for the count).
struct shrink_args {
    gfp_t gfp_mask;
    unsigned long scan_count;
};

struct shrinker {
    int (*shrink)(shrinker* s, shrink_args* args);
    int seeks;
    long batch;
    list_head list;
    atomic_long_t deferred;
};

#define DEFAULT_SEEKS 2
// Objects a shrinker is asked to scan per call when it names no batch.
#define SHRINK_BATCH 128

void register_shrinker(shrinker* s);
void unregister_shrinker(shrinker* s);
unsigned long shrink_slab(shrink_args* args, unsigned long nr_pages_scanned, unsigned long lru_pages);
}
