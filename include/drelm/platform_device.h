// The platform bus: the SoC's devices that no enumerable bus reports,
// described by name, instance number and resources, and the drivers that
// bind to them by name.
#pragma once

#include <drelm/device.h>
#include <drelm/ioport.h>
#include <drelm/mod_devicetable.h>

#define PLATFORM_DEVID_NONE (-1)
#define PLATFORM_DEVID_AUTO (-2)

// Nothing of its own on this platform.
struct pdev_archdata {};

extern "C" {
struct mfd_cell;

struct platform_device {
    const char* name;
    int id;
    bool id_auto;
    device dev;
    u32 num_resources;
    resource* resource;
    const platform_device_id* id_entry;
    mfd_cell* mfd_cell;
    pdev_archdata archdata;
};

struct platform_device_info {
    device* parent;
    const char* name;
    int id;
    const resource* res;
    unsigned int num_res;
    const void* data;
    size_t size_data;
    u64 dma_mask;
};

struct platform_driver {
    int (*probe)(platform_device* pdev);
    int (*remove)(platform_device* pdev);
    void (*shutdown)(platform_device* pdev);
    int (*suspend)(platform_device* pdev, pm_message_t state);
    int (*resume)(platform_device* pdev);
    device_driver driver;
    const platform_device_id* id_table;
};

// A driver that can run before the driver model is up.
struct early_platform_driver {
    const char* class_str;
    platform_driver* pdrv;
    list_head list;
    int requested_id;
    char* buffer;
    int bufsize;
};

#define EARLY_PLATFORM_ID_UNSET (-2)
#define EARLY_PLATFORM_ID_ERROR (-3)

extern device platform_bus;
extern bus_type platform_bus_type;

platform_device* platform_device_alloc(const char* name, int id);
int platform_device_add_resources(platform_device* pdev, const resource* res, unsigned int num);
int platform_device_add_data(platform_device* pdev, const void* data, size_t size);
int platform_device_add(platform_device* pdev);
void platform_device_del(platform_device* pdev);
void platform_device_put(platform_device* pdev);
int platform_device_register(platform_device* pdev);
void platform_device_unregister(platform_device* pdev);
int platform_add_devices(platform_device** devs, int num);
platform_device* platform_device_register_full(const platform_device_info* pdevinfo);

resource* platform_get_resource(platform_device* dev, unsigned int type, unsigned int num);
int platform_get_irq(platform_device* dev, unsigned int num);
resource* platform_get_resource_byname(platform_device* dev, unsigned int type, const char* name);
int platform_get_irq_byname(platform_device* dev, const char* name);

int platform_driver_register(platform_driver* drv);
void platform_driver_unregister(platform_driver* drv);
int platform_driver_probe(platform_driver* drv, int (*probe)(platform_device*));
platform_device* platform_create_bundle(platform_driver* driver, int (*probe)(platform_device*),
                                        resource* res, unsigned int n_res, const void* data,
                                        size_t size);

void arch_setup_pdev_archdata(platform_device* pdev);
u64 dma_get_required_mask(device* dev);

int early_platform_driver_register(early_platform_driver* epdrv, char* buf);
void early_platform_add_devices(platform_device** devs, int num);
void early_platform_driver_register_all(char* class_str);
int early_platform_driver_probe(char* class_str, int nr_probe, int user_only);
void early_platform_cleanup(void);
}

static inline platform_device* to_platform_device(device* dev)
{
    return container_of(dev, platform_device, dev);
}

static inline platform_driver* to_platform_driver(device_driver* drv)
{
    return container_of(drv, platform_driver, driver);
}

static inline const platform_device_id* platform_get_device_id(const platform_device* pdev)
{
    return pdev->id_entry;
}

static inline void* platform_get_drvdata(const platform_device* pdev)
{
    return dev_get_drvdata(&pdev->dev);
}

static inline void platform_set_drvdata(platform_device* pdev, void* data)
{
    dev_set_drvdata(&pdev->dev, data);
}

static inline platform_device* platform_device_register_resndata(
    device* parent, const char* name, int id, const resource* res, unsigned int num,
    const void* data, size_t size)
{
    platform_device_info pdevinfo = {parent, name, id, res, num, data, size, 0};
    return platform_device_register_full(&pdevinfo);
}

static inline platform_device* platform_device_register_simple(const char* name, int id,
                                                               const resource* res,
                                                               unsigned int num)
{
    return platform_device_register_resndata(nullptr, name, id, res, num, nullptr, 0);
}
