// The device model: devices, their types and attribute files, buses and
// drivers, classes, managed resources, device messages, and the
// kernel-maintained device directory.
#pragma once

#include <drelm/compiler.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/gfp.h>
#include <drelm/kdev_t.h>
#include <drelm/klist.h>
#include <drelm/kobject.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/notifier.h>
#include <drelm/printk.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>

extern "C" {
struct device;
struct device_driver;
struct driver_private;
struct device_private;
struct bus_type;
struct subsys_private;
struct device_class;
struct module;
struct dma_map_ops;
struct device_dma_parameters;
struct dma_coherent_mem;
struct dev_pm_domain;
struct device_node;
struct iommu_ops;
struct resource;

// The event code of the legacy suspend hooks, which nothing calls.
typedef int pm_message_t;

// Power-management callbacks; nothing in the system calls them.
struct dev_pm_ops {
    int (*prepare)(device* dev);
    void (*complete)(device* dev);
    int (*suspend)(device* dev);
    int (*resume)(device* dev);
    int (*freeze)(device* dev);
    int (*thaw)(device* dev);
    int (*poweroff)(device* dev);
    int (*restore)(device* dev);
    int (*suspend_late)(device* dev);
    int (*resume_early)(device* dev);
    int (*freeze_late)(device* dev);
    int (*thaw_early)(device* dev);
    int (*poweroff_late)(device* dev);
    int (*restore_early)(device* dev);
    int (*suspend_noirq)(device* dev);
    int (*resume_noirq)(device* dev);
    int (*freeze_noirq)(device* dev);
    int (*thaw_noirq)(device* dev);
    int (*poweroff_noirq)(device* dev);
    int (*restore_noirq)(device* dev);
    int (*runtime_suspend)(device* dev);
    int (*runtime_resume)(device* dev);
    int (*runtime_idle)(device* dev);
};

// The power-management record: set up once, at the first initialisation.
struct dev_pm_info {
    spinlock_t lock;
    u8 early_init : 1;
    u8 is_prepared : 1;
    u8 can_wakeup : 1;     // the device can wake the system
    u8 should_wakeup : 1;  // and is allowed to
    int usage_count;
};

struct dev_archdata {
    dma_map_ops* dma_ops;  // null for the processor's default operations
};

struct device_attribute {
    attribute attr;
    ssize_t (*show)(device* dev, device_attribute* attr, char* buf);
    ssize_t (*store)(device* dev, device_attribute* attr, const char* buf, size_t count);
};

// A device attribute with the variable it exposes.
struct dev_ext_attribute {
    device_attribute attr;
    void* var;
};

struct device_type {
    const char* name;
    const attribute_group** groups;
    int (*uevent)(device* dev, kobj_uevent_env* env);
    char* (*devnode)(device* dev, umode_t* mode);
    void (*release)(device* dev);
    const dev_pm_ops* pm;
};

struct device {
    device* parent;
    device_private* p;
    kobject kobj;
    const char* init_name;
    const device_type* type;
    mutex mutex;  // serialises probe, remove and shutdown
    bus_type* bus;
    device_driver* driver;
    void* platform_data;
    dev_pm_info power;
    dev_pm_domain* pm_domain;
    u64* dma_mask;
    u64 coherent_dma_mask;
    device_dma_parameters* dma_parms;
    list_head dma_pools;
    dma_coherent_mem* dma_mem;
    dev_archdata archdata;
    device_node* of_node;
    dev_t devt;
    u32 id;
    spinlock_t devres_lock;
    list_head devres_head;
    klist_node knode_class;
    device_class* dev_class;
    const attribute_group** groups;
    void (*release)(device* dev);
};

struct bus_attribute {
    attribute attr;
    ssize_t (*show)(bus_type* bus, char* buf);
    ssize_t (*store)(bus_type* bus, const char* buf, size_t count);
};

struct driver_attribute {
    attribute attr;
    ssize_t (*show)(device_driver* driver, char* buf);
    ssize_t (*store)(device_driver* driver, const char* buf, size_t count);
};

struct bus_type {
    const char* name;
    const char* dev_name;  // prefix of the names of unnamed devices
    device* dev_root;
    bus_attribute* bus_attrs;
    device_attribute* dev_attrs;
    driver_attribute* drv_attrs;
    int (*match)(device* dev, device_driver* drv);
    int (*uevent)(device* dev, kobj_uevent_env* env);
    int (*probe)(device* dev);
    int (*remove)(device* dev);
    void (*shutdown)(device* dev);
    int (*suspend)(device* dev, pm_message_t state);
    int (*resume)(device* dev);
    const dev_pm_ops* pm;
    iommu_ops* iommu_ops;
    subsys_private* p;
};

struct device_driver {
    const char* name;
    bus_type* bus;
    module* owner;
    const char* mod_name;  // for built-in drivers
    bool suppress_bind_attrs;
    const void* of_match_table;
    const void* acpi_match_table;
    int (*probe)(device* dev);
    int (*remove)(device* dev);
    void (*shutdown)(device* dev);
    int (*suspend)(device* dev, pm_message_t state);
    int (*resume)(device* dev);
    const attribute_group** groups;
    const dev_pm_ops* pm;
    driver_private* p;
};

// Bus notifier events.
#define BUS_NOTIFY_ADD_DEVICE 0x00000001
#define BUS_NOTIFY_DEL_DEVICE 0x00000002
#define BUS_NOTIFY_BIND_DRIVER 0x00000003
#define BUS_NOTIFY_BOUND_DRIVER 0x00000004
#define BUS_NOTIFY_UNBIND_DRIVER 0x00000005
#define BUS_NOTIFY_UNBOUND_DRIVER 0x00000006

struct subsys_dev_iter {
    klist_iter ki;
    const device_type* type;
};

struct subsys_interface {
    const char* name;
    bus_type* subsys;
    list_head node;
    int (*add_dev)(device* dev, subsys_interface* sif);
    int (*remove_dev)(device* dev, subsys_interface* sif);
};

struct class_attribute {
    attribute attr;
    ssize_t (*show)(device_class* cls, class_attribute* attr, char* buf);
    ssize_t (*store)(device_class* cls, class_attribute* attr, const char* buf, size_t count);
    const void* (*namespace_)(device_class* cls, const class_attribute* attr);
};

struct class_attribute_string {
    class_attribute attr;
    char* str;
};

// A device class: devices grouped by what they do for user space.
struct device_class {
    const char* name;
    module* owner;
    class_attribute* class_attrs;
    device_attribute* dev_attrs;
    bin_attribute* dev_bin_attrs;
    kobject* dev_kobj;
    int (*dev_uevent)(device* dev, kobj_uevent_env* env);
    char* (*devnode)(device* dev, umode_t* mode);
    void (*class_release)(device_class* cls);
    void (*dev_release)(device* dev);
    int (*suspend)(device* dev, pm_message_t state);
    int (*resume)(device* dev);
    const kobj_ns_type_operations* ns_type;
    const void* (*namespace_)(device* dev);
    const dev_pm_ops* pm;
    subsys_private* p;
};
static_assert(sizeof(device_class) == 64);


struct class_dev_iter {
    klist_iter ki;
    const device_type* type;
};

struct class_interface {
    list_head node;
    device_class* cls;
    int (*add_dev)(device* dev, class_interface* intf);
    void (*remove_dev)(device* dev, class_interface* intf);
};

struct class_compat {
    kobject* kobj;
};

// Devices, the device core.
extern kset* devices_kset;
extern kobject* sysfs_dev_block_kobj;
extern kobject* sysfs_dev_char_kobj;
extern int sysfs_deprecated;
extern int (*platform_notify)(device* dev);
extern int (*platform_notify_remove)(device* dev);

void device_initialize(device* dev);
int device_add(device* dev);
int device_register(device* dev);
void device_del(device* dev);
void device_unregister(device* dev);
device* get_device(device* dev);
void put_device(device* dev);
__printf(2, 3) int dev_set_name(device* dev, const char* name, ...);
int device_create_file(device* dev, const device_attribute* entry);
void device_remove_file(device* dev, const device_attribute* attr);
int device_create_bin_file(device* dev, const bin_attribute* attr);
void device_remove_bin_file(device* dev, const bin_attribute* attr);
int device_schedule_callback_owner(device* dev, void (*func)(device* dev), module* owner);
int device_for_each_child(device* parent, void* data, int (*fn)(device* dev, void* data));
device* device_find_child(device* parent, void* data, int (*match)(device* dev, void* data));
__printf(5, 6) device* device_create(device_class* cls, device* parent, dev_t devt, void* drvdata,
                                     const char* fmt, ...);
device* device_create_vargs(device_class* cls, device* parent, dev_t devt, void* drvdata,
                            const char* fmt, va_list vargs);
void device_destroy(device_class* cls, dev_t devt);
int device_rename(device* dev, const char* new_name);
int device_move(device* dev, device* new_parent, int dpm_order);
void device_shutdown(void);
const char* device_get_devnode(device* dev, umode_t* mode, const char** tmp);
device* __root_device_register(const char* name, module* owner);
void root_device_unregister(device* root);
int devices_init(void);

// Device-move ordering hints; they have no effect here.
enum dpm_order {
    DPM_ORDER_NONE,
    DPM_ORDER_DEV_AFTER_PARENT,
    DPM_ORDER_PARENT_BEFORE_DEV,
    DPM_ORDER_DEV_LAST,
};

// Binding.
int device_attach(device* dev);
int driver_attach(device_driver* drv);
int driver_probe_device(device_driver* drv, device* dev);
int device_bind_driver(device* dev);
void device_release_driver(device* dev);
void driver_detach(device_driver* drv);
void wait_for_device_probe(void);
int driver_probe_done(void);
// Runs the deferred probes once start-up's initcalls are done.
int deferred_probe_initcall(void);
int dev_set_drvdata(device* dev, void* data);
void* dev_get_drvdata(const device* dev);

// Buses and drivers.
int __bus_register(bus_type* bus, lock_class_key* key);
void bus_unregister(bus_type* bus);
int subsys_system_register(bus_type* subsys, const attribute_group** groups);
int bus_create_file(bus_type* bus, bus_attribute* attr);
void bus_remove_file(bus_type* bus, bus_attribute* attr);
int bus_register_notifier(bus_type* bus, notifier_block* nb);
int bus_unregister_notifier(bus_type* bus, notifier_block* nb);
int bus_for_each_dev(bus_type* bus, device* start, void* data, int (*fn)(device* dev, void* data));
device* bus_find_device(bus_type* bus, device* start, void* data,
                        int (*match)(device* dev, void* data));
device* bus_find_device_by_name(bus_type* bus, device* start, const char* name);
device* subsys_find_device_by_id(bus_type* bus, unsigned int id, device* hint);
void subsys_dev_iter_init(subsys_dev_iter* iter, bus_type* subsys, device* start,
                          const device_type* type);
device* subsys_dev_iter_next(subsys_dev_iter* iter);
void subsys_dev_iter_exit(subsys_dev_iter* iter);
int bus_for_each_drv(bus_type* bus, device_driver* start, void* data,
                     int (*fn)(device_driver* drv, void* data));
int driver_for_each_device(device_driver* drv, device* start, void* data,
                           int (*fn)(device* dev, void* data));
device* driver_find_device(device_driver* drv, device* start, void* data,
                           int (*match)(device* dev, void* data));
device_driver* driver_find(const char* name, bus_type* bus);
kset* bus_get_kset(bus_type* bus);
klist* bus_get_device_klist(bus_type* bus);
int bus_sort_breadthfirst(bus_type* bus, int (*compare)(const device* a, const device* b));
int bus_rescan_devices(bus_type* bus);
int device_reprobe(device* dev);
int subsys_interface_register(subsys_interface* sif);
void subsys_interface_unregister(subsys_interface* sif);
int driver_register(device_driver* drv);
void driver_unregister(device_driver* drv);
int driver_create_file(device_driver* driver, const driver_attribute* attr);
void driver_remove_file(device_driver* driver, const driver_attribute* attr);
int buses_init(void);

// Classes.
int __class_register(device_class* cls, lock_class_key* key);
device_class* __class_create(module* owner, const char* name, lock_class_key* key);
void class_unregister(device_class* cls);
void class_destroy(device_class* cls);
int class_create_file(device_class* cls, const class_attribute* attr);
void class_remove_file(device_class* cls, const class_attribute* attr);
ssize_t show_class_attr_string(device_class* cls, class_attribute* attr, char* buf);
void class_dev_iter_init(class_dev_iter* iter, device_class* cls, device* start,
                         const device_type* type);
device* class_dev_iter_next(class_dev_iter* iter);
void class_dev_iter_exit(class_dev_iter* iter);
int class_for_each_device(device_class* cls, device* start, void* data,
                          int (*fn)(device* dev, void* data));
device* class_find_device(device_class* cls, device* start, const void* data,
                          int (*match)(device* dev, const void* data));
int class_interface_register(class_interface* intf);
void class_interface_unregister(class_interface* intf);
class_compat* class_compat_register(const char* name);
void class_compat_unregister(class_compat* cls);
int class_compat_create_link(class_compat* cls, device* dev, device* device_link);
void class_compat_remove_link(class_compat* cls, device* dev, device* device_link);
int classes_init(void);

// Driver-model start-up and the pieces it populates.
void driver_init(void);
int firmware_init(void);
void module_add_driver(module* mod, device_driver* drv);
void module_remove_driver(device_driver* drv);

// Managed resources.
typedef void (*dr_release_t)(device* dev, void* res);
typedef int (*dr_match_t)(device* dev, void* res, void* match_data);

void* devres_alloc(dr_release_t release, size_t size, gfp_t gfp);
void devres_free(void* res);
void devres_add(device* dev, void* res);
void* devres_find(device* dev, dr_release_t release, dr_match_t match, void* match_data);
void* devres_get(device* dev, void* new_res, dr_match_t match, void* match_data);
void* devres_remove(device* dev, dr_release_t release, dr_match_t match, void* match_data);
int devres_destroy(device* dev, dr_release_t release, dr_match_t match, void* match_data);
int devres_release(device* dev, dr_release_t release, dr_match_t match, void* match_data);
void devres_for_each_res(device* dev, dr_release_t release, dr_match_t match, void* match_data,
                         void (*fn)(device* dev, void* res, void* data), void* data);
int devres_release_all(device* dev);
void* devres_open_group(device* dev, void* id, gfp_t gfp);
void devres_close_group(device* dev, void* id);
void devres_remove_group(device* dev, void* id);
int devres_release_group(device* dev, void* id);
void* devm_kzalloc(device* dev, size_t size, gfp_t gfp);
void devm_kfree(device* dev, void* p);
void* devm_ioremap(device* dev, resource_size_t offset, unsigned long size);
void* devm_ioremap_nocache(device* dev, resource_size_t offset, unsigned long size);
void devm_iounmap(device* dev, void* addr);
void* devm_ioport_map(device* dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(device* dev, void* addr);
void* devm_ioremap_resource(device* dev, resource* res);
void* devm_request_and_ioremap(device* dev, resource* res);
int devm_gpio_request(device* dev, unsigned gpio, const char* label);
int devm_gpio_request_one(device* dev, unsigned gpio, unsigned long flags, const char* label);
void devm_gpio_free(device* dev, unsigned int gpio);

// Device messages.
__printf(3, 4) int dev_printk(const char* level, const device* dev, const char* fmt, ...);
__printf(2, 3) int dev_emerg(const device* dev, const char* fmt, ...);
__printf(2, 3) int dev_alert(const device* dev, const char* fmt, ...);
__printf(2, 3) int dev_crit(const device* dev, const char* fmt, ...);
__printf(2, 3) int dev_err(const device* dev, const char* fmt, ...);
__printf(2, 3) int dev_warn(const device* dev, const char* fmt, ...);
__printf(2, 3) int dev_notice(const device* dev, const char* fmt, ...);
__printf(2, 3) int _dev_info(const device* dev, const char* fmt, ...);
__printf(3, 4) int dev_printk_emit(int level, const device* dev, const char* fmt, ...);
int dev_vprintk_emit(int level, const device* dev, const char* fmt, va_list args);
const char* dev_driver_string(const device* dev);

// Typed attribute files.
ssize_t device_show_ulong(device* dev, device_attribute* attr, char* buf);
ssize_t device_store_ulong(device* dev, device_attribute* attr, const char* buf, size_t size);
ssize_t device_show_int(device* dev, device_attribute* attr, char* buf);
ssize_t device_store_int(device* dev, device_attribute* attr, const char* buf, size_t size);
ssize_t device_show_bool(device* dev, device_attribute* attr, char* buf);
ssize_t device_store_bool(device* dev, device_attribute* attr, const char* buf, size_t size);

// The kernel-maintained device directory.
int devtmpfs_init(void);
int devtmpfs_create_node(device* dev);
int devtmpfs_delete_node(device* dev);
int devtmpfs_mount(const char* mntdir);
}

#define dev_info(dev, ...) _dev_info(dev, __VA_ARGS__)
#define dev_dbg(dev, ...) dev_printk(KERN_DEBUG, dev, __VA_ARGS__)

#define DEVICE_ATTR(_name, _mode, _show, _store)                              \
    device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define BUS_ATTR(_name, _mode, _show, _store)                                 \
    bus_attribute bus_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define DRIVER_ATTR(_name, _mode, _show, _store)                              \
    driver_attribute driver_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define CLASS_ATTR(_name, _mode, _show, _store)                               \
    class_attribute class_attr_##_name = {{#_name, _mode}, _show, _store, nullptr}

#define bus_register(bus)                                                     \
    ({                                                                        \
        static lock_class_key __key;                                          \
        __bus_register((bus), &__key);                                        \
    })
#define class_register(cls)                                                   \
    ({                                                                        \
        static lock_class_key __key;                                          \
        __class_register((cls), &__key);                                      \
    })
#define class_create(owner, name)                                             \
    ({                                                                        \
        static lock_class_key __key;                                          \
        __class_create((owner), (name), &__key);                              \
    })
#define root_device_register(name) __root_device_register(name, THIS_MODULE)

static inline const char* dev_name(const device* dev)
{
    // The initial name stands until the device is added.
    if (dev->init_name)
        return dev->init_name;
    return kobject_name(&dev->kobj);
}

static inline device* kobj_to_dev(kobject* kobj) { return container_of(kobj, device, kobj); }

static inline void* dev_get_platdata(const device* dev) { return dev->platform_data; }

static inline bool device_is_registered(device* dev) { return dev->kobj.state_in_sysfs; }

static inline void device_lock(device* dev) { mutex_lock(&dev->mutex); }
static inline void device_unlock(device* dev) { mutex_unlock(&dev->mutex); }

static inline void dev_set_uevent_suppress(device* dev, int val)
{
    dev->kobj.uevent_suppress = val;
}

static inline int dev_to_node(device*) { return -1; }

static inline void device_set_wakeup_capable(device* dev, bool capable)
{
    dev->power.can_wakeup = capable;
    if (!capable)
        dev->power.should_wakeup = false;
}
static inline bool device_can_wakeup(device* dev) { return dev->power.can_wakeup; }
static inline int device_set_wakeup_enable(device* dev, bool enable)
{
    if (!dev->power.can_wakeup)
        return -EINVAL;
    dev->power.should_wakeup = enable;
    return 0;
}
static inline bool device_may_wakeup(device* dev) { return dev->power.can_wakeup && dev->power.should_wakeup; }

