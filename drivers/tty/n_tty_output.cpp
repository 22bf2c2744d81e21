// The output half of N_TTY: the echo ring filled by the input side and
// drained within the driver's room, output post-processing of single bytes
// (newline mapping, tab expansion, upper-casing, column tracking), and the
// discipline's write and write-wakeup operations.
#include "n_tty.h"

#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <asm/bitops.h>

extern "C" int do_output_char(unsigned char c, tty_struct* tty, int space)
{
    n_tty_ldata* ldata = ldata_of(tty);
    int spaces;

    if (!space)
        return -1;

    switch (c) {
    case '\n':
        if (O_ONLRET(tty))
            ldata->out_column = 0;
        if (O_ONLCR(tty)) {
            if (space < 2)
                return -1;
            ldata->line_column = ldata->out_column = 0;
            tty->ops->write(tty, reinterpret_cast<const unsigned char*>("\r\n"), 2);
            return 2;
        }
        ldata->line_column = ldata->out_column;
        break;
    case '\r':
        if (O_ONOCR(tty) && ldata->out_column == 0)
            return 0;
        if (O_OCRNL(tty)) {
            c = '\n';
            if (O_ONLRET(tty))
                ldata->line_column = ldata->out_column = 0;
            break;
        }
        ldata->line_column = ldata->out_column = 0;
        break;
    case '\t':
        spaces = 8 - (ldata->out_column & 7);
        if (O_TABDLY(tty) == XTABS) {
            if (space < spaces)
                return -1;
            ldata->out_column += spaces;
            tty->ops->write(tty, reinterpret_cast<const unsigned char*>("        "), spaces);
            return spaces;
        }
        ldata->out_column += spaces;
        break;
    case '\b':
        if (ldata->out_column > 0)
            ldata->out_column--;
        break;
    default:
        if (!is_control_byte(c)) {
            if (O_OLCUC(tty))
                c = toupper(c);
            if (!is_continuation(c, tty))
                ldata->out_column++;
        }
        break;
    }

    tty_put_char(tty, c);
    return 1;
}

extern "C" int output_char(unsigned char c, tty_struct* tty)
{
    n_tty_ldata* ldata = ldata_of(tty);
    mutex_lock(&ldata->output_lock);
    int space = tty_write_room(tty);
    int retval = do_output_char(c, tty, space);
    mutex_unlock(&ldata->output_lock);
    return retval < 0 ? -1 : 0;
}

extern "C" ssize_t output_block(tty_struct* tty, const unsigned char* buf, unsigned int nr)
{
    n_tty_ldata* ldata = ldata_of(tty);
    int space;
    ssize_t i;

    mutex_lock(&ldata->output_lock);

    space = tty_write_room(tty);
    if (!space) {
        mutex_unlock(&ldata->output_lock);
        return 0;
    }
    if (nr > (unsigned)space)
        nr = space;

    // The prefix that needs no transformation goes to the driver at once.
    for (i = 0; i < (ssize_t)nr; i++) {
        unsigned char c = buf[i];

        switch (c) {
        case '\n':
            if (O_ONLRET(tty))
                ldata->out_column = 0;
            if (O_ONLCR(tty))
                goto break_out;
            ldata->line_column = ldata->out_column;
            break;
        case '\r':
            if (O_ONOCR(tty) && ldata->out_column == 0)
                goto break_out;
            if (O_OCRNL(tty))
                goto break_out;
            ldata->line_column = ldata->out_column = 0;
            break;
        case '\t':
            goto break_out;
        case '\b':
            if (ldata->out_column > 0)
                ldata->out_column--;
            break;
        default:
            if (!is_control_byte(c)) {
                if (O_OLCUC(tty))
                    goto break_out;
                if (!is_continuation(c, tty))
                    ldata->out_column++;
            }
            break;
        }
    }
break_out:
    i = tty->ops->write(tty, buf, i);
    mutex_unlock(&ldata->output_lock);
    return i;
}

// The echo ring.

static unsigned char echo_byte_at(n_tty_ldata* ldata, int pos)
{
    return ldata->echo_ring[pos & N_TTY_RING_MASK];
}

