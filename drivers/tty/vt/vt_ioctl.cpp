// The ioctl operation of the virtual terminals: VT requests (switching,
// modes, events, sizes), KD requests (display mode, tones, keyboard, fonts,
// maps, palettes) and the TIOCDRELM multiplexer.
#include "vt_internal.h"
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/pid.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/tty.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned int CLOCK_TICK_RATE = 1193182;

bool vt_in_use(int i)
{
    tty_struct* tty = vc_cons_allocated(i) ? vc_cons[i].d->port.tty : nullptr;
    return tty && tty->count;
}

int vt_disallocate(unsigned int vc_num)
{
    console_lock_guard g;
    if (vt_in_use(vc_num) || (int)vc_num == fg_console ||
        (vc_cons_allocated(vc_num) && sel_busy_console(vc_cons[vc_num].d)))
        return -EBUSY;
    if (vc_num)
        vc_deallocate(vc_num);
    return 0;
}

void vt_disallocate_all()
{
    console_lock_guard g;
    for (int i = 1; i < MAX_NR_CONSOLES; i++)
        if (vc_cons_allocated(i) && !vt_in_use(i) && i != fg_console &&
            !sel_busy_console(vc_cons[i].d))
            vc_deallocate(i);
}

int tiocdrelm(tty_struct* tty, unsigned long arg)
{
    char type, data;
    char* p = reinterpret_cast<char*>(arg);
    int lines;
    int ret;

    if (current->sig_group->ctty != tty && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (get_user(type, p))
        return -EFAULT;
    ret = 0;
    switch (type) {
    case 2:
        console_lock();
        ret = set_selection(p + 1, tty);
        console_unlock();
        break;
    case 3:
        ret = paste_selection(tty);
        break;
    case 4:
        console_lock();
        unblank_screen();
        console_unlock();
        break;
    case 5:
        ret = sel_loadlut(p);
        break;
    case 6:
        data = vt_get_shift_state();
        ret = put_user(data, p);
        break;
    case 7:
        data = mouse_reporting();
        ret = put_user(data, p);
        break;
    case 10:
        if (get_user(data, p + 1))
            return -EFAULT;
        vesa_blank_mode = (data < 4 && data >= 0) ? data : 0;
        break;
    case 11:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(data, p + 1))
            return -EFAULT;
        vt_kmsg_redirect(data);
        break;
    case 12:
        ret = fg_console;
        break;
    case 13:
        if (get_user(lines, reinterpret_cast<int*>(p + 4)))
            return -EFAULT;
        console_lock();
        if (!lines)
            lines = vc_cons[fg_console].d->vc_rows / 2;
        scrollback_delta += lines;
        console_unlock();
        schedule_console_callback();
        break;
    case 14:
        console_lock();
        ignore_poke = 1;
        do_blank_screen(0);
        console_unlock();
        break;
    case 15:
        ret = console_blanked;
        break;
    case 17:
        data = vt_kmsg_redirect(-1);
        ret = put_user(data, p);
        break;
    default:
        ret = -EINVAL;
        break;
    }
    return ret;
}

int do_fontx_ioctl(int cmd, consolefontdesc* user_cfd, int perm, console_font_op* op)
{
    consolefontdesc cfdarg;
    if (copy_from_user(&cfdarg, user_cfd, sizeof(consolefontdesc)))
        return -EFAULT;
    switch (cmd) {
    case PIO_FONTX:
        if (!perm)
            return -EPERM;
        op->op = KD_FONT_OP_SET;
        op->flags = KD_FONT_FLAG_OLD;
        op->width = 8;
        op->height = cfdarg.charheight;
        op->charcount = cfdarg.charcount;
        op->data = reinterpret_cast<unsigned char*>(cfdarg.chardata);
        return con_font_op(vc_cons[fg_console].d, op);
    case GIO_FONTX: {
        op->op = KD_FONT_OP_GET;
        op->flags = KD_FONT_FLAG_OLD;
        op->width = 8;
        op->height = cfdarg.charheight;
        op->charcount = cfdarg.charcount;
        op->data = reinterpret_cast<unsigned char*>(cfdarg.chardata);
        int i = con_font_op(vc_cons[fg_console].d, op);
        if (i)
            return i;
        cfdarg.charheight = op->height;
        cfdarg.charcount = op->charcount;
        if (copy_to_user(user_cfd, &cfdarg, sizeof(consolefontdesc)))
            return -EFAULT;
        return 0;
    }
    }
    return -EINVAL;
}

