// The virtual terminals' terminal driver (tty1..tty63 and /dev/tty0), the
// kernel-message console that prints the log on the screen, console-system
// start-up, the registry of screen drivers with the binding of consoles to
// them, and the font operation.
#include "vt_internal.h"
#include <drelm/cdev.h>
#include <drelm/device.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/interrupt.h>
#include <drelm/irqflags.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/major.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>
#include <drelm/stat.h>
#include <drelm/mm.h>
#include <drelm/tty.h>
#include <drelm/tty_flip.h>
#include <asm/uaccess.h>

extern "C" {
// Stays null until vty_init allocates it, although vt_console_device can hand it out from the time
// the console is registered.
tty_driver* console_driver;
}
EXPORT_SYMBOL(console_driver);

namespace {

// One slot of the screen-driver registry. A null con marks the slot free, node is the slot's index
// and also the device minor, and first to last is the inclusive, zero-based range of consoles the
// driver may serve. dev stays null while no sysfs device exists for the driver.
struct con_driver {
    const consw* con;
    const char* desc;
    device* dev;
    int node;
    int first;
    int last;
    int flag;
};

// Set for drivers that came through do_register_con_driver. The boot driver entered by con_init
// lacks it, so do_unregister_con_driver refuses to remove that one.
constexpr int CON_DRIVER_FLAG_MODULE = 1;
// Records that con_startup has run, so that binding does not run it a second time.
constexpr int CON_DRIVER_FLAG_INIT = 2;
// Records that the sysfs files exist, so that teardown removes them once.
constexpr int CON_DRIVER_FLAG_ATTR = 4;

con_driver registered_con_driver[MAX_NR_CON_DRIVER];
constinit device_class* vtconsole_class;
cdev vc0_cdev;
constinit device* tty0dev;
// Serialises vt_console_print, which takes it with a trylock and gives up when it is busy.
DEFINE_SPINLOCK(printing_lock);

// Terminal operations.

int con_install(tty_driver* driver, tty_struct* tty)
{
    unsigned int currcons = tty->index;
    console_lock();
    int ret = vc_allocate(currcons);
    if (ret)
        goto unlock;
    {
        // The enclosing braces end this variable's scope before the label, because C++ does not
        // let a goto jump past an initialised variable into its scope.
        vc_data* vc = vc_cons[currcons].d;
        // A terminal of this console is still being freed.
        if (vc->port.tty) {
            // The open is restarted instead of failing for good; con_shutdown clears the pointer
            // when the old terminal goes.
            ret = -ERESTARTSYS;
            goto unlock;
        }
        ret = tty_port_install(&vc->port, driver, tty);
        if (ret)
            goto unlock;
        tty->driver_data = vc;
        // Set after tty_port_install has succeeded, so a failed install does not make the console
        // look occupied.
        vc->port.tty = tty;
        // A size the terminal already carries is kept; the console's own size fills in when both
        // fields are zero.
        if (!tty->winsize.ws_row && !tty->winsize.ws_col) {
            tty->winsize.ws_row = vc->vc_rows;
            tty->winsize.ws_col = vc->vc_cols;
        }
        if (vc->vc_utf)
            tty->termios.c_iflag |= IUTF8;
        else
            tty->termios.c_iflag &= ~IUTF8;
    }
unlock:
    console_unlock();
    return ret;
}

int con_open(tty_struct*, file*) { return 0; }
void con_close(tty_struct*, file*) {}

// Frees the console for the next con_install, which turns openers away while port.tty is set. The
// lock is the same one con_install tests the pointer under.
void con_shutdown(tty_struct* tty)
{
    auto* vc = static_cast<vc_data*>(tty->driver_data);
    BUG_ON(vc == nullptr);
    console_lock();
    vc->port.tty = nullptr;
    console_unlock();
}

// The driver data is read under the console lock, and a terminal without a console is left alone.
void con_set_cursor_of(tty_struct* tty)
{
    console_lock();
    auto* vc = static_cast<vc_data*>(tty->driver_data);
    if (vc)
        set_cursor(vc);
    console_unlock();
}

int con_write(tty_struct* tty, const unsigned char* buf, int count)
{
    // The console lock can sleep, so it cannot be taken in an interrupt. The text is dropped but
    // reported as written, which keeps the caller from retrying.
    if (in_interrupt())
        return count;
    int retval = do_con_write(tty, buf, count);
    con_set_cursor_of(tty);
    return retval;
}

// Leaves the cursor where it was drawn; con_flush_chars updates it once after a run of characters.
// In an interrupt the character is refused with 0.
int con_put_char(tty_struct* tty, unsigned char ch)
{
    if (in_interrupt())
        return 0;
    return do_con_write(tty, &ch, 1);
}

void con_flush_chars(tty_struct* tty)
{
    if (in_interrupt())
        return;
    con_set_cursor_of(tty);
}

// Output goes straight to the screen with nothing queued, so the room is a constant unless the
// terminal is stopped.
int con_write_room(tty_struct* tty)
{
    if (tty->stopped)
        return 0;
    return 32768;
}

int con_chars_in_buffer(tty_struct*) { return 0; }
void con_throttle(tty_struct*) {}

// Wakes whoever sleeps on paste_wait, the queue vc_init sets up.
void con_unthrottle(tty_struct* tty)
{
    auto* vc = static_cast<vc_data*>(tty->driver_data);
    wake_up_interruptible(&vc->paste_wait);
}

void con_stop(tty_struct* tty)
{
    // The range is checked before the index is used to look up a console.
    if (tty->index < MAX_NR_CONSOLES && vc_cons_allocated(tty->index))
        vt_kbd_con_stop(tty->index);
}

void con_start(tty_struct* tty)
{
    if (tty->index < MAX_NR_CONSOLES && vc_cons_allocated(tty->index))
        vt_kbd_con_start(tty->index);
}

constexpr tty_operations con_ops = {
    .install = con_install,
    .open = con_open,
    .close = con_close,
    .shutdown = con_shutdown,
    .write = con_write,
    .put_char = con_put_char,
    .flush_chars = con_flush_chars,
    .write_room = con_write_room,
    .chars_in_buffer = con_chars_in_buffer,
    .ioctl = vt_ioctl,
    .throttle = con_throttle,
    .unthrottle = con_unthrottle,
    .stop = con_stop,
    .start = con_start,
    .resize = vt_resize,
};

// The kernel-message console.

void vt_console_print(console*, const char* b, unsigned count)
{
    vc_data* vc = vc_cons[fg_console].d;
    unsigned char c;
    u16* start;
    u16 cnt = 0;
    u16 myx;
    int kmsg_console;

    // Set by con_init once console 0 is ready.
    if (!printable)
        return;
    // The console core may call this with interrupts on.  An interrupt that
    // panics, or the stop a panic sends this CPU, must not come in while the
    // print lock is held: the panic's own lines would find it taken for
    // good and never reach the screen.
    irq_save_guard irqs;
    // When another print holds the lock, this text is skipped on the screen; spinning could hang a
    // CPU that was interrupted in the middle of its own print.
    if (!spin_trylock(&printing_lock))
        return;

    // Passing -1 only asks for the setting. The answer counts from 1, with 0 for no redirection,
    // so 3 selects vc_cons[2].
    kmsg_console = vt_kmsg_redirect(-1);
    if (kmsg_console && vc_cons_allocated(kmsg_console - 1))
        vc = vc_cons[kmsg_console - 1].d;

    if (!vc_cons_allocated(fg_console))
        goto quit;
    // Text must not be drawn over a graphics screen, except for an oops on a console that asked
    // for forced writes, with panic_timeout not negative.
    if (vc->vc_mode != KD_TEXT &&
        !(oops_in_progress && vc->vc_panic_force_write && panic_timeout >= 0))
        goto quit;

    if (con_is_visible(vc) && (unsigned)fg_console == vc->vc_num)
        hide_cursor(vc);

    start = reinterpret_cast<u16*>(vc->vc_pos);
    myx = vc->vc_x;
    while (count--) {
        c = *b++;
        if (c == 10 || c == 13 || c == 8 || vc->vc_need_wrap) {
            // The pending run has to be drawn before the cursor moves. On 80 columns, 5 characters
            // from column 75 bring vc_x to 80, and the pending wrap pulls it back to 79, the last
            // real column.
            if (cnt > 0) {
                if (con_is_visible(vc))
                    vc->vc_sw->con_putcs(vc, start, cnt, vc->vc_y, vc->vc_x);
                vc->vc_x += cnt;
                if (vc->vc_need_wrap)
                    vc->vc_x--;
                cnt = 0;
            }
            if (c == 8) {
                vt_bs(vc);
                start = reinterpret_cast<u16*>(vc->vc_pos);
                myx = vc->vc_x;
                continue;
            }
            // A newline also returns to column 0, while a carriage return stays on its row. An
            // ordinary character that arrives with a wrap pending gets both movements and is then
            // written on the new row.
            if (c != 13)
                vt_lf(vc);
            vt_cr(vc);
            start = reinterpret_cast<u16*>(vc->vc_pos);
            myx = vc->vc_x;
            if (c == 10 || c == 13)
                continue;
        }
        // The attribute fills the high byte and the character the low one: 0x07 and 0x41 make
        // 0x0741.
        scr_writew((vc->vc_attr << 8) + c, reinterpret_cast<u16*>(vc->vc_pos));
        notify_write(vc, c);
        cnt++;
        // At the last column the position stays put and the wrap is left to the next character, so
        // a line that exactly fills the row does not scroll early.
        if (myx == vc->vc_cols - 1) {
            vc->vc_need_wrap = 1;
            continue;
        }
        vc->vc_pos += 2;
        myx++;
    }
    if (cnt > 0) {
        if (con_is_visible(vc))
            vc->vc_sw->con_putcs(vc, start, cnt, vc->vc_y, vc->vc_x);
        vc->vc_x += cnt;
        // The final run may also end at the right edge. vc_x is pulled back inside the row, and
        // the wrap carries over to the next call.
        if (vc->vc_x == vc->vc_cols) {
            vc->vc_x--;
            vc->vc_need_wrap = 1;
        }
    }
    set_cursor(vc);
    notify_update(vc);
quit:
    spin_unlock(&printing_lock);
}

// Console numbers count from 1 and terminal indexes from 0: 3 gives index 2, and 0 means whichever
// console is in front.
tty_driver* vt_console_device(console* c, int* index)
{
    *index = c->index ? c->index - 1 : fg_console;
    return console_driver;
}


// Screen-driver registry and its sysfs view.

ssize_t show_bind(device* dev, device_attribute*, char* buf)
{
    auto* con = static_cast<con_driver*>(dev_get_drvdata(dev));
    console_lock();
    int bind = con_is_bound(con->con);
    console_unlock();
    return snprintf(buf, PAGE_SIZE, "%i\n", bind);
}

ssize_t store_bind(device*, device_attribute*, const char* buf, size_t count)
{
    unsigned long value;
    if (kstrtoul(buf, 0, &value))
        return -EINVAL;
    return count;
}

ssize_t show_name(device* dev, device_attribute*, char* buf)
{
    auto* con = static_cast<con_driver*>(dev_get_drvdata(dev));
    return snprintf(buf, PAGE_SIZE, "%s %s\n",
                    (con->flag & CON_DRIVER_FLAG_MODULE) ? "(M)" : "(S)", con->desc);
}

const device_attribute device_attrs[] = {
    {{"bind", S_IRUGO | S_IWUSR}, show_bind, store_bind},
    {{"name", S_IRUGO}, show_name, nullptr},
};

int vtconsole_init_device(con_driver* con)
{
    int error = 0;
    con->flag |= CON_DRIVER_FLAG_ATTR;
    dev_set_drvdata(con->dev, con);
    unsigned int i;
    for (i = 0; i < ARRAY_SIZE(device_attrs); i++) {
        error = device_create_file(con->dev, &device_attrs[i]);
        if (error)
            break;
    }
    if (error) {
        // i is the entry that failed, so the loop removes those before it. If the second file
        // fails, the first is taken away.
        while (i--)
            device_remove_file(con->dev, &device_attrs[i]);
        con->flag &= ~CON_DRIVER_FLAG_ATTR;
    }
    return error;
}

void vtconsole_deinit_device(con_driver* con)
{
    if (con->flag & CON_DRIVER_FLAG_ATTR) {
        for (const device_attribute& a : device_attrs)
            device_remove_file(con->dev, &a);
        con->flag &= ~CON_DRIVER_FLAG_ATTR;
    }
}

// Before the class exists this quietly does nothing; vtconsole_class_init later creates devices
// for drivers that registered early. A device that cannot be made is logged and does not fail the
// registration.
void vtcon_create_device(con_driver* con, const char* what)
{
    if (!vtconsole_class)
        return;
    con->dev = device_create(vtconsole_class, nullptr, MKDEV(0, con->node), nullptr, "vtcon%i",
                             con->node);
    if (IS_ERR(con->dev)) {
        printk(KERN_WARNING "Unable to create device for %s; errno = %ld\n", what,
               PTR_ERR(con->dev));
        con->dev = nullptr;
    } else {
        vtconsole_init_device(con);
    }
}

// Starts the driver and enters it in the first free slot, without binding any console to it. A
// driver already listed gives -EBUSY before con_startup can run again, and a full table gives
// -EINVAL.
int do_register_con_driver(const consw* csw, int first, int last)
{
    WARN_CONSOLE_UNLOCKED();
    if (!try_module_get(csw->owner))
        return -ENODEV;
    int retval = 0;
    con_driver* con = nullptr;
    const char* desc;
    for (con_driver& c : registered_con_driver) {
        if (c.con == csw) {
            retval = -EBUSY;
            goto err;
        }
    }
    desc = csw->con_startup();
    if (!desc)
        goto err;
    retval = -EINVAL;
    for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
        if (!registered_con_driver[i].con) {
            con = &registered_con_driver[i];
            con->con = csw;
            con->desc = desc;
            con->node = i;
            con->flag = CON_DRIVER_FLAG_MODULE | CON_DRIVER_FLAG_INIT;
            con->first = first;
            con->last = last;
            retval = 0;
            break;
        }
    }
    if (retval)
        goto err;
    vtcon_create_device(con, desc);
err:
    // Success passes here too: the module is held just for the call, and lasting references belong
    // to bindings.
    module_put(csw->owner);
    return retval;
}

