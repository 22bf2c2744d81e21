// A hangup waits until every user of the terminal's discipline has left
// it.  Each user already inside must leave by itself, or neither returns
// (and SIGKILL cannot end the hangup): a TCFLSH made through the
// discipline's ioctl after the hangup began, and a reader or a writer
// whose file the hangup does not replace, as one opened through
// /dev/console.
#include <drelm/completion.h>
#include <drelm/err.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/kthread.h>
#include <drelm/ktest.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/tty.h>
#include <drelm/tty_driver.h>
#include <drelm/tty_ldisc.h>
#include <asm/bitops.h>
#include <asm/uaccess.h>

namespace {

int room;

int kt_write(tty_struct*, const unsigned char*, int count) { return count < room ? count : room; }
int kt_write_room(tty_struct*) { return room; }

const tty_operations kt_ops = {
    .write = kt_write,
    .write_room = kt_write_room,
};

const file_operations kt_fops = {};

tty_struct* make_tty(tty_port* port, file* f)
{
    tty_driver* drv = tty_alloc_driver(1, TTY_DRIVER_REAL_RAW);
    if (IS_ERR(drv))
        return nullptr;
    drv->driver_name = "kthang";
    drv->name = "kthang";
    drv->type = TTY_DRIVER_TYPE_SYSTEM;
    drv->init_termios = tty_std_termios;
    tty_set_operations(drv, &kt_ops);
    tty_port_init(port);
    drv->ports[0] = port;

    tty_struct* tty = tty_init_dev(drv, 0);
    if (IS_ERR(tty))
        return nullptr;
    // The one open file the terminal's count stands for; its operations
    // are not the terminal's own, so the hangup leaves it as it is.
    f->f_op = &kt_fops;
    f->f_private = kmalloc(sizeof(tty_file_private), GFP_KERNEL);
    if (!f->f_private)
        return nullptr;
    tty_add_file(tty, f);
    tty_unlock(tty);
    return tty;
}

struct inside {
    tty_struct* tty;
    file* f;
    bool after_hangup;  // the call is made once the hangup has begun
    long (*op)(inside*, tty_ldisc*);
    long ret;
    completion has_ref, done, hung;
};

long flush(inside* c, tty_ldisc* ld) { return ld->ops->ioctl(c->tty, c->f, TCFLSH, TCIFLUSH); }

long read_line(inside* c, tty_ldisc* ld)
{
    unsigned char buf[8];
    return ld->ops->read(c->tty, c->f, buf, sizeof(buf));
}

long write_out(inside* c, tty_ldisc* ld)
{
    static const unsigned char text[] = "0123456789";
    return ld->ops->write(c->tty, c->f, text, 10);
}

// A user as the read, write and ioctl dispatchers leave it: holding a
// reference to the discipline.
int user(void* p)
{
    auto* c = static_cast<inside*>(p);
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    tty_ldisc* ld = tty_ldisc_ref_wait(c->tty);
    complete(&c->has_ref);
    if (c->after_hangup)
        while (test_bit(TTY_LDISC, &c->tty->flags))
            schedule_timeout_uninterruptible(1);
    c->ret = c->op(c, ld);
    tty_ldisc_deref(ld);
    set_fs(old_fs);
    complete(&c->done);
    return 0;
}

int hang_up(void* p)
{
    auto* c = static_cast<inside*>(p);
    tty_vhangup(c->tty);
    complete(&c->hung);
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, tty_hangup, users_inside_the_discipline_leave)
{
    static const struct {
        const char* what;
        bool after_hangup;
        long (*op)(inside*, tty_ldisc*);
        int room;
        long ret;
    } cases[] = {
        {"flush", true, flush, 4096, 0},
        {"read", false, read_line, 4096, 0},
        {"write", false, write_out, 0, -EIO},
    };
    static tty_port ports[ARRAY_SIZE(cases)];
    static file files[ARRAY_SIZE(cases)];

    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        const auto& k = cases[i];
        room = k.room;
        tty_struct* tty = make_tty(&ports[i], &files[i]);
        KASSERT_TRUE(tty != nullptr);

        inside c = {tty, &files[i], k.after_hangup, k.op, 1, {}, {}, {}};
        init_completion(&c.has_ref);
        init_completion(&c.done);
        init_completion(&c.hung);
        KASSERT_FALSE(IS_ERR(kthread_run(user, &c, "kt-user")));
        wait_for_completion(&c.has_ref);
        // A reader or writer goes to sleep inside first.
        schedule_timeout_uninterruptible(HZ / 20);
        KASSERT_FALSE(IS_ERR(kthread_run(hang_up, &c, "kt-hangup")));

        bool left = wait_for_completion_timeout(&c.done, HZ) != 0;
        if (!left) {
            ktest_fail(__ktest, __FILE__, __LINE__, "the %s stays inside the discipline during a hangup", k.what);
            // Lets the stuck user go so that the run can go on.
            room = 4096;
            tty_ldisc_enable(tty);
            wake_up_interruptible(&tty->write_wait);
            tty->ldisc->ops->receive_buf(tty, reinterpret_cast<const unsigned char*>("x\n"), nullptr, 2);
            wait_for_completion(&c.done);
        } else {
            KEXPECT_EQ(c.ret, k.ret);
        }
        KEXPECT_TRUE(wait_for_completion_timeout(&c.hung, 2 * HZ) != 0);

        // The hangup leaves a usable discipline behind.
        tty_ldisc* ld = tty_ldisc_ref(tty);
        KEXPECT_TRUE(ld != nullptr);
        if (ld)
            tty_ldisc_deref(ld);
    }
}

KTEST_STAGE(KTEST_LATE, tty_hangup, flush_selectors)
{
    static tty_port port;
    static file f;
    room = 4096;
    tty_struct* tty = make_tty(&port, &f);
    KASSERT_TRUE(tty != nullptr);
    static const struct {
        unsigned long arg;
        long ret;
    } cases[] = {{TCIFLUSH, 0}, {TCOFLUSH, 0}, {TCIOFLUSH, 0}, {3, -EINVAL}};
    for (const auto& k : cases) {
        tty_ldisc* ld = tty_ldisc_ref(tty);
        KASSERT_TRUE(ld != nullptr);
        KEXPECT_EQ(ld->ops->ioctl(tty, &f, TCFLSH, k.arg), k.ret);
        tty_ldisc_deref(ld);
    }
}
