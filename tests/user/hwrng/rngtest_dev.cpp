// Two random-number sources for the user program: "rngtest-a" fills 32
// bytes at a time with a running count, "rngtest-b" has a word read whose
// data is ready only to a caller that may wait.
#include <drelm/hw_random.h>
#include <drelm/init.h>

namespace {

u8 next_a;
u8 next_b = 0x80;

int read_a(hwrng*, void* data, size_t max, bool)
{
    u8* p = static_cast<u8*>(data);
    for (size_t i = 0; i < max; i++)
        p[i] = next_a++;
    return (int)max;
}

int present_b(hwrng*, int wait) { return wait; }

int word_b(hwrng*, u32* data)
{
    u8* p = reinterpret_cast<u8*>(data);
    for (int i = 0; i < 4; i++)
        p[i] = next_b++;
    return 4;
}

hwrng rng_a = {.name = "rngtest-a", .read = read_a};
hwrng rng_b = {.name = "rngtest-b", .data_present = present_b, .data_read = word_b};

int rngtest_init()
{
    hwrng_register(&rng_a);
    hwrng_register(&rng_b);
    return 0;
}

}  // namespace

late_initcall(rngtest_init);
