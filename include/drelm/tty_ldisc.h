// Line disciplines: the layer between a terminal driver and the file
// interface (N_TTY by default).
#pragma once

#include <drelm/types.h>
#include <drelm/wait.h>
#include <asm/atomic.h>

extern "C" {
struct tty_struct;
struct file;
struct module;
struct ktermios;
struct poll_table_struct;
struct timespec;

struct tty_ldisc_ops {
    int magic;
    const char* name;
    int num;
    int flags;
    int (*open)(tty_struct* tty);
    void (*close)(tty_struct* tty);
    void (*flush_buffer)(tty_struct* tty);
    ssize_t (*chars_in_buffer)(tty_struct* tty);
    ssize_t (*read)(tty_struct* tty, file* f, unsigned char* buf, size_t nr);
    ssize_t (*write)(tty_struct* tty, file* f, const unsigned char* buf, size_t nr);
    int (*ioctl)(tty_struct* tty, file* f, unsigned int cmd, unsigned long arg);
    long (*compat_ioctl)(tty_struct* tty, file* f, unsigned int cmd, unsigned long arg);
    void (*set_termios)(tty_struct* tty, ktermios* old);
    unsigned int (*poll)(tty_struct* tty, file* f, poll_table_struct* wait);
    int (*hangup)(tty_struct* tty);
    void (*receive_buf)(tty_struct* tty, const unsigned char* cp, char* fp, int count);
    void (*write_wakeup)(tty_struct* tty);
    void (*dcd_change)(tty_struct* tty, unsigned int status, timespec* ts);
    module* owner;
    int refcount;
};

// One attached instance; the terminal's own reference counts as a user.
struct tty_ldisc {
    tty_ldisc_ops* ops;
    atomic_t users;
    wait_queue_head wq_idle;
};

#define TTY_LDISC_MAGIC 0x5403

#define N_TTY 0
#define N_PPS 18
#define NR_LDISCS 30

extern tty_ldisc_ops tty_ldisc_N_TTY;

int tty_register_ldisc(int disc, tty_ldisc_ops* new_ldisc);
int tty_unregister_ldisc(int disc);
tty_ldisc* tty_ldisc_ref(tty_struct* tty);
tty_ldisc* tty_ldisc_ref_wait(tty_struct* tty);
void tty_ldisc_deref(tty_ldisc* ld);
void tty_ldisc_flush(tty_struct* tty);
void tty_ldisc_begin(void);
void tty_ldisc_init(tty_struct* tty);
void tty_ldisc_deinit(tty_struct* tty);
int tty_ldisc_setup(tty_struct* tty, tty_struct* o_tty);
void tty_ldisc_release(tty_struct* tty, tty_struct* o_tty);
void tty_ldisc_hangup(tty_struct* tty);
void tty_ldisc_enable(tty_struct* tty);
int tty_set_ldisc(tty_struct* tty, int ldisc);
void n_tty_inherit_ops(tty_ldisc_ops* ops);
extern const struct file_operations tty_ldiscs_proc_fops;
}
