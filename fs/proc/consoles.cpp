// /proc/consoles: the registered consoles with their capabilities, flags
// and terminal device numbers.
#include "internal.h"

#include <drelm/console.h>
#include <drelm/init.h>
#include <drelm/seq_file.h>
#include <drelm/tty_driver.h>

#ifndef CON_BRL
#define CON_BRL 32
#endif

struct con_flag {
    unsigned flag;
    char name;
};

static constexpr con_flag con_flags[] = {
    {CON_ENABLED, 'E'}, {CON_CONSDEV, 'C'}, {CON_BOOT, 'B'},
    {CON_PRINTBUFFER, 'p'}, {CON_BRL, 'b'}, {CON_ANYTIME, 'a'},
};

static int show_console_dev(seq_file* m, void* v)
{
    auto* con = static_cast<console*>(v);
    char flags[ARRAY_SIZE(con_flags) + 1];
    dev_t dev = 0;

    if (con->device) {
        int index;
        const tty_driver* driver = con->device(con, &index);
        if (driver)
            dev = MKDEV(driver->major, driver->minor_start) + index;
    }

    for (unsigned a = 0; a < ARRAY_SIZE(con_flags); a++)
        flags[a] = (con->flags & con_flags[a].flag) ? con_flags[a].name : ' ';
    flags[ARRAY_SIZE(con_flags)] = 0;

    size_t before = m->seq_count;
    seq_printf(m, "%s%d", con->name, con->index);
    // The name column is 21 wide, with at least one blank after it.
    int len = 21 - (int)(m->seq_count - before);
    if (len < 1)
        len = 1;
    seq_printf(m, "%*c%c%c%c (%s)", len, ' ', con->read ? 'R' : '-', con->write ? 'W' : '-',
               con->unblank ? 'U' : '-', flags);
    if (dev)
        seq_printf(m, " %4d:%d", MAJOR(dev), MINOR(dev));
    seq_printf(m, "\n");
    return 0;
}

static void* c_start(seq_file*, loff_t* pos)
{
    console* con;
    loff_t off = 0;
    console_lock();
    for (con = console_drivers; con; con = con->next)
        if (off++ == *pos)
            break;
    return con;
}

static void* c_next(seq_file*, void* v, loff_t* pos)
{
    auto* con = static_cast<console*>(v);
    ++*pos;
    return con->next;
}

static void c_stop(seq_file*, void*) { console_unlock(); }

static const seq_operations consoles_op = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = show_console_dev,
};

static int consoles_open(inode*, file* f) { return seq_open(f, &consoles_op); }

static const file_operations proc_consoles_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = consoles_open,
    .release = seq_release,
};

static int __init proc_consoles_init(void)
{
    proc_create("consoles", 0, nullptr, &proc_consoles_operations);
    return 0;
}
device_initcall(proc_consoles_init);
