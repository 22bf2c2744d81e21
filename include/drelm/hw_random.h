// Hardware random-number sources: a driver registers a record and the
// current source's output is read from /dev/hwrng (misc minor 183).
#pragma once

#include <drelm/list.h>
#include <drelm/types.h>

#define HWRNG_MINOR 183

extern "C" {

struct hwrng {
    const char* name;
    int (*init)(hwrng* rng);
    void (*cleanup)(hwrng* rng);
    int (*data_present)(hwrng* rng, int wait);
    int (*data_read)(hwrng* rng, u32* data);
    int (*read)(hwrng* rng, void* data, size_t max, bool wait);
    unsigned long priv;
    list_head list;
};

int hwrng_register(hwrng* rng);
void hwrng_unregister(hwrng* rng);
}