extern "C" void add_echo_byte(unsigned char c, n_tty_ldata* ldata)
{
    int new_byte_pos;

    if (ldata->echo_count == N_TTY_BUF_SIZE) {
        // A full ring loses its oldest group as a whole, so that no
        // operation is left cut; the new byte takes the oldest byte's slot
        // and becomes the last of the ring.
        new_byte_pos = ldata->echo_start;
        if (ldata->echo_ring[ldata->echo_start] == ECHO_ESC) {
            if (echo_byte_at(ldata, ldata->echo_start + 1) == ECHO_ERASE_TAB) {
                ldata->echo_start += 3;
                ldata->echo_count -= 2;
            } else {
                ldata->echo_start += 2;
                ldata->echo_count -= 1;
            }
        } else {
            ldata->echo_start++;
        }
        ldata->echo_start &= N_TTY_RING_MASK;
    } else {
        new_byte_pos = (ldata->echo_start + ldata->echo_count) & N_TTY_RING_MASK;
        ldata->echo_count++;
    }
    ldata->echo_ring[new_byte_pos] = c;
}

extern "C" void echo_back_col(n_tty_ldata* ldata)
{
    mutex_lock(&ldata->echo_lock);
    add_echo_byte(ECHO_ESC, ldata);
    add_echo_byte(ECHO_BACK_COL, ldata);
    mutex_unlock(&ldata->echo_lock);
}

extern "C" void echo_mark_col(n_tty_ldata* ldata)
{
    mutex_lock(&ldata->echo_lock);
    add_echo_byte(ECHO_ESC, ldata);
    add_echo_byte(ECHO_MARK_COL, ldata);
    mutex_unlock(&ldata->echo_lock);
}

extern "C" void echo_erase_tab(unsigned int num_chars, int after_tab, n_tty_ldata* ldata)
{
    mutex_lock(&ldata->echo_lock);
    add_echo_byte(ECHO_ESC, ldata);
    add_echo_byte(ECHO_ERASE_TAB, ldata);
    // Only the count modulo 8 matters; bit 7 marks a count that starts
    // at a previous tab.
    num_chars &= 7;
    if (after_tab)
        num_chars |= 0x80;
    add_echo_byte(num_chars, ldata);
    mutex_unlock(&ldata->echo_lock);
}

static void echo_raw_locked(unsigned char c, n_tty_ldata* ldata)
{
    if (c == ECHO_ESC) {
        add_echo_byte(ECHO_ESC, ldata);
        add_echo_byte(ECHO_ESC, ldata);
    } else {
        add_echo_byte(c, ldata);
    }
}

extern "C" void echo_raw(unsigned char c, n_tty_ldata* ldata)
{
    mutex_lock(&ldata->echo_lock);
    echo_raw_locked(c, ldata);
    mutex_unlock(&ldata->echo_lock);
}

extern "C" void echo_char(unsigned char c, tty_struct* tty)
{
    n_tty_ldata* ldata = ldata_of(tty);
    mutex_lock(&ldata->echo_lock);
    if (c == ECHO_ESC) {
        add_echo_byte(ECHO_ESC, ldata);
        add_echo_byte(ECHO_ESC, ldata);
    } else {
        if (L_ECHOCTL(tty) && is_control_byte(c) && c != '\t')
            add_echo_byte(ECHO_ESC, ldata);
        add_echo_byte(c, ldata);
    }
    mutex_unlock(&ldata->echo_lock);
}

extern "C" void close_erase_echo(n_tty_ldata* ldata)
{
    if (ldata->erase_open) {
        echo_raw('/', ldata);
        ldata->erase_open = 0;
    }
}

