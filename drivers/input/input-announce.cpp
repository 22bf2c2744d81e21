// Input devices and handlers seen from outside: the class "input" with its
// nodes under /dev/input, the character region of major 13,
// /proc/bus/input/{devices,handlers}, the sysfs attributes of a device and
// the variables of its device events.
#include "input-core.h"

#include <drelm/cdev.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/poll.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

extern "C" {
unsigned int input_devices_state;
DECLARE_WAIT_QUEUE_HEAD(input_devices_poll_wait);
}

namespace {

char* input_devnode(device* dev, umode_t*) { return kasprintf(GFP_KERNEL, "input/%s", dev_name(dev)); }

proc_dir_entry* proc_bus_input_dir;

// The words of a bitmap from the highest non-zero one down, in hexadecimal.
int bits_text(char* buf, int size, const unsigned long* bitmap, unsigned int max)
{
    int words = BITS_TO_LONGS(max);
    int i = words - 1;
    while (i > 0 && !bitmap[i])
        i--;
    int len = 0;
    for (; i >= 0; i--)
        len += snprintf(buf + len, size > len ? size - len : 0, "%lx%s", bitmap[i], i > 0 ? " " : "");
    return len;
}

struct modalias_section {
    char letter;
    unsigned int ev_type;  // 0 for the event types themselves
    size_t offset;
    unsigned int min, max;
};

constexpr modalias_section modalias_sections[] = {
    {'e', 0, offsetof(input_dev, evbit), 0, EV_MAX},
    {'k', EV_KEY, offsetof(input_dev, keybit), KEY_MIN_INTERESTING, KEY_MAX},
    {'r', EV_REL, offsetof(input_dev, relbit), 0, REL_MAX},
    {'a', EV_ABS, offsetof(input_dev, absbit), 0, ABS_MAX},
    {'m', EV_MSC, offsetof(input_dev, mscbit), 0, MSC_MAX},
    {'l', EV_LED, offsetof(input_dev, ledbit), 0, LED_MAX},
    {'s', EV_SND, offsetof(input_dev, sndbit), 0, SND_MAX},
    {'f', EV_FF, offsetof(input_dev, ffbit), 0, FF_MAX},
    {'w', EV_SW, offsetof(input_dev, swbit), 0, SW_MAX},
};

// The /proc sequence files hold the input mutex for a whole walk; an
// interrupted start must not release it at stop.
struct input_seq_state {
    bool mutex_acquired;
    int pos;
};

void* input_seq_start_common(seq_file* seq, list_head* head, loff_t* pos)
{
    auto* state = (input_seq_state*)seq->seq_private;
    int error = mutex_lock_interruptible(&input_mutex);
    if (error) {
        state->mutex_acquired = false;
        return ERR_PTR(error);
    }
    state->mutex_acquired = true;
    state->pos = *pos;
    return seq_list_start(head, *pos);
}

void input_seq_stop(seq_file* seq, void*)
{
    auto* state = (input_seq_state*)seq->seq_private;
    if (state->mutex_acquired)
        mutex_unlock(&input_mutex);
}

void* input_devices_seq_start(seq_file* seq, loff_t* pos)
{
    return input_seq_start_common(seq, &input_dev_list, pos);
}

void* input_devices_seq_next(seq_file*, void* v, loff_t* pos) { return seq_list_next(v, &input_dev_list, pos); }

void input_seq_print_bitmap(seq_file* seq, const char* name, const unsigned long* bitmap, unsigned int max)
{
    char buf[256];
    bits_text(buf, sizeof(buf), bitmap, max);
    seq_printf(seq, "B: %s=%s\n", name, buf);
}

int input_devices_seq_show(seq_file* seq, void* v)
{
    input_dev* dev = container_of((list_head*)v, input_dev, node);
    char* path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);

    seq_printf(seq, "I: Bus=%04x Vendor=%04x Product=%04x Version=%04x\n", dev->id.bustype,
               dev->id.vendor, dev->id.product, dev->id.version);
    seq_printf(seq, "N: Name=\"%s\"\n", dev->name ? dev->name : "");
    seq_printf(seq, "P: Phys=%s\n", dev->phys ? dev->phys : "");
    seq_printf(seq, "S: Sysfs=%s\n", path ? path : "");
    seq_printf(seq, "U: Uniq=%s\n", dev->uniq ? dev->uniq : "");
    seq_puts(seq, "H: Handlers=");
    for (input_handle* handle : list_entries(&dev->h_list, &input_handle::d_node))
        seq_printf(seq, "%s ", handle->name);
    seq_putc(seq, '\n');

