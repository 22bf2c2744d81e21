// The remote-control core: the keymap registry, receivers and their
// private sorted scancode tables, key-down/key-up with the automatic
// release, the class "rc" and the "protocols" attribute.
#define MODULE_PARAM_PREFIX "rc_core."
#include <asm/atomic.h>
#include <drelm/bitops.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kobject.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

#include "rc-core-priv.h"

#define IR_TAB_MIN_SIZE 256
#define IR_TAB_MAX_SIZE 8192

namespace {

LIST_HEAD(rc_map_list_head);
DEFINE_SPINLOCK(rc_map_lock);

int debug;
module_param_named(debug, debug, int, 0644);

constexpr rc_map_table empty[] = {{0x2a, 152}};
rc_map_list empty_map = RC_MAP_LIST(empty, RC_TYPE_UNKNOWN, "rc-empty");

atomic_long_t devno_counter;
bool raw_init_done;

}  // namespace

extern "C" {

int rc_map_register(rc_map_list* map)
{
    spin_lock(&rc_map_lock);
    list_add_tail(&map->list, &rc_map_list_head);
    spin_unlock(&rc_map_lock);
    return 0;
}
EXPORT_SYMBOL_GPL(rc_map_register);

void rc_map_unregister(rc_map_list* map)
{
    spin_lock(&rc_map_lock);
    list_del(&map->list);
    spin_unlock(&rc_map_lock);
}
EXPORT_SYMBOL_GPL(rc_map_unregister);

rc_map* rc_map_get(const char* name)
{
    rc_map* found = nullptr;
    spin_lock(&rc_map_lock);
    for (rc_map_list* m : list_entries(&rc_map_list_head, &rc_map_list::list)) {
        if (!strcmp(name, m->map.name)) {
            found = &m->map;
            break;
        }
    }
    spin_unlock(&rc_map_lock);
    if (found)
        printk(KERN_INFO "Registered IR keymap %s\n", found->name);
    else
        printk(KERN_ERR "IR keymap %s not found\n", name);
    return found;
}
EXPORT_SYMBOL_GPL(rc_map_get);

}  // extern "C"

