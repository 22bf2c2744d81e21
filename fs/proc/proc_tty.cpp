// /proc/tty: the terminal drivers registered with the terminal core and
// their device numbers, a file per driver that brings its own, and the
// line disciplines.
#include <drelm/kdev_t.h>
#include <drelm/major.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/stat.h>
#include <drelm/tty.h>
#include <drelm/tty_driver.h>
#include <drelm/tty_ldisc.h>
#include "internal.h"

namespace {

proc_dir_entry* proc_tty_driver;

struct tty_kind {
    short type;
    short subtype;  // -1: any
    const char* text;
};

constexpr tty_kind tty_kinds[] = {
    // The system console driver (subtype 3) is "console"; the virtual
    // terminals' console (subtype 2) is the "vtmaster".
    {TTY_DRIVER_TYPE_SYSTEM, SYSTEM_TYPE_TTY, "system:/dev/tty"},
    {TTY_DRIVER_TYPE_SYSTEM, 3, "system:console"},
    {TTY_DRIVER_TYPE_SYSTEM, SYSTEM_TYPE_CONSOLE, "system:vtmaster"},
    {TTY_DRIVER_TYPE_SYSTEM, -1, "system"},
    {TTY_DRIVER_TYPE_CONSOLE, -1, "console"},
    {TTY_DRIVER_TYPE_SERIAL, -1, "serial"},
    {TTY_DRIVER_TYPE_PTY, PTY_TYPE_MASTER, "pty:master"},
    {TTY_DRIVER_TYPE_PTY, PTY_TYPE_SLAVE, "pty:slave"},
    {TTY_DRIVER_TYPE_PTY, -1, "pty"},
};

void show_tty_range(seq_file* m, tty_driver* p, dev_t from, int num)
{
    seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
    seq_printf(m, "/dev/%-8s ", p->name);
    if (p->num > 1)
        seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
    else
        seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
    const char* text = nullptr;
    for (const tty_kind& k : tty_kinds) {
        if (k.type == p->type && (k.subtype < 0 || k.subtype == p->subtype)) {
            text = k.text;
            break;
        }
    }
    if (text)
        seq_puts(m, text);
    else
        seq_printf(m, "type:%d.%d", p->type, p->subtype);
    seq_putc(m, '\n');
}

struct fixed_line {
    const char* path;
    const char* name;
    int major, minor;
    const char* kind;
};

constexpr fixed_line fixed_lines[] = {
    {"/dev/tty", "tty", TTYAUX_MAJOR, 0, "system:/dev/tty\n"},
    {"/dev/console", "console", TTYAUX_MAJOR, 1, "system:console\n"},
    {"/dev/ptmx", "ptmx", TTYAUX_MAJOR, 2, "system\n"},
    {"/dev/vc/0", "vc/0", TTY_MAJOR, 0, "system:vtmaster\n"},
};

int show_tty_driver(seq_file* m, void* v)
{
    tty_driver* p = list_entry((list_head*)v, tty_driver, tty_drivers);
    if (&p->tty_drivers == tty_drivers.next) {
        for (const fixed_line& l : fixed_lines) {
            seq_printf(m, "%-20s /dev/%-8s ", l.path, l.name);
            seq_printf(m, "%3d %7d ", l.major, l.minor);
            seq_puts(m, l.kind);
        }
    }
    dev_t from = MKDEV(p->major, p->minor_start);
    dev_t to = from + p->num;
    while (MAJOR(from) < MAJOR(to)) {
        dev_t next = MKDEV(MAJOR(from) + 1, 0);
        show_tty_range(m, p, from, next - from);
        from = next;
    }
    if (from != to)
        show_tty_range(m, p, from, to - from);
    return 0;
}

void* t_start(seq_file*, loff_t* pos)
{
    mutex_lock(&tty_mutex);
    return seq_list_start(&tty_drivers, *pos);
}

void* t_next(seq_file*, void* v, loff_t* pos) { return seq_list_next(v, &tty_drivers, pos); }

void t_stop(seq_file*, void*) { mutex_unlock(&tty_mutex); }

const seq_operations tty_drivers_op = {
    .start = t_start,
    .stop = t_stop,
    .next = t_next,
    .show = show_tty_driver,
};

int tty_drivers_open(inode*, file* f) { return seq_open(f, &tty_drivers_op); }

const file_operations proc_tty_drivers_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tty_drivers_open,
    .release = seq_release,
};

}  // namespace

extern "C" {

void proc_tty_register_driver(tty_driver* driver)
{
    if (!driver->driver_name || driver->proc_entry || !driver->ops->proc_fops)
        return;
    driver->proc_entry = proc_create_data(driver->driver_name, 0, proc_tty_driver, driver->ops->proc_fops, driver);
}

void proc_tty_unregister_driver(tty_driver* driver)
{
    if (!driver->proc_entry)
        return;
    remove_proc_entry(driver->driver_name, proc_tty_driver);
    driver->proc_entry = nullptr;
}

void proc_tty_init(void)
{
    if (!proc_mkdir("tty", nullptr))
        return;
    proc_mkdir("tty/ldisc", nullptr);
    // Driver files may hold what only their owner should see.
    proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
    proc_create("tty/ldiscs", 0, nullptr, &tty_ldiscs_proc_fops);
    proc_create("tty/drivers", 0, nullptr, &proc_tty_drivers_operations);
}

}  // extern "C"
