// Universally unique identifiers: 16 bytes, with the first three fields
// stored little-endian (uuid_le) or big-endian (uuid_be).
#pragma once

#include <drelm/types.h>

extern "C" {
struct uuid_le {
    u8 b[16];
};

struct uuid_be {
    u8 b[16];
};

void uuid_le_gen(uuid_le* u);
void uuid_be_gen(uuid_be* u);
}
