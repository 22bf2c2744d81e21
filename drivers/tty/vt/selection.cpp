// The single text selection of the virtual terminals: marking cells of the
// shown console (inverted on screen), keeping their text, and pasting it
// into a terminal as if typed.  The same request moves the mouse pointer
// mark and turns clicks into mouse reports for programs that asked.
#include "vt_internal.h"
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/tty.h>
#include <drelm/tty_ldisc.h>
#include <drelm/wait.h>
#include <asm/uaccess.h>

extern "C" {
vc_data* sel_cons;
}

namespace {

// TIOCDRELM 2 request, after its subcode byte.
struct selection_request {
    u16 xs, ys, xe, ye, sel_mode;
};
static_assert(sizeof(selection_request) == 10);

enum : int { SEL_CHAR, SEL_WORD, SEL_LINE, SEL_POINTER, SEL_CLEAR };
constexpr int SEL_MOUSE_REPORT = 16;

// Byte offsets of the first and last selected cell; -1 start: none.
constinit int sel_start = -1;
constinit int sel_end;
constinit char* sel_buffer;
constinit int sel_buffer_lth;
constinit bool use_unicode;
constinit u32 inwordLut[8] = {
    0x00000000, 0x03FF0000, 0x87FFFFFE, 0x07FFFFFE,
    0x00000000, 0x00000000, 0xFF7FFFFF, 0xFF7FFFFF,
};

bool inword(u16 c)
{
    return c > 0xff || (inwordLut[c >> 5] >> (c & 31)) & 1;
}

bool is_space(u16 c) { return c == ' '; }

// The character of the cell at byte offset n of the selection's console.
u16 sel_pos(int n)
{
    return inverse_translate(sel_cons, screen_glyph(sel_cons, n >> 1), use_unicode);
}

bool atedge(int p, int size_row)
{
    return !(p % size_row) || !((p + 2) % size_row);
}

void highlight(int s, int e)
{
    invert_screen(sel_cons, s, e - s + 2, 1);
}

int store_utf8(u16 c, char* p)
{
    if (c < 0x80) {
        p[0] = c;
        return 1;
    }
    if (c < 0x800) {
        p[0] = 0xc0 | (c >> 6);
        p[1] = 0x80 | (c & 0x3f);
        return 2;
    }
    p[0] = 0xe0 | (c >> 12);
    p[1] = 0x80 | ((c >> 6) & 0x3f);
    p[2] = 0x80 | (c & 0x3f);
    return 3;
}

}  // namespace

extern "C" bool vc_is_sel(const vc_data* vc)
{
    return vc == sel_cons && sel_start != -1;
}

extern "C" bool sel_busy_console(const vc_data* vc)
{
    return vc == sel_cons && sel_start != -1;
}

// The text is kept: a selection that is no longer shown can still be
// pasted.
extern "C" void clear_selection(void)
{
    if (!sel_cons)
        return;
    complement_pos(sel_cons, -1);
    if (sel_start != -1) {
        highlight(sel_start, sel_end);
        sel_start = -1;
    }
}

// The selection and the pointer mark hold offsets into a console's screen
// buffer: they are undone before that buffer is replaced or freed.
extern "C" void sel_release_console(vc_data* vc, bool going_away)
{
    if (vc != sel_cons)
        return;
    clear_selection();
    if (going_away)
        sel_cons = nullptr;
}

extern "C" int sel_loadlut(char* p)
{
    u32 tmp[8];
    if (copy_from_user(tmp, reinterpret_cast<u32*>(p + 4), sizeof(tmp)))
        return -EFAULT;
    for (int i = 0; i < 8; i++)
        inwordLut[i] = tmp[i];
    return 0;
}