// Makes a registered driver serve the consoles from first to last and moves existing ones over to
// it. With deflt set it also becomes conswitchp. An unregistered driver gives -ENODEV.
int do_bind_con_driver(const consw* csw, int first, int last, int deflt)
{
    module* owner = csw->owner;
    const char* desc = nullptr;
    con_driver* con_driver_p = nullptr;
    int i, j = -1, k = -1, retval = -ENODEV;
    if (!try_module_get(owner))
        return -ENODEV;
    WARN_CONSOLE_UNLOCKED();
    for (i = 0; i < MAX_NR_CON_DRIVER; i++) {
        con_driver* con = &registered_con_driver[i];
        if (con->con == csw) {
            desc = con->desc;
            con_driver_p = con;
            retval = 0;
            break;
        }
    }
    if (retval)
        goto err;
    if (!(con_driver_p->flag & CON_DRIVER_FLAG_INIT)) {
        csw->con_startup();
        con_driver_p->flag |= CON_DRIVER_FLAG_INIT;
    }
    // conswitchp holds a module reference of its own, separate from those of the map entries and
    // the consoles.
    if (deflt) {
        if (conswitchp)
            module_put(conswitchp->owner);
        __module_get(owner);
        conswitchp = csw;
    }
    // The request is cut to what the driver registered for. Asking for 0 to 62 from a driver
    // registered for 5 to 10 binds 5 to 10.
    first = max(first, con_driver_p->first);
    last = min(last, con_driver_p->last);
    for (i = first; i <= last; i++) {
        vc_data* vc = vc_cons[i].d;
        // Each map entry owns one reference as well. The entry must change before visual_init
        // below, which looks the driver up there.
        if (con_driver_map[i])
            module_put(con_driver_map[i]->owner);
        __module_get(owner);
        con_driver_map[i] = csw;
        // A console that does not exist yet needs just the map entry; visual_init picks it up when
        // the console is allocated.
        if (!vc || !vc->vc_sw)
            continue;
        // j remembers the last console moved, for the log line, and k the last visible one, which
        // is redrawn after the loop.
        j = i;
        if (con_is_visible(vc)) {
            k = i;
            // The picture has to be saved while the old driver is still attached.
            save_screen(vc);
        }
        int old_was_color = vc->vc_can_do_color;
        vc->vc_sw->con_deinit(vc);
        // After con_deinit the origin may no longer lie in the old driver's memory, so it goes
        // back to the console's own buffer until set_origin chooses again.
        vc->vc_origin = reinterpret_cast<unsigned long>(vc->vc_screenbuf);
        visual_init(vc, i, 0);
        set_origin(vc);
        update_attr(vc);
        // Stored cells carry attributes of the old kind when colour ability changed.
        if (old_was_color != vc->vc_can_do_color)
            clear_buffer_attributes(vc);
    }
    printk(KERN_INFO "Console: switching ");
    if (!deflt)
        printk(KERN_CONT "consoles %d-%d ", first + 1, last + 1);
    if (j >= 0) {
        vc_data* vc = vc_cons[j].d;
        printk(KERN_CONT "to %s %s %dx%d\n", vc->vc_can_do_color ? "colour" : "mono", desc,
               vc->vc_cols, vc->vc_rows);
        if (k >= 0) {
            vc = vc_cons[k].d;
            redraw_screen(vc, 0);
        }
    } else {
        printk(KERN_CONT "to %s\n", desc);
    }
    retval = 0;
err:
    module_put(owner);
    return retval;
}

