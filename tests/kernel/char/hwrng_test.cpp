// The hardware random-number core's registration rules: malformed and
// duplicate records, init failures, the hand-over to the newest source
// when the current one goes, and minor 183 taken only while a source is
// registered.
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/hw_random.h>
#include <drelm/ktest.h>
#include <drelm/miscdevice.h>

namespace {

int inits, cleanups, fail_init;

int word(hwrng*, u32* data)
{
    *data = 0x11223344;
    return 4;
}
int init_op(hwrng*)
{
    inits++;
    return fail_init;
}
void cleanup_op(hwrng*) { cleanups++; }

const file_operations dummy_fops = {};

// Whether minor 183 is free: a record of our own can take it.
bool hwrng_minor_free()
{
    miscdevice probe = {};
    probe.minor = HWRNG_MINOR;
    probe.name = "ktest-hwrng-probe";
    probe.fops = &dummy_fops;
    if (misc_register(&probe))
        return false;
    misc_deregister(&probe);
    return true;
}

KTEST_STAGE(KTEST_LATE, hwrng, registration)
{
    hwrng bad = {.name = "ktest-bad"};
    KEXPECT_EQ(hwrng_register(&bad), -EINVAL);
    hwrng noname = {.data_read = word};
    KEXPECT_EQ(hwrng_register(&noname), -EINVAL);

    KEXPECT_TRUE(hwrng_minor_free());
    fail_init = -EIO;
    hwrng a = {.name = "ktest-a", .init = init_op, .cleanup = cleanup_op, .data_read = word};
    KEXPECT_EQ(hwrng_register(&a), -EIO);
    KEXPECT_TRUE(hwrng_minor_free());
    fail_init = 0;

    inits = cleanups = 0;
    KASSERT_EQ(hwrng_register(&a), 0);
    KEXPECT_EQ(inits, 1);
    KEXPECT_FALSE(hwrng_minor_free());
    hwrng dup = {.name = "ktest-a", .data_read = word};
    KEXPECT_EQ(hwrng_register(&dup), -EEXIST);

    // Later sources wait; when the current one goes, the newest takes over.
    hwrng b = {.name = "ktest-b", .init = init_op, .cleanup = cleanup_op, .data_read = word};
    hwrng c = {.name = "ktest-c", .init = init_op, .cleanup = cleanup_op, .data_read = word};
    KASSERT_EQ(hwrng_register(&b), 0);
    KASSERT_EQ(hwrng_register(&c), 0);
    KEXPECT_EQ(inits, 1);
    hwrng_unregister(&a);
    KEXPECT_EQ(cleanups, 1);
    KEXPECT_EQ(inits, 2);
    // b is not current: its going runs nothing.
    hwrng_unregister(&b);
    KEXPECT_EQ(cleanups, 1);
    KEXPECT_FALSE(hwrng_minor_free());
    hwrng_unregister(&c);
    KEXPECT_EQ(cleanups, 2);
    KEXPECT_TRUE(hwrng_minor_free());
}

}  // namespace
