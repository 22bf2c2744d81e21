// The misc device registry: dynamic minors from the highest free one
// downwards until the 64 are gone, refused duplicates of a fixed minor, and a record that was
// never registered.
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/ktest.h>
#include <drelm/miscdevice.h>
#include <drelm/sprintf.h>

namespace {

const file_operations dummy_fops = {};

miscdevice dyn[65];
// Each device needs a node name of its own.
char names[65][16];

KTEST_STAGE(KTEST_LATE, misc, dynamic_minors)
{
    // Devices of the image itself (/dev/rfkill, for one) may hold some of
    // the 64 already: the rest are handed out from the highest down.
    int n = 0;
    for (; n < 65; n++) {
        dyn[n] = {};
        dyn[n].minor = MISC_DYNAMIC_MINOR;
        snprintf(names[n], sizeof(names[n]), "ktest-misc%d", n);
        dyn[n].name = names[n];
        dyn[n].fops = &dummy_fops;
        int err = misc_register(&dyn[n]);
        if (err) {
            KEXPECT_EQ(err, -EBUSY);
            break;
        }
        KEXPECT_LT(dyn[n].minor, 64);
        if (n)
            KEXPECT_LT(dyn[n].minor, dyn[n - 1].minor);
    }
    if (!KEXPECT_GE(n, 11))
        return;
    KEXPECT_LE(n, 64);
    KEXPECT_EQ(dyn[n - 1].minor, 0);

    // A freed minor is handed out again.
    const int freed = dyn[10].minor;
    KEXPECT_EQ(misc_deregister(&dyn[10]), 0);
    dyn[10].minor = MISC_DYNAMIC_MINOR;
    KEXPECT_EQ(misc_register(&dyn[10]), 0);
    KEXPECT_EQ(dyn[10].minor, freed);

    for (int i = 0; i < n; i++)
        KEXPECT_EQ(misc_deregister(&dyn[i]), 0);
}

KTEST_STAGE(KTEST_LATE, misc, fixed_minor)
{
    miscdevice a = {}, b = {};
    a.minor = b.minor = 200;
    a.name = "ktest-a";
    b.name = "ktest-b";
    a.fops = b.fops = &dummy_fops;
    KASSERT_EQ(misc_register(&a), 0);
    KEXPECT_EQ(misc_register(&b), -EBUSY);
    KEXPECT_EQ(a.minor, 200);
    KEXPECT_EQ(misc_deregister(&a), 0);
    KEXPECT_EQ(misc_register(&b), 0);
    KEXPECT_EQ(misc_deregister(&b), 0);
}

KTEST_STAGE(KTEST_LATE, misc, never_registered)
{
    miscdevice m = {};
    m.list.next = m.list.prev = &m.list;
    KEXPECT_EQ(misc_deregister(&m), -EINVAL);
}

}  // namespace