ssize_t show_tty_active(device*, device_attribute*, char* buf)
{
    return sprintf(buf, "tty%d\n", fg_console + 1);
}

const device_attribute dev_attr_active = {{"active", S_IRUGO}, show_tty_active, nullptr};

}  // namespace

extern "C" console vt_console_driver = {
    .name = "tty",
    .write = vt_console_print,
    .device = vt_console_device,
    .unblank = unblank_screen,
    .flags = CON_PRINTBUFFER,
    .index = -1,
};

// redraw_screen can call this during con_init, before vty_init has created the device, hence the
// test.
extern "C" void vt_sysfs_notify_active(void)
{
    if (tty0dev)
        sysfs_notify(&tty0dev->kobj, nullptr, "active");
}

// Looks at the console map alone; being the default in conswitchp does not count.
extern "C" int con_is_bound(const consw* csw)
{
    for (const consw* c : con_driver_map)
        if (c == csw)
            return 1;
    return 0;
}
EXPORT_SYMBOL(con_is_bound);

extern "C" int register_con_driver(const consw* csw, int first, int last)
{
    console_lock();
    int retval = do_register_con_driver(csw, first, last);
    console_unlock();
    return retval;
}
EXPORT_SYMBOL(register_con_driver);

// Needs the console lock. A driver that still serves a console is refused, so its bindings must be
// taken over by another first.
extern "C" int do_unregister_con_driver(const consw* csw)
{
    if (con_is_bound(csw))
        return -ENODEV;
    for (con_driver& con : registered_con_driver) {
        if (con.con == csw && (con.flag & CON_DRIVER_FLAG_MODULE)) {
            vtconsole_deinit_device(&con);
            if (con.dev)
                device_destroy(vtconsole_class, MKDEV(0, con.node));
            // Emptying the slot clears con, which marks it free, so it comes after the device
            // teardown that still needs node.
            con = {};
            return 0;
        }
    }
    return -ENODEV;
}
EXPORT_SYMBOL(do_unregister_con_driver);

