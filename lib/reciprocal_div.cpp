// Reciprocal constants that turn a division by k into a multiplication.
#include <drelm/reciprocal_div.h>

extern "C" u32 reciprocal_value(u32 k)
{
    u64 val = (1ULL << 32) + (k - 1);
    return (u32)(val / k);
}