    input_seq_print_bitmap(seq, "PROP", dev->propbit, INPUT_PROP_MAX);
    input_seq_print_bitmap(seq, "EV", dev->evbit, EV_MAX);
    struct {
        unsigned int type;
        const char* name;
        const unsigned long* bits;
        unsigned int max;
    } const rows[] = {
        {EV_KEY, "KEY", dev->keybit, KEY_MAX}, {EV_REL, "REL", dev->relbit, REL_MAX},
        {EV_ABS, "ABS", dev->absbit, ABS_MAX}, {EV_MSC, "MSC", dev->mscbit, MSC_MAX},
        {EV_LED, "LED", dev->ledbit, LED_MAX}, {EV_SND, "SND", dev->sndbit, SND_MAX},
        {EV_FF, "FF", dev->ffbit, FF_MAX},     {EV_SW, "SW", dev->swbit, SW_MAX},
    };
    for (const auto& r : rows)
        if (test_bit(r.type, dev->evbit))
            input_seq_print_bitmap(seq, r.name, r.bits, r.max);
    seq_putc(seq, '\n');
    kfree(path);
    return 0;
}

const seq_operations input_devices_seq_ops = {
    .start = input_devices_seq_start,
    .stop = input_seq_stop,
    .next = input_devices_seq_next,
    .show = input_devices_seq_show,
};

unsigned int input_proc_devices_poll(file* f, poll_table* wait)
{
    poll_wait(f, &input_devices_poll_wait, wait);
    auto* seq = (seq_file*)f->f_private;
    if ((int)input_devices_state != seq->seq_poll_event) {
        seq->seq_poll_event = input_devices_state;
        return POLLIN | POLLRDNORM;
    }
    return 0;
}

int input_proc_devices_open(inode*, file* f)
{
    return seq_open_private(f, &input_devices_seq_ops, sizeof(input_seq_state));
}

const file_operations input_devices_fileops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = input_proc_devices_poll,
    .open = input_proc_devices_open,
    .release = seq_release_private,
};

void* input_handlers_seq_start(seq_file* seq, loff_t* pos)
{
    return input_seq_start_common(seq, &input_handler_list, pos);
}

void* input_handlers_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    auto* state = (input_seq_state*)seq->seq_private;
    state->pos = *pos + 1;
    return seq_list_next(v, &input_handler_list, pos);
}

int input_handlers_seq_show(seq_file* seq, void* v)
{
    input_handler* handler = container_of((list_head*)v, input_handler, node);
    auto* state = (input_seq_state*)seq->seq_private;
    seq_printf(seq, "N: Number=%u Name=%s", state->pos, handler->name);
    if (handler->filter)
        seq_puts(seq, " (filter)");
    if (handler->legacy_minors)
        seq_printf(seq, " Minor=%d", handler->minor);
    seq_putc(seq, '\n');
    return 0;
}

const seq_operations input_handlers_seq_ops = {
    .start = input_handlers_seq_start,
    .stop = input_seq_stop,
    .next = input_handlers_seq_next,
    .show = input_handlers_seq_show,
};

int input_proc_handlers_open(inode*, file* f)
{
    return seq_open_private(f, &input_handlers_seq_ops, sizeof(input_seq_state));
}

const file_operations input_handlers_fileops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = input_proc_handlers_open,
    .release = seq_release_private,
};

int input_proc_init(void)
{
    proc_bus_input_dir = proc_mkdir("bus/input", nullptr);
    if (!proc_bus_input_dir)
        return -ENOMEM;
    if (!proc_create("devices", 0, proc_bus_input_dir, &input_devices_fileops))
        goto fail;
    if (!proc_create("handlers", 0, proc_bus_input_dir, &input_handlers_fileops)) {
        remove_proc_entry("devices", proc_bus_input_dir);
        goto fail;
    }
    return 0;
fail:
    remove_proc_entry("bus/input", nullptr);
    return -ENOMEM;
}

void input_proc_exit(void)
{
    remove_proc_entry("devices", proc_bus_input_dir);
    remove_proc_entry("handlers", proc_bus_input_dir);
    remove_proc_entry("bus/input", nullptr);
}

// Sysfs attributes.
constexpr int ATTR_PAGE = 4096;

ssize_t text_attr(char* buf, const char* text) { return scnprintf(buf, ATTR_PAGE, "%s\n", text ? text : ""); }