extern "C" int unregister_con_driver(const consw* csw)
{
    console_lock();
    int retval = do_unregister_con_driver(csw);
    console_unlock();
    return retval;
}
EXPORT_SYMBOL(unregister_con_driver);

extern "C" int do_take_over_console(const consw* csw, int first, int last, int deflt)
{
    int err = do_register_con_driver(csw, first, last);
    // A driver that is already registered can still be bound, so this is no error here.
    if (err == -EBUSY)
        err = 0;
    if (!err)
        do_bind_con_driver(csw, first, last, deflt);
    return err;
}
EXPORT_SYMBOL(do_take_over_console);

extern "C" int take_over_console(const consw* csw, int first, int last, int deflt)
{
    console_lock();
    int err = do_take_over_console(csw, first, last, deflt);
    console_unlock();
    return err;
}
EXPORT_SYMBOL(take_over_console);

extern "C" void give_up_console(const consw* csw)
{
    console_lock();
    do_unregister_con_driver(csw);
    console_unlock();
}
EXPORT_SYMBOL(give_up_console);

static int __init vtconsole_class_init(void)
{
    vtconsole_class = class_create(nullptr, "vtconsole");
    if (IS_ERR(vtconsole_class)) {
        printk(KERN_WARNING "Unable to create vt console class; errno = %ld\n",
               PTR_ERR(vtconsole_class));
        vtconsole_class = nullptr;
        return 0;
    }
    // Console start-up runs ahead of this initcall, so the boot driver and any other early one get
    // their devices now.
    for (con_driver& con : registered_con_driver)
        if (con.con && !con.dev)
            vtcon_create_device(&con, con.desc);
    return 0;
}
postcore_initcall(vtconsole_class_init);

