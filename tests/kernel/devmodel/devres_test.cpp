// Managed resources on a bare device: release order, groups released,
// dissolved and nested, lookups, and the managed calls that must leave
// nothing behind.
#include <drelm/cpp.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>

namespace {

int released[8];
int nr_released;

void log_release(device*, void* res)
{
    if (nr_released < 8)
        released[nr_released++] = *(int*)res;
}

void other_release(device*, void*) {}

int* add(device* dev, int id, dr_release_t release = log_release)
{
    int* r = (int*)devres_alloc(release, sizeof(int), GFP_KERNEL);
    if (r) {
        *r = id;
        devres_add(dev, r);
    }
    return r;
}

// The ids released since the last call, newest first as released, e.g.
// {3, 2, 1}.
bool released_are(std::initializer_list<int> want)
{
    bool ok = (size_t)nr_released == want.size();
    int i = 0;
    for (int w : want)
        ok = ok && released[i++] == w;
    nr_released = 0;
    return ok;
}

void bare_release(device* dev) { kfree(dev); }

struct [[nodiscard]] bare_device {
    device* dev = (device*)kzalloc(sizeof(device), GFP_KERNEL);
    bare_device()
    {
        if (dev) {
            device_initialize(dev);
            dev_set_name(dev, "devres-test");
            dev->release = bare_release;
        }
        nr_released = 0;
    }
    ~bare_device()
    {
        if (dev)
            put_device(dev);
    }
};

KTEST_STAGE(KTEST_LATE, devres, records_and_groups_release_newest_first)
{
    bare_device b;
    device* dev = b.dev;
    KASSERT_NE(dev, nullptr);

    add(dev, 1);
    add(dev, 2);
    add(dev, 3);
    KEXPECT_EQ(devres_release_all(dev), 3);
    KEXPECT_TRUE(released_are({3, 2, 1}));

    // G1 { R1, G2 { R2 }, R3 }: the inner group alone, then the outer one.
    void* g1 = devres_open_group(dev, nullptr, GFP_KERNEL);
    KASSERT_NE(g1, nullptr);
    add(dev, 1);
    void* g2 = devres_open_group(dev, nullptr, GFP_KERNEL);
    KASSERT_NE(g2, nullptr);
    add(dev, 2);
    devres_close_group(dev, g2);
    add(dev, 3);
    KEXPECT_EQ(devres_release_group(dev, g2), 1);
    KEXPECT_TRUE(released_are({2}));
    KEXPECT_EQ(devres_release_group(dev, g1), 2);
    KEXPECT_TRUE(released_are({3, 1}));
    KEXPECT_EQ(devres_release_all(dev), 0);

    // An open group takes everything after it, later groups included.
    void* outer = devres_open_group(dev, (void*)0x1, GFP_KERNEL);
    KEXPECT_EQ(outer, (void*)0x1);
    add(dev, 1);
    devres_open_group(dev, (void*)0x2, GFP_KERNEL);
    add(dev, 2);
    KEXPECT_EQ(devres_release_group(dev, outer), 2);
    KEXPECT_TRUE(released_are({2, 1}));
    KEXPECT_EQ(devres_release_all(dev), 0);

    // A dissolved group's records belong to the device again.
    add(dev, 1);
    void* g = devres_open_group(dev, nullptr, GFP_KERNEL);
    add(dev, 2);
    add(dev, 3);
    devres_close_group(dev, g);
    devres_remove_group(dev, g);
    KEXPECT_EQ(devres_release_all(dev), 3);
    KEXPECT_TRUE(released_are({3, 2, 1}));

    // Closing without an id closes the newest open group: a record added
    // afterwards lies outside it but inside the older, still open one.
    devres_open_group(dev, (void*)0xa, GFP_KERNEL);
    devres_open_group(dev, (void*)0xb, GFP_KERNEL);
    devres_close_group(dev, nullptr);
    add(dev, 4);
    KEXPECT_EQ(devres_release_group(dev, (void*)0xb), 0);
    KEXPECT_TRUE(released_are({}));
    KEXPECT_EQ(devres_release_group(dev, (void*)0xa), 1);
    KEXPECT_TRUE(released_are({4}));
    KEXPECT_EQ(devres_release_all(dev), 0);
}

KTEST_STAGE(KTEST_LATE, devres, lookups_and_single_records)
{
    bare_device b;
    device* dev = b.dev;
    KASSERT_NE(dev, nullptr);

    add(dev, 1);
    add(dev, 2);
    add(dev, 5, other_release);
    KEXPECT_EQ(*(int*)devres_find(dev, log_release, nullptr, nullptr), 2);

    // A record of a kind already present gives way to it.
    int* dup = (int*)devres_alloc(log_release, sizeof(int), GFP_KERNEL);
    KASSERT_NE(dup, nullptr);
    *dup = 9;
    KEXPECT_EQ(*(int*)devres_get(dev, dup, nullptr, nullptr), 2);

    // Removal hands the record back unreleased; destroy frees it silently;
    // release runs it.
    int* r = (int*)devres_remove(dev, log_release, nullptr, nullptr);
    KASSERT_NE(r, nullptr);
    KEXPECT_EQ(*r, 2);
    devres_free(r);
    KEXPECT_EQ(devres_destroy(dev, other_release, nullptr, nullptr), 0);
    KEXPECT_EQ(devres_destroy(dev, other_release, nullptr, nullptr), -ENOENT);
    KEXPECT_EQ(devres_release(dev, log_release, nullptr, nullptr), 0);
    KEXPECT_TRUE(released_are({1}));
    KEXPECT_EQ(devres_release(dev, log_release, nullptr, nullptr), -ENOENT);

    // Managed memory goes by its own pointer only; a managed GPIO request
    // fails without leaving a record.
    void* mem = devm_kzalloc(dev, 24, GFP_KERNEL);
    KASSERT_NE(mem, nullptr);
    int foreign;
    devm_kfree(dev, &foreign);
    KEXPECT_EQ(devm_gpio_request(dev, 3, "kt"), -ENOSYS);
    KEXPECT_EQ(devres_release_all(dev), 1);
}

}  // namespace