int do_unimap_ioctl(int cmd, unimapdesc* user_ud, int perm, vc_data* vc)
{
    unimapdesc tmp;
    if (copy_from_user(&tmp, user_ud, sizeof tmp))
        return -EFAULT;
    if (tmp.entries && !access_ok(VERIFY_WRITE, tmp.entries, tmp.entry_ct * sizeof(unipair)))
        return -EFAULT;
    switch (cmd) {
    case PIO_UNIMAP:
        if (!perm)
            return -EPERM;
        return con_set_unimap(vc, tmp.entry_ct, tmp.entries);
    case GIO_UNIMAP:
        if (!perm && (int)vc->vc_num != fg_console)
            return -EPERM;
        return con_get_unimap(vc, tmp.entry_ct, &user_ud->entry_ct, tmp.entries);
    }
    return 0;
}

// The result of resizing every console: success when at least one
// console took the size (or none exists), else the first console's error.
class resize_outcome {
public:
    void note(int err)
    {
        if (!err)
            resized_ = true;
        else if (!first_error_)
            first_error_ = err;
    }
    int result() const { return resized_ ? 0 : first_error_; }

private:
    bool resized_ = false;
    int first_error_ = 0;
};

int vt_set_mode(vc_data* vc, const vt_mode& tmp)
{
    if (tmp.mode != VT_AUTO && tmp.mode != VT_PROCESS)
        return -EINVAL;
    console_lock_guard g;
    vc->vt_mode = tmp;
    vc->vt_mode.frsig = 0;
    put_pid(vc->vt_pid);
    vc->vt_pid = get_pid(task_pid(current));
    vc->vt_newvt = -1;
    return 0;
}

}  // namespace

