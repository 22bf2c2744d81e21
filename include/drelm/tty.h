// Terminals: the open-terminal record, the per-line port with its flip
// buffers, and the calls of the terminal core that drivers, line
// disciplines and the rest of the kernel use.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/spinlock.h>
#include <drelm/termios.h>
#include <drelm/tty_driver.h>
#include <drelm/tty_ldisc.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>
#include <asm/atomic.h>

#define TTY_MAGIC 0x5401

// Terminal flag bits.
#define TTY_THROTTLED 0
#define TTY_IO_ERROR 1
#define TTY_OTHER_CLOSED 2
#define TTY_EXCLUSIVE 3
#define TTY_DEBUG 4
#define TTY_DO_WRITE_WAKEUP 5
#define TTY_PUSH 6
#define TTY_CLOSING 7
#define TTY_LDISC 9
#define TTY_LDISC_CHANGING 10
#define TTY_LDISC_OPEN 11
#define TTY_HW_COOK_OUT 14
#define TTY_HW_COOK_IN 15
#define TTY_PTY_LOCK 16
#define TTY_NO_WRITE_SPLIT 17
#define TTY_HUPPED 18
#define TTY_HUPPING 21

// Per-byte flags of received characters.
#define TTY_NORMAL 0
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4

// Port flag bits shared with the serial core's user-visible flags.
#define ASYNCB_HUP_NOTIFY 0
#define ASYNCB_SUSPENDED 30
#define ASYNCB_INITIALIZED 31
#define ASYNCB_NORMAL_ACTIVE 29
#define ASYNCB_CLOSING 27
#define ASYNCB_CTS_FLOW 26
#define ASYNCB_CHECK_CD 25
#define ASYNC_HUP_NOTIFY (1U << ASYNCB_HUP_NOTIFY)
#define ASYNC_SUSPENDED (1U << ASYNCB_SUSPENDED)
#define ASYNC_INITIALIZED (1U << ASYNCB_INITIALIZED)
#define ASYNC_NORMAL_ACTIVE (1U << ASYNCB_NORMAL_ACTIVE)
#define ASYNC_CLOSING (1U << ASYNCB_CLOSING)
#define ASYNC_CTS_FLOW (1U << ASYNCB_CTS_FLOW)
#define ASYNC_CHECK_CD (1U << ASYNCB_CHECK_CD)

// Internal port flags of the flip buffers.
#define TTYP_FLUSHING 1
#define TTYP_FLUSHPENDING 2

#define TTY_BUFFER_PAGE (((4096 - sizeof(tty_buffer)) / 2) & ~0xFF)
#define TTY_THRESHOLD_THROTTLE 128
#define TTY_THRESHOLD_UNTHROTTLE 128

#define N_TTY_BUF_SIZE 4096

