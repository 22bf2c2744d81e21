// Canonical input arriving on one CPU while a reader on the other takes it
// line by line: every read must return exactly one whole line, and none
// may be left behind.  The count of complete lines is updated by both
// sides, so a line end that counts its line outside the ring's lock loses
// updates, which bursts of lines over two interleavings of the emulator's
// hardware threads make show.
#include <drelm/completion.h>
#include <drelm/err.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/kthread.h>
#include <drelm/ktest.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/tty.h>
#include <drelm/tty_driver.h>
#include <drelm/tty_ldisc.h>
#include <asm/uaccess.h>
#include "../../../drivers/tty/n_tty.h"

namespace {

constexpr int LINES = 100000;

int kt_write(tty_struct*, const unsigned char*, int count) { return count; }
int kt_write_room(tty_struct*) { return 4096; }

const tty_operations kt_ops = {
    .write = kt_write,
    .write_room = kt_write_room,
};

const file_operations kt_fops = {};

struct race {
    tty_struct* tty;
    completion done;
    completion read_done;
    int lines_read;
    int bad_reads;
};

int writer(void* arg)
{
    race* r = static_cast<race*>(arg);
    n_tty_ldata* ldata = ldata_of(r->tty);
    static const unsigned char line[] = {'a', '\n'};
    // Bursts of lines while the reader drains the earlier ones, so that the
    // two sides meet at every phase.
    for (int i = 0; i < LINES; i++) {
        if (i % 512 == 0)
            while (READ_ONCE(ldata->rx_count) > 1024)
                cpu_relax();
        r->tty->ldisc->ops->receive_buf(r->tty, line, nullptr, 2);
    }
    complete(&r->done);
    return 0;
}

int reader(void* arg)
{
    race* r = static_cast<race*>(arg);
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    file f = {};
    f.f_op = &kt_fops;
    f.f_flags = O_RDONLY | O_NONBLOCK;
    unsigned char buf[16];
    unsigned long idle = 0;
    // Gives up once nothing has come for a long while after the writer
    // ended.
    while (r->lines_read < LINES && idle < 200000) {
        ssize_t n = r->tty->ldisc->ops->read(r->tty, &f, buf, sizeof(buf));
        if (n == -EAGAIN) {
            if (completion_done(&r->done))
                idle++;
            cpu_relax();
            continue;
        }
        idle = 0;
        if (n == 2 && buf[0] == 'a' && buf[1] == '\n')
            r->lines_read++;
        else
            r->bad_reads++;
    }
    set_fs(old_fs);
    complete(&r->read_done);
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, n_tty, lines_counted_across_cpus)
{
    tty_driver* drv = tty_alloc_driver(1, TTY_DRIVER_REAL_RAW);
    KASSERT_FALSE(IS_ERR(drv));
    drv->driver_name = "ktlines";
    drv->name = "ktlines";
    drv->type = TTY_DRIVER_TYPE_SYSTEM;
    drv->init_termios = tty_std_termios;
    drv->init_termios.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE);
    tty_set_operations(drv, &kt_ops);
    tty_port port;
    tty_port_init(&port);
    drv->ports[0] = &port;

    tty_struct* tty = tty_init_dev(drv, 0);
    KASSERT_FALSE(IS_ERR(tty));
    tty_unlock(tty);

    race r = {tty, {}, {}, 0, 0};
    init_completion(&r.done);
    init_completion(&r.read_done);
    task_struct* rd = kthread_create(reader, &r, "kt-nreader");
    task_struct* wr = kthread_create(writer, &r, "kt-nwriter");
    KASSERT_TRUE(!IS_ERR(rd) && !IS_ERR(wr));
    kthread_bind(rd, 0);
    kthread_bind(wr, 1);
    wake_up_process(rd);
    wake_up_process(wr);
    wait_for_completion(&r.done);
    wait_for_completion(&r.read_done);

    KEXPECT_EQ(r.bad_reads, 0);
    KEXPECT_EQ(r.lines_read, LINES);
    KEXPECT_EQ(ldata_of(tty)->lines_ready, 0);
    KEXPECT_EQ(ldata_of(tty)->rx_count, 0);
}