ssize_t name_show(device* d, device_attribute*, char* buf) { return text_attr(buf, to_input_dev(d)->name); }
ssize_t phys_show(device* d, device_attribute*, char* buf) { return text_attr(buf, to_input_dev(d)->phys); }
ssize_t uniq_show(device* d, device_attribute*, char* buf) { return text_attr(buf, to_input_dev(d)->uniq); }
ssize_t modalias_show(device* d, device_attribute*, char* buf)
{
    int len = input_print_modalias(buf, ATTR_PAGE, to_input_dev(d), true);
    return len < ATTR_PAGE ? len : ATTR_PAGE - 1;
}
ssize_t properties_show(device* d, device_attribute*, char* buf)
{
    int len = input_bits_to_string(buf, ATTR_PAGE - 1, to_input_dev(d)->propbit, INPUT_PROP_MAX);
    buf[len++] = '\n';
    return len;
}

device_attribute dev_attr_name = __ATTR_RO(name);
device_attribute dev_attr_phys = __ATTR_RO(phys);
device_attribute dev_attr_uniq = __ATTR_RO(uniq);
device_attribute dev_attr_modalias = __ATTR_RO(modalias);
device_attribute dev_attr_properties = __ATTR_RO(properties);

attribute* input_dev_attrs[] = {&dev_attr_name.attr, &dev_attr_phys.attr, &dev_attr_uniq.attr,
                                &dev_attr_modalias.attr, &dev_attr_properties.attr, nullptr};
const attribute_group input_dev_attr_group = {.attrs = input_dev_attrs};

#define INPUT_ID_ATTR(field)                                                  \
    ssize_t id_##field##_show(device* d, device_attribute*, char* buf)        \
    {                                                                         \
        return scnprintf(buf, ATTR_PAGE, "%04x\n", to_input_dev(d)->id.field); \
    }                                                                         \
    device_attribute dev_attr_id_##field = {{#field, 0444}, id_##field##_show, nullptr};
INPUT_ID_ATTR(bustype)
INPUT_ID_ATTR(vendor)
INPUT_ID_ATTR(product)
INPUT_ID_ATTR(version)

attribute* input_dev_id_attrs[] = {&dev_attr_id_bustype.attr, &dev_attr_id_vendor.attr,
                                   &dev_attr_id_product.attr, &dev_attr_id_version.attr, nullptr};
const attribute_group input_dev_id_attr_group = {.name = "id", .attrs = input_dev_id_attrs};