extern "C" {
struct device;
struct fasync_struct;
struct file;
struct inode;
struct pid;
struct task_struct;
struct tty_port;
struct seq_file;
struct attribute_group;
struct device_class;

// One chunk of received bytes with their flags behind the header.
struct tty_buffer {
    tty_buffer* next;
    char* char_buf_ptr;
    unsigned char* flag_buf_ptr;
    int used;
    int size;
    int commit;
    int read;
    unsigned long data[0];
};

struct tty_bufhead {
    work_struct work;
    spinlock_t lock;
    tty_buffer* head;
    tty_buffer* tail;
    tty_buffer* free;
    int memory_used;
};

struct tty_port_operations {
    int (*carrier_raised)(tty_port* port);
    void (*dtr_rts)(tty_port* port, int raise);
    void (*shutdown)(tty_port* port);
    void (*drop)(tty_port* port);
    int (*activate)(tty_port* port, tty_struct* tty);
    void (*destruct)(tty_port* port);
};

struct tty_port {
    tty_bufhead buf;
    tty_struct* tty;
    tty_struct* itty;
    const tty_port_operations* ops;
    spinlock_t lock;
    int blocked_open;
    int count;
    wait_queue_head open_wait;
    wait_queue_head close_wait;
    wait_queue_head delta_msr_wait;
    unsigned long flags;
    unsigned long iflags;
    unsigned char console : 1;
    unsigned char low_latency : 1;
    mutex port_mutex;
    mutex buf_mutex;
    unsigned char* xmit_buf;
    unsigned int close_delay;
    unsigned int closing_wait;
    int drain_delay;
    atomic_t kref;
};

struct tty_struct {
    int magic;
    atomic_t kref;
    device* dev;
    tty_driver* driver;
    const tty_operations* ops;
    int index;
    mutex ldisc_mutex;
    tty_ldisc* ldisc;
    mutex atomic_write_lock;
    mutex legacy_mutex;
    mutex termios_mutex;
    spinlock_t ctrl_lock;
    ktermios termios;
    ktermios termios_locked;
    char name[64];
    pid* pgrp;
    pid* session;
    unsigned long flags;
    int count;
    winsize winsize;
    unsigned char stopped : 1, hw_stopped : 1, flow_stopped : 1, packet : 1, warned : 1;
    unsigned char ctrl_status;
    unsigned int receive_room;
    tty_struct* link;
    fasync_struct* fasync;
    int alt_speed;
    wait_queue_head write_wait;
    wait_queue_head read_wait;
    work_struct hangup_work;
    void* disc_data;
    void* driver_data;
    list_head tty_files;
    unsigned char closing : 1;
    unsigned short minimum_to_wake;
    unsigned char* write_buf;
    int write_cnt;
    work_struct SAK_work;
    tty_port* port;
};

// The private data of every open terminal file.
struct tty_file_private {
    tty_struct* tty;
    file* file;
    list_head list;
};

extern ktermios tty_std_termios;
extern mutex tty_mutex;
extern spinlock_t tty_files_lock;
extern device_class* tty_class;
extern const struct file_operations tty_fops;
extern const struct file_operations console_fops;
extern const struct file_operations hung_up_tty_fops;

// Core objects and the driver registry.
int tty_register_driver(tty_driver* driver);
int tty_unregister_driver(tty_driver* driver);
device* tty_register_device(tty_driver* driver, unsigned index, device* dev);
device* tty_register_device_attr(tty_driver* driver, unsigned index, device* dev,
                                 void* drvdata, const attribute_group** attr_grp);
void tty_unregister_device(tty_driver* driver, unsigned index);
dev_t tty_devnum(tty_struct* tty);
char* tty_name(tty_struct* tty, char* buf);
int tty_paranoia_check(tty_struct* tty, inode* i, const char* routine);
int tty_hung_up_p(file* filp);
tty_struct* tty_pair_get_tty(tty_struct* tty);
tty_struct* tty_pair_get_pty(tty_struct* tty);
tty_struct* alloc_tty_struct(void);
void free_tty_struct(tty_struct* tty);
void initialize_tty_struct(tty_struct* tty, tty_driver* driver, int idx);
void deinitialize_tty_struct(tty_struct* tty);
tty_struct* tty_init_dev(tty_driver* driver, int idx);
int tty_standard_install(tty_driver* driver, tty_struct* tty);
int tty_init_termios(tty_struct* tty);
void tty_free_termios(tty_struct* tty);
void tty_driver_remove_tty(tty_driver* driver, tty_struct* tty);
void tty_kref_put(tty_struct* tty);
void release_tty(tty_struct* tty, int idx);
void tty_lock(tty_struct* tty);
void tty_unlock(tty_struct* tty);
void tty_lock_pair(tty_struct* tty, tty_struct* tty2);
void tty_unlock_pair(tty_struct* tty, tty_struct* tty2);
int tty_put_char(tty_struct* tty, unsigned char c);
void tty_wakeup(tty_struct* tty);
void stop_tty(tty_struct* tty);
void start_tty(tty_struct* tty);
void tty_write_message(tty_struct* tty, char* msg);
void tty_default_fops(struct file_operations* fops);
void console_sysfs_notify(void);
int tty_class_init(void);
int tty_init(void);
int tty_alloc_file(file* file);
void tty_add_file(tty_struct* tty, file* file);
void tty_free_file(file* file);
int check_tty_count(tty_struct* tty, const char* routine);
int tty_release(inode* i, file* filp);
ssize_t redirected_tty_write(file* f, const char* buf, size_t count, loff_t* ppos);
ssize_t tty_write(file* f, const char* buf, size_t count, loff_t* ppos);
ssize_t tty_read(file* f, char* buf, size_t count, loff_t* ppos);

// Controlling terminals, job control, hangup and SAK.
tty_struct* get_current_tty(void);
void __proc_set_tty(task_struct* tsk, tty_struct* tty);
void proc_clear_tty(task_struct* p);
void session_clear_tty(pid* session);
pid* tty_get_pgrp(tty_struct* tty);
int tty_check_change(tty_struct* tty);
void disassociate_ctty(int on_exit);
void no_tty(void);
void tty_hangup(tty_struct* tty);
void tty_vhangup(tty_struct* tty);
void tty_vhangup_self(void);
void __tty_hangup(tty_struct* tty);
void do_SAK(tty_struct* tty);
void __do_SAK(tty_struct* tty);
int tty_do_resize(tty_struct* tty, winsize* ws);
int tiocsctty(tty_struct* tty, int arg);
int tiocgpgrp(tty_struct* tty, tty_struct* real_tty, pid_t* p);
int tiocspgrp(tty_struct* tty, tty_struct* real_tty, pid_t* p);
int tiocgsid(tty_struct* tty, tty_struct* real_tty, pid_t* p);
int tty_signal(int sig, tty_struct* tty);
bool is_ignored(int sig);

// The ioctl dispatcher.
long tty_ioctl(file* f, unsigned int cmd, unsigned long arg);

// Settings, speeds and the driver-facing operations.
speed_t tty_termios_baud_rate(ktermios* termios);
speed_t tty_termios_input_baud_rate(ktermios* termios);
void tty_termios_encode_baud_rate(ktermios* termios, speed_t ibaud, speed_t obaud);
void tty_encode_baud_rate(tty_struct* tty, speed_t ibaud, speed_t obaud);
speed_t tty_get_baud_rate(tty_struct* tty);
void tty_termios_copy_hw(ktermios* new_termios, ktermios* old);
int tty_termios_hw_change(ktermios* a, ktermios* b);
int tty_set_termios(tty_struct* tty, ktermios* kt);
int tty_mode_ioctl(tty_struct* tty, file* f, unsigned int cmd, unsigned long arg);
int n_tty_ioctl_helper(tty_struct* tty, file* f, unsigned int cmd, unsigned long arg);
int tty_chars_in_buffer(tty_struct* tty);
int tty_write_room(tty_struct* tty);
void tty_driver_flush_buffer(tty_struct* tty);
void tty_throttle(tty_struct* tty);
void tty_unthrottle(tty_struct* tty);
void tty_wait_until_sent(tty_struct* tty, long timeout);
int tty_perform_flush(tty_struct* tty, unsigned long arg);
int send_prio_char(tty_struct* tty, char ch);

// Flip buffers.
void tty_buffer_init(tty_port* port);
void tty_buffer_free_all(tty_port* port);
void tty_buffer_flush(tty_struct* tty);
void tty_flush_to_ldisc(tty_struct* tty);

// Ports.
void tty_port_init(tty_port* port);
void tty_port_link_device(tty_port* port, tty_driver* driver, unsigned index);
device* tty_port_register_device(tty_port* port, tty_driver* driver, unsigned index,
                                 device* dev);
device* tty_port_register_device_attr(tty_port* port, tty_driver* driver, unsigned index,
                                      device* dev, void* drvdata,
                                      const attribute_group** attr_grp);
int tty_port_alloc_xmit_buf(tty_port* port);
void tty_port_free_xmit_buf(tty_port* port);
void tty_port_destroy(tty_port* port);
void tty_port_put(tty_port* port);
tty_struct* tty_port_tty_get(tty_port* port);
void tty_port_tty_set(tty_port* port, tty_struct* tty);
int tty_port_carrier_raised(tty_port* port);
void tty_port_raise_dtr_rts(tty_port* port);
void tty_port_lower_dtr_rts(tty_port* port);
void tty_port_hangup(tty_port* port);
int tty_port_block_til_ready(tty_port* port, tty_struct* tty, file* filp);
int tty_port_close_start(tty_port* port, tty_struct* tty, file* filp);
void tty_port_close_end(tty_port* port, tty_struct* tty);
void tty_port_close(tty_port* port, tty_struct* tty, file* filp);
int tty_port_install(tty_port* port, tty_driver* driver, tty_struct* tty);
int tty_port_open(tty_port* port, tty_struct* tty, file* filp);
}

