// The misc device registry: dynamic minors from 63 downwards until the 64
// are gone, refused duplicates of a fixed minor, and a record that was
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
    for (int i = 0; i < 64; i++) {
        dyn[i] = {};
        dyn[i].minor = MISC_DYNAMIC_MINOR;
        snprintf(names[i], sizeof(names[i]), "ktest-misc%d", i);
        dyn[i].name = names[i];
        dyn[i].fops = &dummy_fops;
        KASSERT_EQ(misc_register(&dyn[i]), 0);
        KEXPECT_EQ(dyn[i].minor, 63 - i);
    }
    dyn[64] = {};
    dyn[64].minor = MISC_DYNAMIC_MINOR;
    dyn[64].name = "ktest-misc64";
    dyn[64].fops = &dummy_fops;
    KEXPECT_EQ(misc_register(&dyn[64]), -EBUSY);

    // A freed minor is handed out again.
    KEXPECT_EQ(misc_deregister(&dyn[10]), 0);
    dyn[10].minor = MISC_DYNAMIC_MINOR;
    KEXPECT_EQ(misc_register(&dyn[10]), 0);
    KEXPECT_EQ(dyn[10].minor, 53);

    for (int i = 0; i < 64; i++)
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