namespace {

// Grows a full table or shrinks a sparse one; runs under rc_map->lock.
int ir_resize_table(rc_map* map, gfp_t gfp)
{
    unsigned newalloc = map->alloc;
    if (map->size == map->len) {
        if (map->alloc >= IR_TAB_MAX_SIZE)
            return -ENOMEM;
        newalloc *= 2;
    }
    if (map->len * 3 < map->size && map->alloc > IR_TAB_MIN_SIZE)
        newalloc /= 2;
    if (newalloc == map->alloc)
        return 0;
    auto* newscan = (rc_map_table*)kmalloc(newalloc, gfp);
    if (!newscan)
        return -ENOMEM;
    memcpy(newscan, map->scan, map->len * sizeof(rc_map_table));
    rc_map_table* old = map->scan;
    map->scan = newscan;
    map->alloc = newalloc;
    map->size = newalloc / sizeof(rc_map_table);
    kfree(old);
    return 0;
}

unsigned ir_update_mapping(rc_dev* dev, rc_map* map, unsigned index, unsigned new_keycode)
{
    unsigned old_keycode = map->scan[index].keycode;
    if (new_keycode == KEY_RESERVED || new_keycode == KEY_UNKNOWN) {
        map->len--;
        memmove(&map->scan[index], &map->scan[index + 1], (map->len - index) * sizeof(rc_map_table));
    } else {
        map->scan[index].keycode = new_keycode;
        __set_bit(new_keycode, dev->input_dev->keybit);
    }
    if (old_keycode != KEY_RESERVED) {
        __clear_bit(old_keycode, dev->input_dev->keybit);
        for (unsigned i = 0; i < map->len; i++) {
            if (map->scan[i].keycode == old_keycode) {
                __set_bit(old_keycode, dev->input_dev->keybit);
                break;
            }
        }
        ir_resize_table(map, GFP_ATOMIC);
    }
    return old_keycode;
}

// Returns the scancode's index, inserting it when absent; an index not
// below len means there was no room.
unsigned ir_establish_scancode(rc_dev* dev, rc_map* map, u32 scancode, bool resize)
{
    if (dev->scanmask)
        scancode &= dev->scanmask;
    unsigned i;
    for (i = 0; i < map->len; i++) {
        if (map->scan[i].scancode == scancode)
            return i;
        if (map->scan[i].scancode >= scancode)
            break;
    }
    if (map->size == map->len) {
        if (!resize || ir_resize_table(map, GFP_ATOMIC))
            return -1U;
    }
    if (i < map->len)
        memmove(&map->scan[i + 1], &map->scan[i], (map->len - i) * sizeof(rc_map_table));
    map->scan[i].scancode = scancode;
    map->scan[i].keycode = KEY_RESERVED;
    map->len++;
    return i;
}

unsigned ir_lookup_by_scancode(const rc_map* map, u32 scancode)
{
    int start = 0, end = (int)map->len - 1;
    while (start <= end) {
        int mid = (start + end) / 2;
        if (map->scan[mid].scancode < scancode)
            start = mid + 1;
        else if (map->scan[mid].scancode > scancode)
            end = mid - 1;
        else
            return mid;
    }
    return -1U;
}

int ir_setkeycode(input_dev* idev, const input_keymap_entry* ke, unsigned* old_keycode)
{
    rc_dev* rdev = (rc_dev*)input_get_drvdata(idev);
    rc_map* map = &rdev->rc_map;
    spin_lock_irqsave_guard g(&map->lock);
    unsigned index;
    if (ke->flags & INPUT_KEYMAP_BY_INDEX) {
        index = ke->index;
        if (index >= map->len)
            return -EINVAL;
    } else {
        unsigned scancode;
        int ret = input_scancode_to_scalar(ke, &scancode);
        if (ret)
            return ret;
        index = ir_establish_scancode(rdev, map, scancode, true);
        if (index >= map->len)
            return -ENOMEM;
    }
    *old_keycode = ir_update_mapping(rdev, map, index, ke->keycode);
    return 0;
}

int ir_getkeycode(input_dev* idev, input_keymap_entry* ke)
{
    rc_dev* rdev = (rc_dev*)input_get_drvdata(idev);
    rc_map* map = &rdev->rc_map;
    spin_lock_irqsave_guard g(&map->lock);
    unsigned index;
    if (ke->flags & INPUT_KEYMAP_BY_INDEX) {
        index = ke->index;
    } else {
        unsigned scancode;
        int ret = input_scancode_to_scalar(ke, &scancode);
        if (ret)
            return ret;
        index = ir_lookup_by_scancode(map, scancode);
    }
    if (index < map->len) {
        const rc_map_table* entry = &map->scan[index];
        ke->index = index;
        ke->keycode = entry->keycode;
        ke->len = sizeof(entry->scancode);
        memcpy(ke->scancode, &entry->scancode, sizeof(entry->scancode));
    } else if (!(ke->flags & INPUT_KEYMAP_BY_INDEX)) {
        ke->index = 0xffff;
        ke->keycode = KEY_RESERVED;
    } else {
        return -EINVAL;
    }
    return 0;
}

int ir_setkeytable(rc_dev* dev, const rc_map* from)
{
    rc_map* map = &dev->rc_map;
    map->name = from->name;
    map->rc_type = from->rc_type;
    // The smallest power of two that holds the keymap.
    unsigned want = from->size * sizeof(rc_map_table);
    unsigned alloc = 1;
    while (alloc < want)
        alloc <<= 1;
    map->alloc = alloc;
    map->size = alloc / sizeof(rc_map_table);
    map->len = 0;
    map->scan = (rc_map_table*)kmalloc(alloc, GFP_KERNEL);
    if (!map->scan)
        return -ENOMEM;
    spin_lock_irqsave_guard g(&map->lock);
    for (unsigned i = 0; i < from->size; i++) {
        unsigned index = ir_establish_scancode(dev, map, from->scan[i].scancode, false);
        if (index >= map->len)
            return -ENOMEM;
        ir_update_mapping(dev, map, index, from->scan[i].keycode);
    }
    return 0;
}

void ir_free_table(rc_map* map)
{
    map->size = 0;
    kfree(map->scan);
    map->scan = nullptr;
}

void ir_do_keyup(rc_dev* dev, bool sync)
{
    if (!dev->keypressed)
        return;
    input_report_key(dev->input_dev, dev->last_keycode, 0);
    if (sync)
        input_sync(dev->input_dev);
    dev->keypressed = false;
}

void ir_timer_keyup(unsigned long cookie)
{
    rc_dev* dev = (rc_dev*)cookie;
    spin_lock_irqsave_guard g(&dev->keylock);
    // A repeat may have moved the deadline since the timer was armed.
    if (time_is_before_eq_jiffies(dev->keyup_jiffies) && dev->keypressed)
        ir_do_keyup(dev, true);
}

void ir_do_keydown(rc_dev* dev, u32 scancode, u32 keycode, u8 toggle)
{
    bool new_event = !dev->keypressed || dev->last_scancode != scancode || dev->last_toggle != toggle;
    if (new_event && dev->keypressed)
        ir_do_keyup(dev, false);
    input_event(dev->input_dev, EV_MSC, MSC_SCAN, scancode);
    if (new_event && keycode != KEY_RESERVED) {
        dev->keypressed = true;
        dev->last_scancode = scancode;
        dev->last_toggle = toggle;
        dev->last_keycode = keycode;
        input_report_key(dev->input_dev, keycode, 1);
    }
    input_sync(dev->input_dev);
}

int ir_open(input_dev* idev)
{
    rc_dev* rdev = (rc_dev*)input_get_drvdata(idev);
    return rdev->open(rdev);
}

void ir_close(input_dev* idev)
{
    rc_dev* rdev = (rc_dev*)input_get_drvdata(idev);
    if (rdev)
        rdev->close(rdev);
}

}  // namespace