static inline tty_struct* tty_kref_get(tty_struct* tty)
{
    if (tty)
        atomic_inc(&tty->kref);
    return tty;
}

static inline tty_port* tty_port_get(tty_port* port)
{
    if (port)
        atomic_inc(&port->kref);
    return port;
}

static inline bool tty_port_initialized_p(const tty_port* port)
{
    return port->flags & ASYNC_INITIALIZED;
}

static inline void tty_port_set_initialized(tty_port* port, bool on)
{
    if (on)
        port->flags |= ASYNC_INITIALIZED;
    else
        port->flags &= ~ASYNC_INITIALIZED;
}

static inline bool tty_port_cts_enabled(const tty_port* port) { return port->flags & ASYNC_CTS_FLOW; }

static inline bool tty_port_check_carrier(const tty_port* port)
{
    return port->flags & ASYNC_CHECK_CD;
}

#define C_BAUD(tty) ((tty)->termios.c_cflag & CBAUD)
#define C_CLOCAL(tty) ((tty)->termios.c_cflag & CLOCAL)
#define C_CREAD(tty) ((tty)->termios.c_cflag & CREAD)
#define C_CRTSCTS(tty) ((tty)->termios.c_cflag & CRTSCTS)
#define C_HUPCL(tty) ((tty)->termios.c_cflag & HUPCL)
#define I_IXOFF(tty) ((tty)->termios.c_iflag & IXOFF)
#define I_IXON(tty) ((tty)->termios.c_iflag & IXON)
#define L_EXTPROC(tty) ((tty)->termios.c_lflag & EXTPROC)
#define START_CHAR(tty) ((tty)->termios.c_cc[VSTART])
#define STOP_CHAR(tty) ((tty)->termios.c_cc[VSTOP])
