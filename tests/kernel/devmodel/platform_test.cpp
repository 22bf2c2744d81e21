// The platform bus with test drivers: naming, matching, binding and
// deferral with its retries, and the managed resources a probe leaves that
// unbinding gives back newest first.
#include "devmodel_fixture.h"
#include <drelm/dmapool.h>

#include <drelm/errno.h>
#include <drelm/timer.h>
#include <drelm/platform_device.h>
#include <drelm/slab.h>
#include <drelm/device.h>

using namespace dmt;

namespace {

// Release order of managed records, as the ids they were given.
int release_log[8];
int nr_released;

void log_release(device*, void* res)
{
    if (nr_released < 8)
        release_log[nr_released++] = *(int*)res;
}

void add_logged(device* dev, int id)
{
    int* r = (int*)devres_alloc(log_release, sizeof(int), GFP_KERNEL);
    *r = id;
    devres_add(dev, r);
}

// How often the driver's probe ran, and how it answers next time.
int probes;
int defer_left;
int probe_result;

int tdrv_probe(platform_device* pdev)
{
    probes++;
    if (defer_left > 0) {
        defer_left--;
        add_logged(&pdev->dev, 99);  // must be dropped again by the failure
        return -EPROBE_DEFER;
    }
    add_logged(&pdev->dev, 1);
    if (probe_result)
        return probe_result;
    void* mem = devm_kzalloc(&pdev->dev, 32, GFP_KERNEL);
    if (!mem)
        return -ENOMEM;
    add_logged(&pdev->dev, 2);
    add_logged(&pdev->dev, 3);
    return 0;
}

int removes;
int tdrv_remove(platform_device*)
{
    removes++;
    return 0;
}

platform_driver tdrv = {
    .probe = tdrv_probe,
    .remove = tdrv_remove,
    .driver = {.name = "dmt-pdrv"},
};

void reset_driver_state()
{
    probes = removes = 0;
    defer_left = 0;
    probe_result = 0;
    nr_released = 0;
}

bool bound_to(platform_device* pdev, platform_driver* drv)
{
    return pdev->dev.driver == &drv->driver;
}

// The deferred-probe work runs on its own queue; give it a bounded time.
bool wait_bound(platform_device* pdev, platform_driver* drv)
{
    for (int i = 0; i < 200 && !bound_to(pdev, drv); i++)
        msleep(5);
    return bound_to(pdev, drv);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, platform, names_and_automatic_ids)
{
    static const struct {
        int id;
        const char* name;
    } cases[] = {{-1, "dmt-name"}, {3, "dmt-name.3"}, {0, "dmt-name.0"}};
    for (auto& c : cases) {
        platform_device* pdev = platform_device_alloc("dmt-name", c.id);
        KASSERT_TRUE(pdev);
        KEXPECT_EQ(platform_device_add(pdev), 0);
        KEXPECT_STREQ(dev_name(&pdev->dev), c.name);
        KEXPECT_EQ(pdev->dev.parent, &platform_bus);
        KEXPECT_TRUE(has(&platform_bus.kobj, c.name));
        platform_device_unregister(pdev);
        KEXPECT_FALSE(has(&platform_bus.kobj, c.name));
    }

    // Automatic numbers come lowest free first and go back on deletion.
    platform_device* a = platform_device_alloc("dmt-auto", PLATFORM_DEVID_AUTO);
    platform_device* b = platform_device_alloc("dmt-auto", PLATFORM_DEVID_AUTO);
    KASSERT_TRUE(a && b);
    KEXPECT_EQ(platform_device_add(a), 0);
    KEXPECT_EQ(platform_device_add(b), 0);
    KEXPECT_STREQ(dev_name(&a->dev), "dmt-auto.0.auto");
    KEXPECT_STREQ(dev_name(&b->dev), "dmt-auto.1.auto");
    platform_device_del(a);
    KEXPECT_EQ(a->id, PLATFORM_DEVID_AUTO);
    platform_device_put(a);
    platform_device* c = platform_device_alloc("dmt-auto", PLATFORM_DEVID_AUTO);
    KEXPECT_EQ(platform_device_add(c), 0);
    KEXPECT_STREQ(dev_name(&c->dev), "dmt-auto.0.auto");
    platform_device_unregister(b);
    platform_device_unregister(c);
}

KTEST_STAGE(KTEST_LATE, platform, resources_and_lookups)
{
    static const resource res[] = {
        {.start = 0x1f000000, .end = 0x1f0000ff, .name = "regs", .flags = IORESOURCE_MEM},
        {.start = 30, .end = 30, .name = "rx", .flags = IORESOURCE_IRQ},
        {.start = 0x1f000100, .end = 0x1f0001ff, .flags = IORESOURCE_MEM},
        {.start = 31, .end = 31, .name = "tx", .flags = IORESOURCE_IRQ},
    };
    platform_device* pdev = platform_device_register_simple("dmt-res", -1, res, 4);
    KASSERT_FALSE(IS_ERR(pdev));
    KEXPECT_EQ(platform_get_resource(pdev, IORESOURCE_MEM, 1)->start, 0x1f000100u);
    KEXPECT_EQ(platform_get_resource(pdev, IORESOURCE_MEM, 2), nullptr);
    KEXPECT_EQ(platform_get_irq(pdev, 0), 30);
    KEXPECT_EQ(platform_get_irq(pdev, 1), 31);
    KEXPECT_EQ(platform_get_irq(pdev, 2), -ENXIO);
    KEXPECT_EQ(platform_get_irq_byname(pdev, "tx"), 31);
    KEXPECT_EQ(platform_get_irq_byname(pdev, "nope"), -ENXIO);
    // An unnamed resource takes the device's name when it is claimed.
    KEXPECT_STREQ(platform_get_resource(pdev, IORESOURCE_MEM, 1)->name, "dmt-res");
    KEXPECT_EQ(platform_get_resource_byname(pdev, IORESOURCE_MEM, "regs")->end, 0x1f0000ffu);

    // The "modalias" file and the event variable name the device.
    KEXPECT_EQ(attr_read(&pdev->dev.kobj, "modalias", dmt::page), 17);
    KEXPECT_STREQ(dmt::page, "platform:dmt-res\n");
    platform_device_unregister(pdev);
}

KTEST_STAGE(KTEST_LATE, platform, id_tables_decide_matching)
{
    static const platform_device_id ids[] = {{"dmt-tab-a", 7}, {"dmt-tab-b", 8}, {"", 0}};
    static platform_driver tab = {
        .probe = tdrv_probe,
        .driver = {.name = "dmt-tab"},
        .id_table = ids,
    };
    reset_driver_state();
    KASSERT_EQ(platform_driver_register(&tab), 0);
    platform_device* same_name = platform_device_register_simple("dmt-tab", -1, nullptr, 0);
    platform_device* listed = platform_device_register_simple("dmt-tab-b", 1, nullptr, 0);
    KASSERT_FALSE(IS_ERR(same_name) || IS_ERR(listed));
    // With a table the driver's own name does not count.
    KEXPECT_FALSE(bound_to(same_name, &tab));
    KEXPECT_TRUE(bound_to(listed, &tab));
    KEXPECT_EQ(platform_get_device_id(listed)->driver_data, 8u);
    platform_device_unregister(same_name);
    platform_device_unregister(listed);
    platform_driver_unregister(&tab);
}

KTEST_STAGE(KTEST_LATE, platform, binding_and_managed_release)
{
    reset_driver_state();
    platform_device* pdev = platform_device_register_simple("dmt-pdrv", 0, nullptr, 0);
    KASSERT_FALSE(IS_ERR(pdev));
    KEXPECT_EQ(pdev->dev.driver, nullptr);

    KASSERT_EQ(platform_driver_register(&tdrv), 0);
    KEXPECT_TRUE(bound_to(pdev, &tdrv));
    KEXPECT_EQ(probes, 1);
    KEXPECT_TRUE(links_to(&pdev->dev.kobj, "driver", &tdrv.driver.p->kobj));
    KEXPECT_TRUE(links_to(&tdrv.driver.p->kobj, "dmt-pdrv.0", &pdev->dev.kobj));

    // Unbinding releases the probe's records newest first.
    platform_driver_unregister(&tdrv);
    KEXPECT_EQ(removes, 1);
    KEXPECT_EQ(pdev->dev.driver, nullptr);
    KEXPECT_EQ(nr_released, 3);
    KEXPECT_EQ(release_log[0], 3);
    KEXPECT_EQ(release_log[1], 2);
    KEXPECT_EQ(release_log[2], 1);
    KEXPECT_FALSE(has(&pdev->dev.kobj, "driver"));

    // A failing probe leaves no records and the device unbound; -5 is
    // reported, the device stays available for other drivers.
    reset_driver_state();
    probe_result = -EIO;
    KASSERT_EQ(platform_driver_register(&tdrv), 0);
    KEXPECT_EQ(probes, 1);
    KEXPECT_EQ(pdev->dev.driver, nullptr);
    KEXPECT_EQ(nr_released, 1);
    KEXPECT_EQ(release_log[0], 1);
    KEXPECT_EQ(dev_get_drvdata(&pdev->dev), nullptr);
    platform_driver_unregister(&tdrv);
    KEXPECT_EQ(removes, 0);
    platform_device_unregister(pdev);
}

// Before the late start-up step a deferring device only waits; the step
// retries it, and later deferrals are retried when another device binds.
KTEST_STAGE(KTEST_LATE, platform, deferral_and_retry)
{
    reset_driver_state();
    defer_left = 1;
    platform_device* first = platform_device_register_simple("dmt-pdrv", 1, nullptr, 0);
    KASSERT_FALSE(IS_ERR(first));
    KASSERT_EQ(platform_driver_register(&tdrv), 0);
    KEXPECT_EQ(probes, 1);
    KEXPECT_FALSE(bound_to(first, &tdrv));
    // The deferring probe's record went at once.
    KEXPECT_EQ(nr_released, 1);
    KEXPECT_EQ(release_log[0], 99);
    KEXPECT_FALSE(list_empty(&first->dev.p->deferred_probe));

    KEXPECT_EQ(deferred_probe_initcall(), 0);
    KEXPECT_TRUE(bound_to(first, &tdrv));
    KEXPECT_EQ(probes, 2);
    KEXPECT_TRUE(list_empty(&first->dev.p->deferred_probe));

    // A second device defers; it waits until some other device binds.
    defer_left = 1;
    platform_device* second = platform_device_register_simple("dmt-pdrv", 2, nullptr, 0);
    KASSERT_FALSE(IS_ERR(second));
    KEXPECT_EQ(probes, 3);
    msleep(20);
    KEXPECT_FALSE(bound_to(second, &tdrv));
    KEXPECT_EQ(probes, 3);
    platform_device* third = platform_device_register_simple("dmt-pdrv", 3, nullptr, 0);
    KASSERT_FALSE(IS_ERR(third));
    KEXPECT_TRUE(bound_to(third, &tdrv));
    KEXPECT_TRUE(wait_bound(second, &tdrv));
    KEXPECT_EQ(probes, 5);

    // Removing a device that is still deferred takes it off the lists.
    defer_left = 1;
    platform_device* fourth = platform_device_register_simple("dmt-pdrv", 4, nullptr, 0);
    KASSERT_FALSE(IS_ERR(fourth));
    KEXPECT_FALSE(list_empty(&fourth->dev.p->deferred_probe));
    platform_device_unregister(fourth);

    platform_device_unregister(first);
    platform_device_unregister(second);
    platform_device_unregister(third);
    platform_driver_unregister(&tdrv);
}

KTEST_STAGE(KTEST_LATE, platform, one_shot_probe)
{
    static platform_driver once = {.driver = {.name = "dmt-once"}};
    reset_driver_state();
    // No device: -19 and no driver left behind.
    KEXPECT_EQ(platform_driver_probe(&once, tdrv_probe), -ENODEV);
    KEXPECT_EQ(probes, 0);
    KEXPECT_FALSE(has(&platform_bus_type.p->drivers_kset->kobj, "dmt-once"));
    // A device added later stays unbound.
    platform_device* late = platform_device_register_simple("dmt-once", -1, nullptr, 0);
    KASSERT_FALSE(IS_ERR(late));
    KEXPECT_EQ(late->dev.driver, nullptr);
    KEXPECT_EQ(probes, 0);
    platform_device_unregister(late);
}

// A device's DMA pools are listed in its "pools" file, which exists while
// the device has pools; managed pools go with their device resource.
KTEST_STAGE(KTEST_LATE, platform, dma_pools_of_a_device)
{
    platform_device* pdev = platform_device_alloc("dmt-dma", -1);
    KASSERT_TRUE(pdev);
    KASSERT_EQ(platform_device_add(pdev), 0);
    kobject* kobj = &pdev->dev.kobj;
    KEXPECT_FALSE(has(kobj, "pools"));

    dma_pool* pool = dma_pool_create("dmt-pool", &pdev->dev, 64, 8, 0);
    KASSERT_TRUE(pool);
    KEXPECT_TRUE(has(kobj, "pools"));
    dma_addr_t handle;
    void* block = dma_pool_alloc(pool, GFP_KERNEL, &handle);
    KASSERT_TRUE(block);
    KEXPECT_GT(attr_read(kobj, "pools", dmt::page), 0);
    KEXPECT_STREQ(dmt::page, "poolinfo - 0.1\ndmt-pool            1   64   64  1\n");
    dma_pool_free(pool, block, handle);
    dma_pool_destroy(pool);
    KEXPECT_FALSE(has(kobj, "pools"));

    dma_pool* managed = dmam_pool_create("dmt-managed", &pdev->dev, 32, 4, 0);
    KASSERT_TRUE(managed);
    KEXPECT_TRUE(has(kobj, "pools"));
    dmam_pool_destroy(managed);
    KEXPECT_FALSE(has(kobj, "pools"));
    platform_device_unregister(pdev);
}