#define INPUT_CAP_ATTR(bm, max)                                               \
    ssize_t cap_##bm##_show(device* d, device_attribute*, char* buf)          \
    {                                                                         \
        int len = input_bits_to_string(buf, ATTR_PAGE - 1, to_input_dev(d)->bm##bit, max); \
        buf[len++] = '\n';                                                    \
        return len;                                                           \
    }                                                                         \
    device_attribute dev_attr_cap_##bm = {{#bm, 0444}, cap_##bm##_show, nullptr};
INPUT_CAP_ATTR(ev, EV_MAX)
INPUT_CAP_ATTR(key, KEY_MAX)
INPUT_CAP_ATTR(rel, REL_MAX)
INPUT_CAP_ATTR(abs, ABS_MAX)
INPUT_CAP_ATTR(msc, MSC_MAX)
INPUT_CAP_ATTR(led, LED_MAX)
INPUT_CAP_ATTR(snd, SND_MAX)
INPUT_CAP_ATTR(ff, FF_MAX)
INPUT_CAP_ATTR(sw, SW_MAX)

attribute* input_dev_caps_attrs[] = {&dev_attr_cap_ev.attr,  &dev_attr_cap_key.attr, &dev_attr_cap_rel.attr,
                                     &dev_attr_cap_abs.attr, &dev_attr_cap_msc.attr, &dev_attr_cap_led.attr,
                                     &dev_attr_cap_snd.attr, &dev_attr_cap_ff.attr,  &dev_attr_cap_sw.attr,
                                     nullptr};
const attribute_group input_dev_caps_attr_group = {.name = "capabilities", .attrs = input_dev_caps_attrs};

const attribute_group* input_dev_attr_groups[] = {&input_dev_attr_group, &input_dev_id_attr_group,
                                                  &input_dev_caps_attr_group, nullptr};

// Appends a prefix and a bitmap's text to the event's environment; fails
// when the text does not fit the buffer.
int input_add_uevent_bm_var(kobj_uevent_env* env, const char* name, const unsigned long* bitmap,
                            unsigned int max)
{
    if (add_uevent_var(env, "%s", name))
        return -ENOMEM;
    int room = (int)sizeof(env->buf) - env->buflen;
    int len = input_bits_to_string(&env->buf[env->buflen - 1], room, bitmap, max);
    if (len >= room)
        return -ENOMEM;
    env->buflen += len;
    return 0;
}

int input_add_uevent_modalias_var(kobj_uevent_env* env, input_dev* dev)
{
    if (add_uevent_var(env, "MODALIAS="))
        return -ENOMEM;
    int room = (int)sizeof(env->buf) - env->buflen;
    int len = input_print_modalias(&env->buf[env->buflen - 1], room, dev, false);
    if (len >= room)
        return -ENOMEM;
    env->buflen += len;
    return 0;
}

int input_dev_uevent(device* d, kobj_uevent_env* env)
{
    input_dev* dev = to_input_dev(d);
    if (add_uevent_var(env, "PRODUCT=%x/%x/%x/%x", dev->id.bustype, dev->id.vendor, dev->id.product,
                       dev->id.version))
        return -ENOMEM;
    if (dev->name && add_uevent_var(env, "NAME=\"%s\"", dev->name))
        return -ENOMEM;
    if (dev->phys && add_uevent_var(env, "PHYS=\"%s\"", dev->phys))
        return -ENOMEM;
    if (dev->uniq && add_uevent_var(env, "UNIQ=\"%s\"", dev->uniq))
        return -ENOMEM;
    if (input_add_uevent_bm_var(env, "PROP=", dev->propbit, INPUT_PROP_MAX) ||
        input_add_uevent_bm_var(env, "EV=", dev->evbit, EV_MAX))
        return -ENOMEM;
    struct {
        unsigned int type;
        const char* name;
        const unsigned long* bits;
        unsigned int max;
    } const rows[] = {
        {EV_KEY, "KEY=", dev->keybit, KEY_MAX}, {EV_REL, "REL=", dev->relbit, REL_MAX},
        {EV_ABS, "ABS=", dev->absbit, ABS_MAX}, {EV_MSC, "MSC=", dev->mscbit, MSC_MAX},
        {EV_LED, "LED=", dev->ledbit, LED_MAX}, {EV_SND, "SND=", dev->sndbit, SND_MAX},
        {EV_FF, "FF=", dev->ffbit, FF_MAX},     {EV_SW, "SW=", dev->swbit, SW_MAX},
    };
    for (const auto& r : rows)
        if (test_bit(r.type, dev->evbit) && input_add_uevent_bm_var(env, r.name, r.bits, r.max))
            return -ENOMEM;
    return input_add_uevent_modalias_var(env, dev);
}

int __init input_init(void)
{
    int err = class_register(&input_class);
    if (err) {
        pr_err("input: unable to register input_dev class\n");
        return err;
    }
    err = input_proc_init();
    if (err)
        goto fail1;
    err = register_chrdev_region(MKDEV(INPUT_MAJOR, 0), INPUT_MINORS, "input");
    if (err) {
        pr_err("input: unable to register char major %d", INPUT_MAJOR);
        goto fail2;
    }
    return 0;
fail2:
    input_proc_exit();
fail1:
    class_unregister(&input_class);
    return err;
}
subsys_initcall(input_init);

}  // namespace

extern "C" {

device_class input_class = {
    .name = "input",
    .devnode = input_devnode,
};
EXPORT_SYMBOL(input_class);

const device_type input_dev_type = {
    .groups = input_dev_attr_groups,
    .uevent = input_dev_uevent,
    .release = input_dev_release,
};

void input_wakeup_procfs_readers(void)
{
    input_devices_state++;
    wake_up_interruptible(&input_devices_poll_wait);
}

int input_bits_to_string(char* buf, int size, const unsigned long* bitmap, unsigned int max)
{
    return bits_text(buf, size, bitmap, max);
}

int input_print_modalias(char* buf, int size, input_dev* id, bool add_cr)
{
    int len = snprintf(buf, size, "input:b%04Xv%04Xp%04Xe%04X-", id->id.bustype, id->id.vendor,
                       id->id.product, id->id.version);
    for (const auto& s : modalias_sections) {
        const auto* bm = (const unsigned long*)((const char*)id + s.offset);
        len += snprintf(buf + len, size > len ? size - len : 0, "%c", s.letter);
        for (unsigned int i = s.min; i < s.max; i++)
            if (test_bit(i, bm))
                len += snprintf(buf + len, size > len ? size - len : 0, "%X,", i);
    }
    if (add_cr)
        len += snprintf(buf + len, size > len ? size - len : 0, "\n");
    return len;
}

}  // extern "C"