extern "C" {

u32 rc_g_keycode_from_table(rc_dev* dev, u32 scancode)
{
    rc_map* map = &dev->rc_map;
    spin_lock_irqsave_guard g(&map->lock);
    unsigned index = ir_lookup_by_scancode(map, scancode);
    return index < map->len ? map->scan[index].keycode : KEY_RESERVED;
}
EXPORT_SYMBOL_GPL(rc_g_keycode_from_table);

void rc_keyup(rc_dev* dev)
{
    spin_lock_irqsave_guard g(&dev->keylock);
    ir_do_keyup(dev, true);
}
EXPORT_SYMBOL_GPL(rc_keyup);

void rc_repeat(rc_dev* dev)
{
    spin_lock_irqsave_guard g(&dev->keylock);
    input_event(dev->input_dev, EV_MSC, MSC_SCAN, dev->last_scancode);
    input_sync(dev->input_dev);
    if (!dev->keypressed)
        return;
    dev->keyup_jiffies = jiffies + msecs_to_jiffies(RC_KEYUP_MS);
    mod_timer(&dev->timer_keyup, dev->keyup_jiffies);
}
EXPORT_SYMBOL_GPL(rc_repeat);

void rc_keydown(rc_dev* dev, u32 scancode, u8 toggle)
{
    u32 keycode = rc_g_keycode_from_table(dev, scancode);
    spin_lock_irqsave_guard g(&dev->keylock);
    ir_do_keydown(dev, scancode, keycode, toggle);
    if (dev->keypressed) {
        dev->keyup_jiffies = jiffies + msecs_to_jiffies(RC_KEYUP_MS);
        mod_timer(&dev->timer_keyup, dev->keyup_jiffies);
    }
}
EXPORT_SYMBOL_GPL(rc_keydown);

void rc_keydown_notimeout(rc_dev* dev, u32 scancode, u8 toggle)
{
    u32 keycode = rc_g_keycode_from_table(dev, scancode);
    spin_lock_irqsave_guard g(&dev->keylock);
    ir_do_keydown(dev, scancode, keycode, toggle);
}
EXPORT_SYMBOL_GPL(rc_keydown_notimeout);

}  // extern "C"