extern "C" void process_echoes(tty_struct* tty)
{
    n_tty_ldata* ldata = ldata_of(tty);
    int space, nr;
    int pos;

    if (!ldata->echo_count)
        return;

    mutex_lock(&ldata->output_lock);
    mutex_lock(&ldata->echo_lock);

    space = tty_write_room(tty);

    pos = ldata->echo_start;
    nr = ldata->echo_count;
    while (nr > 0) {
        unsigned char c = echo_byte_at(ldata, pos);
        if (c == ECHO_ESC) {
            unsigned char op = echo_byte_at(ldata, pos + 1);
            int no_space_left = 0;

            switch (op) {
                unsigned int num_chars, num_bs;

            case ECHO_ERASE_TAB:
                num_chars = echo_byte_at(ldata, pos + 2);
                // Without the mark the count starts at the line start, so
                // the line's starting column is added.
                if (!(num_chars & 0x80))
                    num_chars += ldata->line_column;
                num_bs = 8 - (num_chars & 7);
                if ((int)num_bs > space) {
                    no_space_left = 1;
                    break;
                }
                space -= num_bs;
                while (num_bs--) {
                    tty_put_char(tty, '\b');
                    if (ldata->out_column > 0)
                        ldata->out_column--;
                }
                pos += 3;
                nr -= 3;
                break;

            case ECHO_MARK_COL:
                ldata->line_column = ldata->out_column;
                pos += 2;
                nr -= 2;
                break;

            case ECHO_BACK_COL:
                if (ldata->out_column > 0)
                    ldata->out_column--;
                pos += 2;
                nr -= 2;
                break;

            case ECHO_ESC:
                if (!space) {
                    no_space_left = 1;
                    break;
                }
                tty_put_char(tty, ECHO_ESC);
                ldata->out_column++;
                space--;
                pos += 2;
                nr -= 2;
                break;

            default:
                // A control byte shown as '^' and the byte XOR 0x40.
                if (space < 2) {
                    no_space_left = 1;
                    break;
                }
                tty_put_char(tty, '^');
                tty_put_char(tty, op ^ 0100);
                ldata->out_column += 2;
                space -= 2;
                pos += 2;
                nr -= 2;
            }

            if (no_space_left)
                break;
        } else {
            if (O_OPOST(tty) && !test_bit(TTY_HW_COOK_OUT, &tty->flags)) {
                int retval = do_output_char(c, tty, space);
                if (retval < 0)
                    break;
                space -= retval;
            } else {
                if (!space)
                    break;
                tty_put_char(tty, c);
                space -= 1;
            }
            pos += 1;
            nr -= 1;
        }
    }

    if (nr <= 0) {
        ldata->echo_start = 0;
        ldata->echo_count = 0;
    } else {
        ldata->echo_start = pos & N_TTY_RING_MASK;
        ldata->echo_count = nr;
    }

    mutex_unlock(&ldata->echo_lock);
    mutex_unlock(&ldata->output_lock);

    if (tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

extern "C" ssize_t n_tty_write(tty_struct* tty, file* f, const unsigned char* buf, size_t nr)
{
    const unsigned char* b = buf;
    wait_queue wait;
    int c;
    ssize_t retval = 0;

    // Background writers are stopped only with TOSTOP, and console writes
    // never.
    if (L_TOSTOP(tty) && f->f_op->write != redirected_tty_write) {
        retval = tty_check_change(tty);
        if (retval)
            return retval;
    }

    process_echoes(tty);

    init_waitqueue_entry(&wait, current);
    add_wait_queue(&tty->write_wait, &wait);
    while (1) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        if (tty_hung_up_p(f) || (tty->link && !tty->link->count)) {
            retval = -EIO;
            break;
        }
        if (O_OPOST(tty) && !test_bit(TTY_HW_COOK_OUT, &tty->flags)) {
            while (nr > 0) {
                ssize_t num = output_block(tty, b, nr);
                if (num < 0) {
                    if (num == -EAGAIN)
                        break;
                    retval = num;
                    goto break_out;
                }
                b += num;
                nr -= num;
                if (nr == 0)
                    break;
                c = *b;
                if (output_char(c, tty) < 0)
                    break;
                b++;
                nr--;
            }
            if (tty->ops->flush_chars)
                tty->ops->flush_chars(tty);
        } else {
            while (nr > 0) {
                c = tty->ops->write(tty, b, nr);
                if (c < 0) {
                    retval = c;
                    goto break_out;
                }
                if (!c)
                    break;
                b += c;
                nr -= c;
            }
        }
        if (!nr)
            break;
        if (f->f_flags & O_NONBLOCK) {
            retval = -EAGAIN;
            break;
        }
        // Nor does a console writer wait for room while the line hangs up.
        if (test_bit(TTY_HUPPING, &tty->flags)) {
            retval = -EIO;
            break;
        }
        schedule();
    }
break_out:
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&tty->write_wait, &wait);
    if (nr && tty->fasync)
        set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    return (b - buf) ? b - buf : retval;
}

extern "C" void n_tty_write_wakeup(tty_struct* tty)
{
    if (tty->fasync && test_and_clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags))
        tty_kill_fasync(tty, POLL_OUT);
}