// Brings up console 0 and then the log output on it. When there is no screen driver, or its
// con_startup returns null, it leaves early with printable unset and no console registered.
static int __init con_init(void)
{
    const char* display_desc = nullptr;
    vc_data* vc;
    console_lock();
    if (conswitchp)
        display_desc = conswitchp->con_startup();
    if (!display_desc) {
        fg_console = 0;
        console_unlock();
        return 0;
    }
    for (con_driver& con : registered_con_driver) {
        if (!con.con) {
            con.con = conswitchp;
            con.desc = display_desc;
            con.flag = CON_DRIVER_FLAG_INIT;
            con.first = 0;
            con.last = MAX_NR_CONSOLES - 1;
            con.node = &con - registered_con_driver;
            break;
        }
    }
    // visual_init reads this map, so it is filled before console 0 is set up.
    for (const consw*& d : con_driver_map)
        d = conswitchp;
    vt_blank_init();

    // Console 0 lives for the whole run; there is nothing to go on with
    // when its memory cannot be had this early.
    vc = static_cast<vc_data*>(kzalloc(sizeof(vc_data), GFP_NOWAIT));
    if (!vc)
        panic("vt: no memory for console 0\n");
    vc_cons[0].d = vc;
    tty_port_init(&vc->port);
    INIT_WORK(&vc_cons[0].SAK_work, vc_SAK);
    visual_init(vc, 0, 1);
    vc->vc_screenbuf = static_cast<u16*>(kzalloc(vc->vc_screenbuf_size, GFP_NOWAIT));
    if (!vc->vc_screenbuf)
        panic("vt: no memory for console 0\n");
    // A driver that can save the screen keeps the text already on it, for save_screen to collect
    // below; otherwise the screen is cleared.
    vc_init(vc, vc->vc_rows, vc->vc_cols, !vc->vc_sw->con_save_screen);

    fg_console = 0;
    // redraw_screen moves this pointer on a switch only, and the call below is a plain redraw, so
    // it is set by hand.
    master_display_fg = vc;
    set_origin(vc);
    save_screen(vc);
    gotoxy(vc, vc->vc_x, vc->vc_y);
    // Mode 0 erases from the cursor to the end, so text above the cursor stays.
    csi_J(vc, 0);
    redraw_screen(vc, 0);
    printk(KERN_INFO "Console: %s %s %dx%d\n", vc->vc_can_do_color ? "colour" : "mono",
           display_desc, vc->vc_cols, vc->vc_rows);
    // Must come before register_console: CON_PRINTBUFFER replays the earlier log at once, and
    // vt_console_print drops text while this is zero.
    printable = 1;
    console_unlock();
    // Called after the unlock because it takes the console lock itself.
    register_console(&vt_console_driver);
    return 0;
}
console_initcall(con_init);