namespace {

struct proto_name {
    u64 type;
    const char* name;
};

constexpr proto_name proto_names[] = {
    {0, "none"},
    {RC_BIT_OTHER, "other"},
    {RC_BIT_UNKNOWN, "unknown"},
    {RC_BIT_RC5 | RC_BIT_RC5X, "rc-5"},
    {RC_BIT_NEC, "nec"},
    {RC_BIT_RC6_ALL, "rc-6"},
    {RC_BIT_JVC, "jvc"},
    {RC_BIT_SONY_ALL, "sony"},
    {RC_BIT_RC5_SZ, "rc-5-sz"},
    {RC_BIT_SANYO, "sanyo"},
    {RC_BIT_MCE_KBD, "mce_kbd"},
    {RC_BIT_DIRC, "dirc"},
};

// Applies "+name", "-name" and "name" tokens to *type; nothing is changed
// unless every token names a protocol.
int parse_protocols(char* text, u64* type)
{
    u64 mask = *type;
    int count = 0;
    char* tmp;
    while ((tmp = strsep(&text, " \n")) != nullptr) {
        if (!*tmp)
            break;
        bool enable = false, disable = false;
        if (*tmp == '+') {
            enable = true;
            tmp++;
        } else if (*tmp == '-') {
            disable = true;
            tmp++;
        }
        const proto_name* found = nullptr;
        for (const proto_name& p : proto_names) {
            if (!strcasecmp(tmp, p.name)) {
                found = &p;
                break;
            }
        }
        if (!found)
            return -EINVAL;
        if (enable)
            mask |= found->type;
        else if (disable)
            mask &= ~found->type;
        else
            mask = found->type;
        count++;
    }
    if (!count)
        return -EINVAL;
    *type = mask;
    return 0;
}

ssize_t show_protocols(device* device, device_attribute*, char* buf)
{
    if (!device)
        return -EINVAL;
    rc_dev* dev = to_rc_dev(device);
    mutex_guard g(&dev->lock);
    u64 enabled, allowed;
    if (dev->driver_type == RC_DRIVER_SCANCODE) {
        enabled = dev->rc_map.rc_type;
        allowed = dev->allowed_protos;
    } else if (dev->raw) {
        enabled = dev->raw->enabled_protocols;
        allowed = ir_raw_get_allowed_protocols();
    } else {
        return -ENODEV;
    }
    char* tmp = buf;
    for (const proto_name& p : proto_names) {
        if (allowed & enabled & p.type)
            tmp += sprintf(tmp, "[%s] ", p.name);
        else if (allowed & p.type)
            tmp += sprintf(tmp, "%s ", p.name);
        if (allowed & p.type)
            allowed &= ~p.type;
    }
    if (tmp != buf)
        tmp--;
    *tmp = '\n';
    return tmp + 1 - buf;
}

ssize_t store_protocols(device* device, device_attribute*, const char* data, size_t len)
{
    if (!device)
        return -EINVAL;
    rc_dev* dev = to_rc_dev(device);
    mutex_guard g(&dev->lock);
    u64 type;
    if (dev->driver_type == RC_DRIVER_SCANCODE) {
        type = dev->rc_map.rc_type;
    } else if (dev->raw) {
        type = dev->raw->enabled_protocols;
    } else {
        return -EINVAL;
    }

    // Tokens are cut from a private, terminated copy of the whole text.
    char* local = (char*)kmalloc(len + 1, GFP_KERNEL);
    if (!local)
        return -ENOMEM;
    memcpy(local, data, len);
    local[len] = '\0';
    int rc = parse_protocols(local, &type);
    kfree(local);
    if (rc)
        return rc;
    if (dev->change_protocol && dev->change_protocol(dev, &type) < 0)
        return -EINVAL;
    if (dev->driver_type == RC_DRIVER_IR_RAW) {
        dev->raw->enabled_protocols = type;
    } else {
        spin_lock_irqsave_guard lg(&dev->rc_map.lock);
        dev->rc_map.rc_type = (u32)type;
    }
    return len;
}

DEVICE_ATTR(protocols, 0644, show_protocols, store_protocols);

attribute* rc_dev_attrs[] = {&dev_attr_protocols.attr, nullptr};
attribute_group rc_dev_attr_grp = {.attrs = rc_dev_attrs};
const attribute_group* rc_dev_attr_groups[] = {&rc_dev_attr_grp, nullptr};

int rc_dev_uevent(device* device, kobj_uevent_env* env)
{
    rc_dev* dev = to_rc_dev(device);
    if (!dev->input_dev)
        return -ENODEV;
    if (dev->rc_map.name) {
        int ret = add_uevent_var(env, "NAME=%s", dev->rc_map.name);
        if (ret)
            return ret;
    }
    if (dev->driver_name) {
        int ret = add_uevent_var(env, "DRV_NAME=%s", dev->driver_name);
        if (ret)
            return ret;
    }
    return 0;
}

// The record goes with its last reference, not at unregistration: an open
// attribute file or a late reference must not find it freed.
void rc_dev_release(device* device) { kfree(to_rc_dev(device)); }

char* ir_devnode(device* dev, umode_t*) { return kasprintf(GFP_KERNEL, "rc/%s", dev_name(dev)); }

const device_type rc_dev_type = {
    .groups = rc_dev_attr_groups,
    .uevent = rc_dev_uevent,
    .release = rc_dev_release,
};

device_class ir_input_class = {
    .name = "rc",
    .devnode = ir_devnode,
};

}  // namespace

