// Terminal drivers: the operation table a driver fills and the driver
// record the terminal core keeps in its registry.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/termios.h>
#include <asm/atomic.h>

extern "C" {
struct tty_struct;
struct tty_driver;
struct tty_port;
struct inode;
struct file;
struct cdev;
struct module;
struct proc_dir_entry;
struct file_operations;
struct serial_icounter_struct;

struct tty_operations {
    tty_struct* (*lookup)(tty_driver* driver, inode* i, int idx);
    int (*install)(tty_driver* driver, tty_struct* tty);
    void (*remove)(tty_driver* driver, tty_struct* tty);
    int (*open)(tty_struct* tty, file* filp);
    void (*close)(tty_struct* tty, file* filp);
    void (*shutdown)(tty_struct* tty);
    void (*cleanup)(tty_struct* tty);
    int (*write)(tty_struct* tty, const unsigned char* buf, int count);
    int (*put_char)(tty_struct* tty, unsigned char ch);
    void (*flush_chars)(tty_struct* tty);
    int (*write_room)(tty_struct* tty);
    int (*chars_in_buffer)(tty_struct* tty);
    int (*ioctl)(tty_struct* tty, unsigned int cmd, unsigned long arg);
    long (*compat_ioctl)(tty_struct* tty, unsigned int cmd, unsigned long arg);
    void (*set_termios)(tty_struct* tty, ktermios* old);
    void (*throttle)(tty_struct* tty);
    void (*unthrottle)(tty_struct* tty);
    void (*stop)(tty_struct* tty);
    void (*start)(tty_struct* tty);
    void (*hangup)(tty_struct* tty);
    int (*break_ctl)(tty_struct* tty, int state);
    void (*flush_buffer)(tty_struct* tty);
    void (*set_ldisc)(tty_struct* tty);
    void (*wait_until_sent)(tty_struct* tty, int timeout);
    void (*send_xchar)(tty_struct* tty, char ch);
    int (*tiocmget)(tty_struct* tty);
    int (*tiocmset)(tty_struct* tty, unsigned int set, unsigned int clear);
    int (*resize)(tty_struct* tty, winsize* ws);
    int (*set_termiox)(tty_struct* tty, void* tnew);
    int (*get_icount)(tty_struct* tty, serial_icounter_struct* icount);
    const file_operations* proc_fops;
};
static_assert(sizeof(tty_operations) == 31 * 4);

struct tty_driver {
    int magic;
    atomic_t kref;
    cdev** cdevs;
    module* owner;
    const char* driver_name;
    const char* name;
    int name_base;
    int major;
    int minor_start;
    unsigned int num;
    short type;
    short subtype;
    ktermios init_termios;
    unsigned long flags;
    proc_dir_entry* proc_entry;
    tty_driver* other;
    tty_struct** ttys;
    tty_port** ports;
    ktermios** termios;
    void* driver_state;
    const tty_operations* ops;
    list_head tty_drivers;
};

#define TTY_DRIVER_MAGIC 0x5402

#define TTY_DRIVER_INSTALLED 0x0001
#define TTY_DRIVER_RESET_TERMIOS 0x0002
#define TTY_DRIVER_REAL_RAW 0x0004
#define TTY_DRIVER_DYNAMIC_DEV 0x0008
#define TTY_DRIVER_DEVPTS_MEM 0x0010
#define TTY_DRIVER_HARDWARE_BREAK 0x0020
#define TTY_DRIVER_DYNAMIC_ALLOC 0x0040
#define TTY_DRIVER_UNNUMBERED_NODE 0x0080

#define TTY_DRIVER_TYPE_SYSTEM 0x0001
#define TTY_DRIVER_TYPE_CONSOLE 0x0002
#define TTY_DRIVER_TYPE_SERIAL 0x0003
#define TTY_DRIVER_TYPE_PTY 0x0004
#define TTY_DRIVER_TYPE_SCC 0x0005
#define TTY_DRIVER_TYPE_SYSCONS 0x0006

#define SYSTEM_TYPE_TTY 0x0001
#define SYSTEM_TYPE_CONSOLE 0x0002
#define SERIAL_TYPE_NORMAL 1
#define PTY_TYPE_MASTER 0x0001
#define PTY_TYPE_SLAVE 0x0002

extern list_head tty_drivers;

tty_driver* __tty_alloc_driver(unsigned int lines, module* owner, unsigned long flags);
void put_tty_driver(tty_driver* driver);
void tty_driver_kref_put(tty_driver* driver);
void tty_set_operations(tty_driver* driver, const tty_operations* op);
tty_driver* tty_find_polling_driver(char* name, int* line);
// The device name of a driver's line (the driver's name and the number).
void tty_line_name(tty_driver* driver, int index, char* p);
}

static inline tty_driver* tty_alloc_driver(unsigned int lines, unsigned long flags)
{
    return __tty_alloc_driver(lines, nullptr, flags);
}

static inline tty_driver* alloc_tty_driver(unsigned int lines)
{
    tty_driver* ret = tty_alloc_driver(lines, 0);
    return (unsigned long)ret >= (unsigned long)-4095 ? nullptr : ret;
}

static inline tty_driver* tty_driver_kref_get(tty_driver* d)
{
    atomic_inc(&d->kref);
    return d;
}