extern "C" int vt_ioctl(tty_struct* tty, unsigned int cmd, unsigned long arg)
{
    auto* vc = static_cast<vc_data*>(tty->driver_data);
    console_font_op op;
    unsigned int console;
    unsigned char ucval;
    unsigned int uival;
    void* up = reinterpret_cast<void*>(arg);
    int i, perm;
    int ret = 0;

    console = vc->vc_num;
    if (!vc_cons_allocated(console))
        return -ENOIOCTLCMD;

    perm = 0;
    if (current->sig_group->ctty == tty || capable(CAP_SYS_TTY_CONFIG))
        perm = 1;

    switch (cmd) {
    case TIOCDRELM:
        return tiocdrelm(tty, arg);
    case KIOCSOUND:
        if (!perm)
            return -EPERM;
        if (arg)
            arg = CLOCK_TICK_RATE / arg;
        kd_mksound(arg, 0);
        break;
    case KDMKTONE: {
        if (!perm)
            return -EPERM;
        unsigned int ticks = arg >> 16, count = 0;
        if (ticks && (arg & 0xffff))
            count = CLOCK_TICK_RATE / (arg & 0xffff);
        kd_mksound(ticks ? count : 0, ticks);
        break;
    }
    case KDGKBTYPE:
        ucval = KB_101;
        ret = put_user(ucval, static_cast<char*>(up));
        break;
    case KDSETMODE:
        if (!perm)
            return -EPERM;
        switch (arg) {
        case KD_GRAPHICS:
            break;
        case 2:  // KD_TEXT0
        case 3:  // KD_TEXT1
            arg = KD_TEXT;
            break;
        case KD_TEXT:
            break;
        default:
            return -EINVAL;
        }
        {
            console_lock_guard g;
            if (vc->vc_mode == (unsigned char)arg)
                break;
            vc->vc_mode = (unsigned char)arg;
            if ((int)console != fg_console)
                break;
            if (arg == KD_TEXT)
                do_unblank_screen(1);
            else
                do_blank_screen(1);
        }
        break;
    case KDGETMODE:
        uival = vc->vc_mode;
        ret = put_user(uival, static_cast<int*>(up));
        break;
    case KDMAPDISP:
    case KDUNMAPDISP:
        return -EINVAL;
    case KDSKBMODE:
        if (!perm)
            return -EPERM;
        ret = vt_do_kdskbmode(console, arg);
        if (ret == 0)
            tty_ldisc_flush(tty);
        break;
    case KDGKBMODE:
        uival = vt_do_kdgkbmode(console);
        ret = put_user(uival, static_cast<int*>(up));
        break;
    case KDSKBMETA:
        if (!perm)
            return -EPERM;
        return vt_do_kdskbmeta(console, arg);
    case KDGKBMETA:
        uival = vt_do_kdgkbmeta(console);
        return put_user(uival, static_cast<int*>(up));
    case KDGETKEYCODE:
    case KDSETKEYCODE:
        if (!capable(CAP_SYS_TTY_CONFIG))
            perm = 0;
        return vt_do_kbkeycode_ioctl(cmd, static_cast<kbkeycode*>(up), perm);
    case KDGKBENT:
    case KDSKBENT:
        return vt_do_kdsk_ioctl(cmd, static_cast<kbentry*>(up), perm, console);
    case KDGKBSENT:
    case KDSKBSENT:
        return vt_do_kdgkb_ioctl(cmd, static_cast<kbsentry*>(up), perm);
    case KDGKBDIACR:
    case KDGKBDIACRUC:
    case KDSKBDIACR:
    case KDSKBDIACRUC:
        return vt_do_diacrit(cmd, up, perm);
    case KDGKBLED:
    case KDSKBLED:
    case KDGETLED:
    case KDSETLED:
        return vt_do_kdskled(console, cmd, arg, perm);
    case KDSIGACCEPT:
        if (!perm || !capable(CAP_KILL))
            return -EPERM;
        if (arg < 1 || arg > 128 || arg == SIGKILL)
            return -EINVAL;
        {
            unsigned long flags;
            spin_lock_irqsave(&vt_spawn_con_lock, flags);
            put_pid(vt_spawn_con_pid);
            vt_spawn_con_pid = get_pid(task_pid(current));
            vt_spawn_con_sig = arg;
            spin_unlock_irqrestore(&vt_spawn_con_lock, flags);
        }
        break;
    case VT_SETMODE: {
        vt_mode tmp;
        if (!perm)
            return -EPERM;
        if (copy_from_user(&tmp, up, sizeof(tmp)))
            return -EFAULT;
        return vt_set_mode(vc, tmp);
    }
    case VT_GETMODE: {
        vt_mode tmp;
        console_lock();
        tmp = vc->vt_mode;
        console_unlock();
        return copy_to_user(up, &tmp, sizeof(tmp)) ? -EFAULT : 0;
    }
    case VT_GETSTATE: {
        auto* vtstat = static_cast<vt_stat*>(up);
        unsigned short state, mask;
        if (put_user((unsigned short)(fg_console + 1), &vtstat->v_active))
            return -EFAULT;
        state = 1;
        console_lock();
        for (i = 0, mask = 2; i < MAX_NR_CONSOLES && mask; ++i, mask <<= 1)
            if (vt_in_use(i))
                state |= mask;
        console_unlock();
        return put_user(state, &vtstat->v_state);
    }
    case VT_OPENQRY:
        console_lock();
        for (i = 0; i < MAX_NR_CONSOLES; ++i)
            if (!vt_in_use(i))
                break;
        console_unlock();
        uival = i < MAX_NR_CONSOLES ? (i + 1) : -1;
        return put_user(uival, static_cast<int*>(up));
    case VT_ACTIVATE:
        if (!perm)
            return -EPERM;
        if (arg == 0 || arg > MAX_NR_CONSOLES)
            return -ENXIO;
        arg--;
        {
            console_lock_guard g;
            ret = vc_allocate(arg);
            if (ret)
                break;
            set_console(arg);
        }
        break;
    case VT_SETACTIVATE: {
        struct {
            unsigned int console;
            vt_mode mode;
        } vsa;
        static_assert(sizeof(vsa) == 12);
        if (!perm)
            return -EPERM;
        if (copy_from_user(&vsa, up, sizeof(vsa)))
            return -EFAULT;
        if (vsa.console == 0 || vsa.console > MAX_NR_CONSOLES)
            return -ENXIO;
        vsa.console--;
        {
            console_lock_guard g;
            ret = vc_allocate(vsa.console);
            if (ret)
                break;
            vc_data* nvc = vc_cons[vsa.console].d;
            nvc->vt_mode = vsa.mode;
            nvc->vt_mode.frsig = 0;
            put_pid(nvc->vt_pid);
            nvc->vt_pid = get_pid(task_pid(current));
        }
        set_console(vsa.console);
        break;
    }
    case VT_WAITACTIVE:
        if (!perm)
            return -EPERM;
        if (arg == 0 || arg > MAX_NR_CONSOLES)
            return -ENXIO;
        return vt_waitactive(arg);
    case VT_RELDISP:
        if (!perm)
            return -EPERM;
        {
            console_lock_guard g;
            if (vc->vt_mode.mode != VT_PROCESS)
                return -EINVAL;
            if (vc->vt_newvt >= 0) {
                if (arg == 0) {
                    vc->vt_newvt = -1;
                } else {
                    int newvt = vc->vt_newvt;
                    vc->vt_newvt = -1;
                    ret = vc_allocate(newvt);
                    if (ret)
                        break;
                    complete_change_console(vc_cons[newvt].d);
                }
            } else if (arg != VT_ACKACQ) {
                return -EINVAL;
            }
        }
        break;
    case VT_DISALLOCATE:
        if (arg > MAX_NR_CONSOLES)
            return -ENXIO;
        if (arg == 0)
            vt_disallocate_all();
        else
            ret = vt_disallocate(--arg);
        break;
    case VT_RESIZE: {
        auto* vtsizes = static_cast<vt_sizes*>(up);
        unsigned short ll, cc;
        if (!perm)
            return -EPERM;
        if (get_user(ll, &vtsizes->v_rows) || get_user(cc, &vtsizes->v_cols))
            return -EFAULT;
        resize_outcome outcome;
        console_lock();
        for (i = 0; i < MAX_NR_CONSOLES; i++) {
            vc_data* v = vc_cons[i].d;
            if (v) {
                v->vc_resize_user = 1;
                outcome.note(vc_resize(v, cc, ll));
            }
        }
        console_unlock();
        return outcome.result();
    }
    case VT_RESIZEX: {
        vt_consize v;
        if (!perm)
            return -EPERM;
        if (copy_from_user(&v, up, sizeof(v)))
            return -EFAULT;
        if (!v.v_vlin)
            v.v_vlin = vc->vc_scan_lines;
        if (v.v_clin) {
            int rows = v.v_vlin / v.v_clin;
            if (v.v_rows != rows) {
                if (v.v_rows)
                    return -EINVAL;
                v.v_rows = rows;
            }
        }
        if (v.v_vcol && v.v_ccol) {
            int cols = v.v_vcol / v.v_ccol;
            if (v.v_cols != cols) {
                if (v.v_cols)
                    return -EINVAL;
                v.v_cols = cols;
            }
        }
        if (v.v_clin > 32)
            return -EINVAL;
        resize_outcome outcome;
        for (i = 0; i < MAX_NR_CONSOLES; i++) {
            console_lock();
            vc_data* vcp = vc_cons[i].d;
            if (vcp) {
                if (v.v_vlin)
                    vcp->vc_scan_lines = v.v_vlin;
                if (v.v_clin)
                    vcp->vc_font.height = v.v_clin;
                vcp->vc_resize_user = 1;
                outcome.note(vc_resize(vcp, v.v_cols, v.v_rows));
            }
            console_unlock();
        }
        return outcome.result();
    }
    case PIO_FONT:
        if (!perm)
            return -EPERM;
        op.op = KD_FONT_OP_SET;
        op.flags = KD_FONT_FLAG_OLD | KD_FONT_FLAG_DONT_RECALC;
        op.width = 8;
        op.height = 0;
        op.charcount = 256;
        op.data = static_cast<unsigned char*>(up);
        return con_font_op(vc_cons[fg_console].d, &op);
    case GIO_FONT:
        op.op = KD_FONT_OP_GET;
        op.flags = KD_FONT_FLAG_OLD;
        op.width = 8;
        op.height = 32;
        op.charcount = 256;
        op.data = static_cast<unsigned char*>(up);
        return con_font_op(vc_cons[fg_console].d, &op);
    case PIO_CMAP:
        if (!perm)
            return -EPERM;
        return con_set_cmap(static_cast<unsigned char*>(up));
    case GIO_CMAP:
        return con_get_cmap(static_cast<unsigned char*>(up));
    case PIO_FONTX:
    case GIO_FONTX:
        return do_fontx_ioctl(cmd, static_cast<consolefontdesc*>(up), perm, &op);
    case PIO_FONTRESET:
        if (!perm)
            return -EPERM;
        op.op = KD_FONT_OP_SET_DEFAULT;
        op.data = nullptr;
        ret = con_font_op(vc_cons[fg_console].d, &op);
        if (ret)
            break;
        console_lock();
        con_set_default_unimap(vc_cons[fg_console].d);
        console_unlock();
        break;
    case KDFONTOP:
        if (copy_from_user(&op, up, sizeof(op)))
            return -EFAULT;
        if (!perm && op.op != KD_FONT_OP_GET)
            return -EPERM;
        ret = con_font_op(vc, &op);
        if (ret)
            break;
        if (copy_to_user(up, &op, sizeof(op)))
            return -EFAULT;
        break;
    case PIO_SCRNMAP:
        if (!perm)
            return -EPERM;
        return con_set_trans_old(static_cast<unsigned char*>(up));
    case GIO_SCRNMAP:
        return con_get_trans_old(static_cast<unsigned char*>(up));
    case PIO_UNISCRNMAP:
        if (!perm)
            return -EPERM;
        return con_set_trans_new(static_cast<unsigned short*>(up));
    case GIO_UNISCRNMAP:
        return con_get_trans_new(static_cast<unsigned short*>(up));
    case PIO_UNIMAPCLR: {
        unimapinit ui;
        if (!perm)
            return -EPERM;
        if (copy_from_user(&ui, up, sizeof(ui)))
            return -EFAULT;
        return con_clear_unimap(vc, &ui);
    }
    case PIO_UNIMAP:
    case GIO_UNIMAP:
        return do_unimap_ioctl(cmd, static_cast<unimapdesc*>(up), perm, vc);
    case VT_LOCKSWITCH:
        if (!capable(CAP_SYS_TTY_CONFIG))
            return -EPERM;
        vt_dont_switch = 1;
        break;
    case VT_UNLOCKSWITCH:
        if (!capable(CAP_SYS_TTY_CONFIG))
            return -EPERM;
        vt_dont_switch = 0;
        break;
    case VT_GETHIFONTMASK:
        return put_user(vc->vc_hi_font_mask, static_cast<unsigned short*>(up));
    case VT_WAITEVENT:
        return vt_event_wait_ioctl(static_cast<vt_event*>(up));
    case KDKBDREP: {
        kbd_repeat kbrep;
        if (!capable(CAP_SYS_TTY_CONFIG))
            return -EPERM;
        if (copy_from_user(&kbrep, up, sizeof(kbrep)))
            return -EFAULT;
        ret = kbd_rate(&kbrep);
        if (ret)
            break;
        if (copy_to_user(up, &kbrep, sizeof(kbrep)))
            return -EFAULT;
        break;
    }
    default:
        return -ENOIOCTLCMD;
    }
    return ret;
}