extern "C" {

rc_dev* rc_allocate_device(void)
{
    auto* dev = (rc_dev*)kzalloc(sizeof(rc_dev), GFP_KERNEL);
    if (!dev)
        return nullptr;
    dev->input_dev = input_allocate_device();
    if (!dev->input_dev) {
        kfree(dev);
        return nullptr;
    }
    dev->input_dev->getkeycode = ir_getkeycode;
    dev->input_dev->setkeycode = ir_setkeycode;
    input_set_drvdata(dev->input_dev, dev);
    spin_lock_init(&dev->rc_map.lock);
    spin_lock_init(&dev->keylock);
    mutex_init(&dev->lock);
    setup_timer(&dev->timer_keyup, ir_timer_keyup, (unsigned long)dev);
    dev->dev.type = &rc_dev_type;
    dev->dev.dev_class = &ir_input_class;
    device_initialize(&dev->dev);
    return dev;
}
EXPORT_SYMBOL_GPL(rc_allocate_device);

void rc_free_device(rc_dev* dev)
{
    if (!dev)
        return;
    if (dev->input_dev)
        input_free_device(dev->input_dev);
    dev->input_dev = nullptr;
    put_device(&dev->dev);
}
EXPORT_SYMBOL_GPL(rc_free_device);

int rc_register_device(rc_dev* dev)
{
    if (!dev || !dev->map_name)
        return -EINVAL;
    rc_map* map = rc_map_get(dev->map_name);
    if (!map)
        map = rc_map_get("rc-empty");
    if (!map || !map->scan || map->size == 0)
        return -EINVAL;

    set_bit(EV_KEY, dev->input_dev->evbit);
    set_bit(EV_REP, dev->input_dev->evbit);
    set_bit(EV_MSC, dev->input_dev->evbit);
    set_bit(MSC_SCAN, dev->input_dev->mscbit);
    if (dev->open)
        dev->input_dev->open = ir_open;
    if (dev->close)
        dev->input_dev->close = ir_close;

    // The attribute appears with the device: a reader waits here until the
    // protocol state is set.
    mutex_lock(&dev->lock);

    dev->devno = atomic_long_inc_return(&devno_counter) - 1;
    dev_set_name(&dev->dev, "rc%ld", dev->devno);
    dev_set_drvdata(&dev->dev, dev);
    int rc = device_add(&dev->dev);
    if (rc) {
        mutex_unlock(&dev->lock);
        return rc;
    }

    rc = ir_setkeytable(dev, map);
    if (rc)
        goto out_dev;
    if (dev->driver_type == RC_DRIVER_SCANCODE)
        dev->rc_map.rc_type = (u32)RC_BIT(map->rc_type);

    dev->input_dev->dev.parent = &dev->dev;
    dev->input_dev->id = dev->input_id;
    dev->input_dev->phys = dev->input_phys;
    dev->input_dev->name = dev->input_name;
    rc = input_register_device(dev->input_dev);
    if (rc)
        goto out_table;
    dev->input_dev->rep[REP_DELAY] = 500;
    dev->input_dev->rep[REP_PERIOD] = 125;

    {
        char* path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
        printk(KERN_INFO "%s: %s as %s\n", dev_name(&dev->dev),
               dev->input_name ? dev->input_name : "Unspecified device", path ? path : "N/A");
        kfree(path);
    }

    if (dev->driver_type == RC_DRIVER_IR_RAW) {
        if (!raw_init_done) {
            ir_raw_init();
            raw_init_done = true;
        }
        rc = ir_raw_event_register(dev);
        if (rc < 0)
            goto out_input;
    }

    if (dev->change_protocol) {
        u64 rc_type = RC_BIT(map->rc_type);
        rc = dev->change_protocol(dev, &rc_type);
        if (rc < 0)
            goto out_raw;
    }

    mutex_unlock(&dev->lock);
    return 0;

out_raw:
    if (dev->driver_type == RC_DRIVER_IR_RAW)
        ir_raw_event_unregister(dev);
out_input:
    input_unregister_device(dev->input_dev);
    dev->input_dev = nullptr;
out_table:
    ir_free_table(&dev->rc_map);
out_dev:
    device_del(&dev->dev);
    mutex_unlock(&dev->lock);
    return rc;
}
EXPORT_SYMBOL_GPL(rc_register_device);

void rc_unregister_device(rc_dev* dev)
{
    if (!dev)
        return;
    del_timer_sync(&dev->timer_keyup);
    if (dev->driver_type == RC_DRIVER_IR_RAW)
        ir_raw_event_unregister(dev);
    ir_free_table(&dev->rc_map);
    input_unregister_device(dev->input_dev);
    dev->input_dev = nullptr;
    device_del(&dev->dev);
    rc_free_device(dev);
}
EXPORT_SYMBOL_GPL(rc_unregister_device);

}  // extern "C"

namespace {

int __init rc_core_init(void)
{
    int rc = class_register(&ir_input_class);
    if (rc) {
        printk(KERN_ERR "rc_core: unable to register rc class\n");
        return rc;
    }
    rc_map_register(&empty_map);
    return 0;
}
device_initcall(rc_core_init);

}  // namespace