extern "C" int __init vty_init(const file_operations* console_fops)
{
    // Minor 0 is the foreground-console device, set up apart from the terminal driver, whose
    // minors start at 1.
    cdev_init(&vc0_cdev, console_fops);
    if (cdev_add(&vc0_cdev, MKDEV(TTY_MAJOR, 0), 1) ||
        register_chrdev_region(MKDEV(TTY_MAJOR, 0), 1, "/dev/vc/0") < 0)
        panic("Couldn't register /dev/tty0 driver\n");
    tty0dev = device_create(tty_class, nullptr, MKDEV(TTY_MAJOR, 0), nullptr, "tty0");
    if (IS_ERR(tty0dev))
        tty0dev = nullptr;
    else
        WARN_ON(device_create_file(tty0dev, &dev_attr_active) < 0);

    vcs_init();

    console_driver = alloc_tty_driver(MAX_NR_CONSOLES);
    if (!console_driver)
        panic("Couldn't allocate console driver\n");
    console_driver->name = "tty";
    // Index 0 is thereby named tty1 and gets minor 1.
    console_driver->name_base = 1;
    console_driver->major = TTY_MAJOR;
    console_driver->minor_start = 1;
    console_driver->type = TTY_DRIVER_TYPE_CONSOLE;
    console_driver->init_termios = tty_std_termios;
    if (default_utf8)
        console_driver->init_termios.c_iflag |= IUTF8;
    console_driver->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS;
    // Operations, flags and starting termios all have to be in place before registration makes the
    // terminals available to open.
    tty_set_operations(console_driver, &con_ops);
    if (tty_register_driver(console_driver))
        panic("Couldn't register console driver\n");
    kbd_init();
    console_map_init();
    return 0;
}

