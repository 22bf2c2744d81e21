// Random (version 4) UUIDs.
#include <drelm/uuid.h>
#include <drelm/random.h>

namespace {

void uuid_fill(u8* b)
{
    for (int i = 0; i < 16; i += 4) {
        u32 r = prandom_u32();
        for (int k = 0; k < 4; k++)
            b[i + k] = (u8)(r >> (8 * k));
    }
    // Variant 10 in the top bits of byte 8.
    b[8] = (b[8] & 0x3F) | 0x80;
}

}  // namespace

extern "C" {

void uuid_le_gen(uuid_le* u)
{
    uuid_fill(u->b);
    u->b[7] = (u->b[7] & 0x0F) | 0x40;
}

void uuid_be_gen(uuid_be* u)
{
    uuid_fill(u->b);
    u->b[6] = (u->b[6] & 0x0F) | 0x40;
}

}  // extern "C"
