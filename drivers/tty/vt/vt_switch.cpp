// Which virtual terminal is shown: switch requests carried out by the
// console work item, the handshake with a process that controls switching,
// the VT events programs wait for, and the blank timer with its optional
// power-down stage.
#include "vt_internal.h"
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/interrupt.h>
#include <drelm/kernel.h>
#include <drelm/moduleparam.h>
#include <drelm/pid.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/timer.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>
#include <asm/uaccess.h>

extern "C" {
int want_console = -1;
int vt_dont_switch;
int scrollback_delta;
int blankinterval = 600;
int vesa_off_interval;
int vesa_blank_mode;
int ignore_poke;
int (*console_blank_hook)(int);
DEFINE_SPINLOCK(vt_spawn_con_lock);
pid* vt_spawn_con_pid;
int vt_spawn_con_sig;
}
EXPORT_SYMBOL(console_blank_hook);
core_param(consoleblank, blankinterval, int, 0444);

namespace {
constinit int disable_vt_switch;
constinit int do_poke_blanked_console;
constinit int blank_state;
constinit int blank_timer_expired;
constinit int kmsg_con;
constexpr int blank_off = 0, blank_normal_wait = 1, blank_vesa_wait = 2;

// Declared ahead: console_callback and console_work refer to each other.
void console_callback(work_struct* ignored);
DECLARE_WORK(console_work, console_callback);
// Declared ahead: blank_screen_t and console_timer refer to each other.
void blank_screen_t(unsigned long dummy);
DEFINE_TIMER(console_timer, blank_screen_t, 0, 0);

struct vt_event_wait {
    list_head list;
    vt_event event;
    int done;
};
LIST_HEAD(vt_events);
DEFINE_SPINLOCK(vt_event_lock);
DECLARE_WAIT_QUEUE_HEAD(vt_event_waitqueue);

void console_callback(work_struct*)
{
    console_lock();
    if (want_console >= 0) {
        if (want_console != fg_console && vc_cons_allocated(want_console)) {
            hide_cursor(vc_cons[fg_console].d);
            change_console(vc_cons[want_console].d);
        }
        want_console = -1;
    }
    if (do_poke_blanked_console) {
        do_poke_blanked_console = 0;
        poke_blanked_console();
    }
    if (scrollback_delta) {
        vc_data* vc = vc_cons[fg_console].d;
        clear_selection();
        if (vc->vc_mode == KD_TEXT && vc->vc_sw->con_scrolldelta)
            vc->vc_sw->con_scrolldelta(vc, scrollback_delta);
        scrollback_delta = 0;
    }
    if (blank_timer_expired) {
        do_blank_screen(0);
        blank_timer_expired = 0;
    }
    notify_update(vc_cons[fg_console].d);
    console_unlock();
}

void blank_screen_t(unsigned long)
{
    if (unlikely(!keventd_up())) {
        mod_timer(&console_timer, jiffies + (blankinterval * HZ));
        return;
    }
    blank_timer_expired = 1;
    schedule_work(&console_work);
}

void __wait_event(vt_event_wait* vw)
{
    unsigned long flags;
    INIT_LIST_HEAD(&vw->list);
    vw->done = 0;
    spin_lock_irqsave(&vt_event_lock, flags);
    list_add(&vw->list, &vt_events);
    spin_unlock_irqrestore(&vt_event_lock, flags);
    wait_event_interruptible(vt_event_waitqueue, vw->done);
    spin_lock_irqsave(&vt_event_lock, flags);
    list_del(&vw->list);
    spin_unlock_irqrestore(&vt_event_lock, flags);
}

// Acknowledged as process-controlled only while the controlling process
// can be signalled.
bool vt_send_signal(vc_data* vc, int sig)
{
    return vc->vt_pid && kill_pid(vc->vt_pid, sig, 1) == 0;
}

}  // namespace

extern "C" void schedule_console_callback(void)
{
    schedule_work(&console_work);
}

extern "C" void vt_request_poke(void)
{
    do_poke_blanked_console = 1;
    schedule_console_callback();
}

extern "C" void vt_set_blank_interval(int seconds)
{
    blankinterval = seconds;
}