// Called with the console lock held.
extern "C" int set_selection(const void* user_sel, tty_struct* tty)
{
    vc_data* vc = vc_cons[fg_console].d;
    selection_request req;

    poke_blanked_console();
    if (copy_from_user(&req, user_sel, sizeof(req)))
        return -EFAULT;

    // Coordinates count from 1; 0 wraps to the largest value and is then
    // limited to the screen like any other.
    int xs = min<int>(static_cast<u16>(req.xs - 1), vc->vc_cols - 1);
    int ys = min<int>(static_cast<u16>(req.ys - 1), vc->vc_rows - 1);
    int xe = min<int>(static_cast<u16>(req.xe - 1), vc->vc_cols - 1);
    int ye = min<int>(static_cast<u16>(req.ye - 1), vc->vc_rows - 1);
    int sel_mode = req.sel_mode;
    int size_row = vc->vc_size_row;
    int ps = ys * size_row + (xs << 1);
    int pe = ye * size_row + (xe << 1);

    if (sel_mode == SEL_CLEAR) {
        clear_selection();
        return 0;
    }
    if (mouse_reporting() && (sel_mode & SEL_MOUSE_REPORT)) {
        mouse_report(tty, sel_mode & 15, xs, ys);
        return 0;
    }
    if (ps > pe) {
        int tmp = ps;
        ps = pe;
        pe = tmp;
    }
    if (sel_cons != vc) {
        clear_selection();
        sel_cons = vc;
    }
    use_unicode = vt_do_kdgkbmode(fg_console) == K_UNICODE;

    int new_sel_start, new_sel_end;
    switch (sel_mode) {
    case SEL_CHAR:
        new_sel_start = ps;
        new_sel_end = pe;
        break;
    case SEL_WORD: {
        bool spc = is_space(sel_pos(ps));
        for (new_sel_start = ps;; ps -= 2) {
            u16 c = sel_pos(ps);
            if ((spc && !is_space(c)) || (!spc && !inword(c)))
                break;
            new_sel_start = ps;
            if (!(ps % size_row))
                break;
        }
        spc = is_space(sel_pos(pe));
        for (new_sel_end = pe;; pe += 2) {
            u16 c = sel_pos(pe);
            if ((spc && !is_space(c)) || (!spc && !inword(c)))
                break;
            new_sel_end = pe;
            if (!((pe + 2) % size_row))
                break;
        }
        break;
    }
    case SEL_LINE:
        new_sel_start = ps - ps % size_row;
        new_sel_end = pe + size_row - pe % size_row - 2;
        break;
    case SEL_POINTER:
        complement_pos(sel_cons, pe);
        return 0;
    default:
        return -EINVAL;
    }

    complement_pos(sel_cons, -1);

    // A selection ending in blanks that run to the edge takes the whole
    // rest of the row.
    if (new_sel_end > new_sel_start && !atedge(new_sel_end, size_row) &&
        is_space(sel_pos(new_sel_end))) {
        for (pe = new_sel_end + 2;; pe += 2)
            if (!is_space(sel_pos(pe)) || atedge(pe, size_row))
                break;
        if (is_space(sel_pos(pe)))
            new_sel_end = pe;
    }

    if (sel_start == -1) {
        highlight(new_sel_start, new_sel_end);
    } else if (new_sel_start == sel_start) {
        if (new_sel_end > sel_end)
            highlight(sel_end + 2, new_sel_end);
        else if (new_sel_end < sel_end)
            highlight(new_sel_end + 2, sel_end);
    } else if (new_sel_end == sel_end) {
        if (new_sel_start < sel_start)
            highlight(new_sel_start, sel_start - 2);
        else
            highlight(sel_start, new_sel_start - 2);
    } else {
        clear_selection();
        highlight(new_sel_start, new_sel_end);
    }
    sel_start = new_sel_start;
    sel_end = new_sel_end;

    int multiplier = use_unicode ? 3 : 1;
    char* bp = static_cast<char*>(kmalloc(((sel_end - sel_start) / 2 + 1) * multiplier, GFP_KERNEL));
    if (!bp) {
        printk(KERN_WARNING "selection: kmalloc() failed\n");
        clear_selection();
        return -ENOMEM;
    }
    char* buffer = bp;
    char* obp = bp;
    for (int i = sel_start; i <= sel_end; i += 2) {
        u16 c = sel_pos(i);
        if (use_unicode)
            bp += store_utf8(c, bp);
        else
            *bp++ = static_cast<char>(c);
        if (!is_space(c))
            obp = bp;
        if (!((i + 2) % size_row)) {
            // Trailing blanks of a row become one carriage return.
            if (obp != bp) {
                bp = obp;
                *bp++ = '\r';
            }
            obp = bp;
        }
    }
    kfree(sel_buffer);
    sel_buffer = buffer;
    sel_buffer_lth = bp - buffer;
    return 0;
}

// The text is handed to the line discipline as if typed, no more at a time
// than it has room for.  A new selection may replace the buffer while the
// paste sleeps, so each round copies its piece under the console lock: the
// discipline's receive path may echo, which needs that lock itself.
extern "C" int paste_selection(tty_struct* tty)
{
    auto* vc = static_cast<vc_data*>(tty->driver_data);
    unsigned char chunk[128];
    int pasted = 0;
    int ret = 0;

    console_lock();
    poke_blanked_console();
    console_unlock();

    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    DECLARE_WAITQUEUE(wait, current);
    add_wait_queue(&vc->paste_wait, &wait);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (test_bit(TTY_THROTTLED, &tty->flags)) {
            // A signal ends the wait: the terminal may stay throttled for
            // good, and the caller must be able to get away.
            if (signal_pending(current)) {
                ret = -EINTR;
                break;
            }
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        int count;
        console_lock();
        if (!sel_buffer || pasted >= sel_buffer_lth) {
            console_unlock();
            break;
        }
        count = min<int>(sel_buffer_lth - pasted, sizeof(chunk));
        count = min<int>(count, tty->receive_room);
        memcpy(chunk, sel_buffer + pasted, count);
        console_unlock();
        if (count > 0 && ld->ops->receive_buf)
            ld->ops->receive_buf(tty, chunk, nullptr, count);
        else
            schedule();
        pasted += count;
    }
    remove_wait_queue(&vc->paste_wait, &wait);
    __set_current_state(TASK_RUNNING);
    tty_ldisc_deref(ld);
    return ret;
}