// Font operations.

namespace {

// Equals the largest font accepted: 32 pixels wide is 4 bytes a row, times 32 rows, times 512
// glyphs.
constexpr int max_font_size = 65536;

// Reads the font into a kernel buffer under the console lock and copies it out after the unlock.
// Without op->data, the caller learns just the dimensions.
int con_font_get(vc_data* vc, console_font_op* op)
{
    console_font font;
    int rc = -EINVAL;
    int c;
    if (op->data) {
        font.data = static_cast<unsigned char*>(kmalloc(max_font_size, GFP_KERNEL));
        if (!font.data)
            return -ENOMEM;
    } else {
        font.data = nullptr;
    }
    // A driver that answers without describing its font leaves an empty one.
    font.width = font.height = font.charcount = 0;
    console_lock();
    if (vc->vc_mode != KD_TEXT)
        rc = -EINVAL;
    else if (vc->vc_sw->con_font_get)
        rc = vc->vc_sw->con_font_get(vc, &font);
    else
        rc = -ENOSYS;
    console_unlock();
    if (rc)
        goto out;
    // Every glyph takes 32 rows whatever its height, so 256 glyphs 8 pixels wide need 1 * 32 * 256
    // = 8192 bytes.
    c = (font.width + 7) / 8 * 32 * font.charcount;
    if (op->data && font.charcount > op->charcount)
        rc = -ENOSPC;
    // The newer interface states its limits in op. The old one has no width to give, so it handles
    // 8-pixel fonts alone, up to 32 rows.
    if (!(op->flags & KD_FONT_FLAG_OLD)) {
        if (font.width > op->width || font.height > op->height)
            rc = -ENOSPC;
    } else {
        if (font.charcount && font.width != 8)
            rc = -EIO;
        else if ((op->height && font.height > op->height) || font.height > 32)
            rc = -ENOSPC;
    }
    if (rc)
        goto out;
    op->height = font.height;
    op->width = font.width;
    op->charcount = font.charcount;
    if (op->data && c > 0 && c <= max_font_size && copy_to_user(op->data, font.data, c))
        rc = -EFAULT;
out:
    kfree(font.data);
    return rc;
}

int con_font_set(vc_data* vc, console_font_op* op)
{
    console_font font;
    int rc = -EINVAL;
    int size;
    if (vc->vc_mode != KD_TEXT)
        return -EINVAL;
    if (!op->data)
        return -EINVAL;
    if (op->charcount > 512)
        return -EINVAL;
    // The old interface may leave the height out. It is found by scanning up from row 32 for the
    // first row where some glyph has a pixel: if the lowest one used is the byte at offset 15 of a
    // glyph, h is 16. A wholly blank font gives -EINVAL.
    if (!op->height) {
        int h, i;
        u8* charmap = op->data;
        u8 tmp;
        if (!(op->flags & KD_FONT_FLAG_OLD))
            return -EINVAL;
        for (h = 32; h > 0; h--)
            for (i = 0; i < (int)op->charcount; i++) {
                if (get_user(tmp, &charmap[32 * i + h - 1]))
                    return -EFAULT;
                if (tmp)
                    goto nonzero;
            }
        return -EINVAL;
    nonzero:
        op->height = h;
    }
    if (op->width <= 0 || op->width > 32 || op->height > 32)
        return -EINVAL;
    size = (op->width + 7) / 8 * 32 * op->charcount;
    if (size > max_font_size)
        return -ENOSPC;
    font.charcount = op->charcount;
    font.height = op->height;
    font.width = op->width;
    font.data = static_cast<unsigned char*>(kmalloc(size ? size : 1, GFP_KERNEL));
    if (!font.data)
        return -ENOMEM;
    if (copy_from_user(font.data, op->data, size)) {
        kfree(font.data);
        return -EFAULT;
    }
    console_lock();
    // Checked again because the mode can change before the lock is taken, for instance while the
    // copy above sleeps.
    if (vc->vc_mode != KD_TEXT)
        rc = -EINVAL;
    else if (vc->vc_sw->con_font_set)
        rc = vc->vc_sw->con_font_set(vc, &font, op->flags);
    else
        rc = -ENOSYS;
    console_unlock();
    kfree(font.data);
    return rc;
}

// The data pointer, when given, holds a font name instead of glyphs; without one the driver
// receives a null name. The resulting size is written back on success.
int con_font_default(vc_data* vc, console_font_op* op)
{
    console_font font = {op->width, op->height, 0, nullptr};
    char name[32];
    char* s = name;
    int rc;
    if (!op->data) {
        s = nullptr;
    } else if (strncpy_from_user(name, reinterpret_cast<const char*>(op->data), 31) < 0) {
        return -EFAULT;
    } else {
        // strncpy_from_user leaves a string that fills all 31 bytes without a terminator.
        name[31] = 0;
    }
    console_lock();
    if (vc->vc_mode != KD_TEXT) {
        console_unlock();
        return -EINVAL;
    }
    if (vc->vc_sw->con_font_default)
        rc = vc->vc_sw->con_font_default(vc, &font, s);
    else
        rc = -ENOSYS;
    console_unlock();
    if (!rc) {
        op->width = font.width;
        op->height = font.height;
    }
    return rc;
}

// Here op->height carries the number of the source console. Copying a console's font to itself
// succeeds without asking the driver, and a missing source gives -ENOTTY.
int con_font_copy(vc_data* vc, console_font_op* op)
{
    int con = op->height;
    int rc;
    console_lock();
    if (vc->vc_mode != KD_TEXT)
        rc = -EINVAL;
    else if (!vc->vc_sw->con_font_copy)
        rc = -ENOSYS;
    else if (con < 0 || !vc_cons_allocated(con))
        rc = -ENOTTY;
    else if (con == vc->vc_num)
        rc = 0;
    else
        rc = vc->vc_sw->con_font_copy(vc, con);
    console_unlock();
    return rc;
}

}  // namespace

// op itself is read directly as kernel memory, while op->data points to user memory and is reached
// through the user-copy calls. An unknown operation gives -ENOSYS, as does a driver without the
// matching hook.
extern "C" int con_font_op(vc_data* vc, console_font_op* op)
{
    switch (op->op) {
    case KD_FONT_OP_SET:
        return con_font_set(vc, op);
    case KD_FONT_OP_GET:
        return con_font_get(vc, op);
    case KD_FONT_OP_SET_DEFAULT:
        return con_font_default(vc, op);
    case KD_FONT_OP_COPY:
        return con_font_copy(vc, op);
    }
    return -ENOSYS;
}