extern "C" int set_console(int nr)
{
    if (nr < 0 || nr >= MAX_NR_CONSOLES)
        return -EINVAL;
    vc_data* vc = vc_cons[fg_console].d;
    if (!vc_cons_allocated(nr) || vt_dont_switch ||
        (vc->vt_mode.mode == VT_AUTO && vc->vc_mode == KD_GRAPHICS))
        return -EINVAL;
    want_console = nr;
    schedule_console_callback();
    return 0;
}

extern "C" void vt_event_post(unsigned int event, unsigned int old, unsigned int new_)
{
    unsigned long flags;
    int wake = 0;
    spin_lock_irqsave(&vt_event_lock, flags);
    for (vt_event_wait* ve : list_entries(&vt_events, &vt_event_wait::list)) {
        if (!(ve->event.event & event))
            continue;
        ve->event.event = event;
        ve->event.oldev = old + 1;
        ve->event.newev = new_ + 1;
        wake = 1;
        ve->done = 1;
    }
    spin_unlock_irqrestore(&vt_event_lock, flags);
    if (wake)
        wake_up_interruptible(&vt_event_waitqueue);
}

extern "C" int vt_event_wait_ioctl(vt_event* event)
{
    vt_event_wait vw;
    if (copy_from_user(&vw.event, event, sizeof(vt_event)))
        return -EFAULT;
    if (vw.event.event & ~VT_MAX_EVENT)
        return -EINVAL;
    __wait_event(&vw);
    if (!vw.done)
        return -EINTR;
    if (copy_to_user(event, &vw.event, sizeof(vt_event)))
        return -EFAULT;
    return 0;
}

extern "C" int vt_waitactive(int n)
{
    vt_event_wait vw;
    do {
        vw.event.event = VT_EVENT_SWITCH;
        if (n == fg_console + 1)
            return 0;
        __wait_event(&vw);
        if (!vw.done)
            return -EINTR;
    } while (vw.event.newev != (unsigned)n);
    return 0;
}

extern "C" void reset_vc(vc_data* vc)
{
    vc->vc_mode = KD_TEXT;
    vt_reset_unicode(vc->vc_num);
    vc->vt_mode.mode = VT_AUTO;
    vc->vt_mode.waitv = 0;
    vc->vt_mode.relsig = 0;
    vc->vt_mode.acqsig = 0;
    vc->vt_mode.frsig = 0;
    put_pid(vc->vt_pid);
    vc->vt_pid = nullptr;
    vc->vt_newvt = -1;
    if (!in_interrupt())
        reset_palette(vc);
}

extern "C" void vc_SAK(work_struct* work)
{
    vc* vc_con = container_of(work, vc, SAK_work);
    console_lock();
    vc_data* vc = vc_con->d;
    if (vc) {
        tty_struct* tty = vc->port.tty;
        if (tty)
            __do_SAK(tty);
        reset_vc(vc);
    }
    console_unlock();
}

extern "C" void complete_change_console(vc_data* vc)
{
    last_console = fg_console;
    unsigned char old_vc_mode = vc_cons[fg_console].d->vc_mode;
    int old = fg_console;
    redraw_screen(vc, 1);
    if (old_vc_mode != vc->vc_mode) {
        if (vc->vc_mode == KD_TEXT)
            do_unblank_screen(1);
        else
            do_blank_screen(1);
    }
    if (vc->vt_mode.mode == VT_PROCESS) {
        if (!vt_send_signal(vc, vc->vt_mode.acqsig)) {
            reset_vc(vc);
            if (old_vc_mode != vc->vc_mode) {
                if (vc->vc_mode == KD_TEXT)
                    do_unblank_screen(1);
                else
                    do_blank_screen(1);
            }
        }
    }
    vt_event_post(VT_EVENT_SWITCH, old, vc->vc_num);
}

extern "C" void change_console(vc_data* new_vc)
{
    if (!new_vc || new_vc->vc_num == (unsigned)fg_console || vt_dont_switch)
        return;
    vc_data* vc = vc_cons[fg_console].d;
    if (vc->vt_mode.mode == VT_PROCESS) {
        vc->vt_newvt = new_vc->vc_num;
        if (vt_send_signal(vc, vc->vt_mode.relsig))
            return;  // the switch waits for VT_RELDISP
        reset_vc(vc);
    }
    if (vc->vc_mode == KD_GRAPHICS)
        return;
    complete_change_console(new_vc);
}

extern "C" void poke_blanked_console(void)
{
    WARN_CONSOLE_UNLOCKED();
    del_timer(&console_timer);
    blank_timer_expired = 0;
    if (ignore_poke || !vc_cons[fg_console].d || vc_cons[fg_console].d->vc_mode == KD_GRAPHICS)
        return;
    if (console_blanked) {
        unblank_screen();
    } else if (blankinterval) {
        mod_timer(&console_timer, jiffies + (blankinterval * HZ));
        blank_state = blank_normal_wait;
    }
}

extern "C" void vt_blank_init(void)
{
    if (blankinterval) {
        blank_state = blank_normal_wait;
        mod_timer(&console_timer, jiffies + (blankinterval * HZ));
    }
}

extern "C" void do_blank_screen(int entering_gfx)
{
    vc_data* vc = vc_cons[fg_console].d;
    WARN_CONSOLE_UNLOCKED();
    if (console_blanked) {
        if (blank_state == blank_vesa_wait) {
            blank_state = blank_off;
            vc->vc_sw->con_blank(vc, vesa_blank_mode + 1, 0);
        }
        return;
    }
    if (entering_gfx) {
        hide_cursor(vc);
        save_screen(vc);
        vc->vc_sw->con_blank(vc, -1, 1);
        console_blanked = fg_console + 1;
        blank_state = blank_off;
        set_origin(vc);
        return;
    }
    if (blank_state != blank_normal_wait)
        return;
    blank_state = blank_off;
    if (vc->vc_mode != KD_TEXT) {
        console_blanked = fg_console + 1;
        return;
    }
    hide_cursor(vc);
    del_timer_sync(&console_timer);
    blank_timer_expired = 0;
    save_screen(vc);
    int i = vc->vc_sw->con_blank(vc, vesa_off_interval ? 1 : (vesa_blank_mode + 1), 0);
    console_blanked = fg_console + 1;
    if (i)
        set_origin(vc);
    if (console_blank_hook && console_blank_hook(1))
        return;
    if (vesa_off_interval && vesa_blank_mode) {
        blank_state = blank_vesa_wait;
        mod_timer(&console_timer, jiffies + vesa_off_interval);
    }
    vt_event_post(VT_EVENT_BLANK, vc->vc_num, vc->vc_num);
}
EXPORT_SYMBOL(do_blank_screen);

extern "C" void do_unblank_screen(int leaving_gfx)
{
    WARN_CONSOLE_UNLOCKED();
    ignore_poke = 0;
    if (!console_blanked)
        return;
    if (!vc_cons_allocated(fg_console)) {
        printk(KERN_WARNING "unblank_screen: tty %d not allocated ??\n", fg_console + 1);
        return;
    }
    vc_data* vc = vc_cons[fg_console].d;
    if (vc->vc_mode != KD_TEXT && !vc->vc_panic_force_write)
        return;
    if (blankinterval) {
        mod_timer(&console_timer, jiffies + (blankinterval * HZ));
        blank_state = blank_normal_wait;
    }
    console_blanked = 0;
    if (vc->vc_sw->con_blank(vc, 0, leaving_gfx) || vc->vc_panic_force_write)
        update_region(vc, vc->vc_origin, vc->vc_screenbuf_size / 2);
    if (console_blank_hook)
        console_blank_hook(0);
    set_palette(vc);
    set_cursor(vc);
    vt_event_post(VT_EVENT_UNBLANK, vc->vc_num, vc->vc_num);
}
EXPORT_SYMBOL(do_unblank_screen);

extern "C" void unblank_screen(void)
{
    do_unblank_screen(0);
}

extern "C" int vt_kmsg_redirect(int new_console)
{
    if (new_console == -1)
        return __atomic_load_n(&kmsg_con, __ATOMIC_SEQ_CST);
    return __atomic_exchange_n(&kmsg_con, new_console, __ATOMIC_SEQ_CST);
}

extern "C" void pm_set_vt_switch(int do_switch)
{
    console_lock();
    disable_vt_switch = !do_switch;
    console_unlock();
}
EXPORT_SYMBOL(pm_set_vt_switch);

extern "C" int vt_move_to_console(unsigned int vt, int alloc)
{
    if (disable_vt_switch)
        return 0;
    console_lock();
    int prev = fg_console;
    if (alloc && vc_allocate(vt)) {
        console_unlock();
        return -ENOSPC;
    }
    if (set_console(vt)) {
        console_unlock();
        return -EIO;
    }
    console_unlock();
    if (vt_waitactive(vt + 1))
        return -EINTR;
    return prev;
}
