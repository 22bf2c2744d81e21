// The input half of N_TTY: received bytes with their flags, break, parity
// and overrun handling, flow-control and signal characters, CR/NL mapping
// and canonical line editing with its echoes.
#include "n_tty.h"

#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/pid.h>
#include <drelm/printk.h>
#include <drelm/signal.h>
#include <drelm/string.h>
#include <asm/bitops.h>

// Rings the bell through output processing, with the driver's room.
static void beep(tty_struct* tty)
{
    n_tty_ldata* ldata = ldata_of(tty);
    // output_lock is a mutex, so a caller must hold neither it nor a spinlock.
    mutex_lock(&ldata->output_lock);
    do_output_char('\a', tty, tty_write_room(tty));
    mutex_unlock(&ldata->output_lock);
}

// Erase one character, a word or the whole line being edited.
static void eraser(unsigned char c, tty_struct* tty)
{
    n_tty_ldata* ldata = ldata_of(tty);
    enum { ERASE, WERASE, KILL } kill_type;
    int head, seen_alnums, cnt;
    unsigned long flags;

    // line_start is the limit of editing: nothing before it, such as a finished line, can be
    // erased.
    if (ldata->rx_head == ldata->line_start)
        return;
    if (c == ERASE_CHAR(tty))
        kill_type = ERASE;
    else if (c == WERASE_CHAR(tty))
        kill_type = WERASE;
    else {
        // Without echo a kill only moves rx_head back. rx_count must fall by the same distance:
        // with line_start 20 and rx_head 27 it loses 7.
        if (!L_ECHO(tty)) {
            spin_lock_irqsave(&ldata->read_ring_lock, flags);
            ldata->rx_count -= ((ldata->rx_head - ldata->line_start) & N_TTY_RING_MASK);
            ldata->rx_head = ldata->line_start;
            spin_unlock_irqrestore(&ldata->read_ring_lock, flags);
            return;
        }
        // Unless all three flags are set, the text stays on the screen and only the kill character
        // is echoed, followed by a newline under ECHOK.
        if (!L_ECHOK(tty) || !L_ECHOKE(tty) || !L_ECHOE(tty)) {
            spin_lock_irqsave(&ldata->read_ring_lock, flags);
            ldata->rx_count -= ((ldata->rx_head - ldata->line_start) & N_TTY_RING_MASK);
            ldata->rx_head = ldata->line_start;
            spin_unlock_irqrestore(&ldata->read_ring_lock, flags);
            close_erase_echo(ldata);
            echo_char(KILL_CHAR(tty), tty);
            if (L_ECHOK(tty))
                echo_raw('\n', ldata);
            return;
        }
        kill_type = KILL;
    }

    seen_alnums = 0;
    while (ldata->rx_head != ldata->line_start) {
        head = ldata->rx_head;

        // A multi-byte character is erased whole, never partly.
        do {
            // For the UTF-8 pair 0xc3 0xa9 this steps over 0xa9 and stops at 0xc3, so cnt below
            // becomes 2.
            head = (head - 1) & N_TTY_RING_MASK;
            c = ldata->rx_buf[head];
        } while (is_continuation(c, tty) && head != ldata->line_start);

        // Reaching the line start on a continuation byte means its first byte is not in this line,
        // so nothing more is erased.
        if (is_continuation(c, tty))
            break;

        // Bytes after the last word go first, then the word itself, and the next byte outside a
        // word stops the loop: "foo bar, " becomes "foo ".
        if (kill_type == WERASE) {
            if (isalnum(c) || c == '_')
                seen_alnums++;
            else if (seen_alnums)
                break;
        }
        cnt = (ldata->rx_head - head) & N_TTY_RING_MASK;
        spin_lock_irqsave(&ldata->read_ring_lock, flags);
        ldata->rx_head = head;
        ldata->rx_count -= cnt;
        spin_unlock_irqrestore(&ldata->read_ring_lock, flags);
        if (L_ECHO(tty)) {
            if (L_ECHOPRT(tty)) {
                if (!ldata->erase_open) {
                    echo_raw('\\', ldata);
                    ldata->erase_open = 1;
                }
                echo_char(c, tty);
                // The erased bytes are still in their slots beyond rx_head, so the rest of a
                // multi-byte character can be echoed from there.
                while (--cnt > 0) {
                    head = (head + 1) & N_TTY_RING_MASK;
                    echo_raw(ldata->rx_buf[head], ldata);
                    echo_back_col(ldata);
                }
            } else if (kill_type == ERASE && !L_ECHOE(tty)) {
                echo_char(ERASE_CHAR(tty), tty);
            } else if (c == '\t') {
                unsigned int num_chars = 0;
                int after_tab = 0;
                int tail = ldata->rx_head;

                // Count the columns of the line before the tab, back to
                // the previous tab or the line start.
                while (tail != ldata->line_start) {
                    tail = (tail - 1) & N_TTY_RING_MASK;
                    c = ldata->rx_buf[tail];
                    if (c == '\t') {
                        after_tab = 1;
                        break;
                    } else if (is_control_byte(c)) {
                        // Under ECHOCTL a control byte was echoed as two columns, otherwise it
                        // took none. For "ab", one control byte and then the tab, num_chars ends
                        // at 4 with ECHOCTL and at 2 without.
                        if (L_ECHOCTL(tty))
                            num_chars += 2;
                    } else if (!is_continuation(c, tty)) {
                        num_chars++;
                    }
                }
                echo_erase_tab(num_chars, after_tab, ldata);
            } else {
                // A control byte shown in two columns needs this extra round of backspace, space,
                // backspace besides the one below.
                if (is_control_byte(c) && L_ECHOCTL(tty)) {
                    echo_raw('\b', ldata);
                    echo_raw(' ', ldata);
                    echo_raw('\b', ldata);
                }
                if (!is_control_byte(c) || L_ECHOCTL(tty)) {
                    echo_raw('\b', ldata);
                    echo_raw(' ', ldata);
                    echo_raw('\b', ldata);
                }
            }
        }
        if (kill_type == ERASE)
            break;
    }
    if (ldata->rx_head == ldata->line_start && L_ECHO(tty))
        close_erase_echo(ldata);
}

// Sends a signal to the foreground group and, when forced or without
// NOFLSH, drops pending input and output.
static void isig(int sig, tty_struct* tty, int flush)
{
    if (tty->pgrp)
        kill_pgrp(tty->pgrp, sig, 1);
    if (flush || !L_NOFLSH(tty)) {
        n_tty_flush_buffer(tty);
        tty_driver_flush_buffer(tty);
    }
}

static void n_tty_receive_break(tty_struct* tty)
{
    n_tty_ldata* ldata = ldata_of(tty);

    // The order sets the precedence: IGNBRK wins over BRKINT, and BRKINT over PARMRK. With none of
    // them a break reads as one zero byte, with PARMRK as \377 \0 \0.
    if (I_IGNBRK(tty))
        return;
    if (I_BRKINT(tty)) {
        isig(SIGINT, tty, 1);
        return;
    }
    if (I_PARMRK(tty)) {
        put_read_byte('\377', ldata);
        put_read_byte('\0', ldata);
    }
    put_read_byte('\0', ldata);
    wake_up_interruptible(&tty->read_wait);
}

static void n_tty_receive_overrun(tty_struct* tty)
{
    n_tty_ldata* ldata = ldata_of(tty);
    char buf[64];

    ldata->overrun_count++;
    // Overruns are gathered and reported at most about once a second. The second test catches a
    // stamp so old that the wrapping comparison takes it for a future time.
    if (time_after(jiffies, ldata->overrun_stamp + HZ) || time_after(ldata->overrun_stamp, jiffies)) {
        printk(KERN_WARNING "%s: %d input overrun(s)\n", tty_name(tty, buf), ldata->overrun_count);
        ldata->overrun_stamp = jiffies;
        ldata->overrun_count = 0;
    }
}

static void n_tty_receive_parity_error(tty_struct* tty, unsigned char c)
{
    n_tty_ldata* ldata = ldata_of(tty);

    if (I_IGNPAR(tty))
        return;
    // PARMRK keeps the bad byte behind a \377 \0 prefix, INPCK alone replaces it by a zero byte,
    // and with neither it passes unchanged.
    if (I_PARMRK(tty)) {
        put_read_byte('\377', ldata);
        put_read_byte('\0', ldata);
        put_read_byte(c, ldata);
    } else if (I_INPCK(tty)) {
        put_read_byte('\0', ldata);
    } else {
        put_read_byte(c, ldata);
    }
    wake_up_interruptible(&tty->read_wait);
}

// Ends a canonical line with the given byte.  The line's count and start
// change together with the ring under its lock: a reader on another CPU
// updates them too.
static void end_line(tty_struct* tty, unsigned char c)
{
    n_tty_ldata* ldata = ldata_of(tty);
    unsigned long flags;

    spin_lock_irqsave(&ldata->read_ring_lock, flags);
    // The bit must be set before the byte is stored, as storing moves rx_head on, and line_start
    // is taken after it. Callers make sure that a slot is free; otherwise a line would be counted
    // without its ending byte.
    set_bit(ldata->rx_head, ldata->eol_map);
    __put_read_byte(c, ldata);
    ldata->line_start = ldata->rx_head;
    ldata->lines_ready++;
    spin_unlock_irqrestore(&ldata->read_ring_lock, flags);
    tty_kill_fasync(tty, POLL_IN);
    if (waitqueue_active(&tty->read_wait))
        wake_up_interruptible(&tty->read_wait);
}

static void n_tty_receive_char(tty_struct* tty, unsigned char c)
{
    n_tty_ldata* ldata = ldata_of(tty);
    int parmrk;

    if (ldata->raw_input) {
        put_read_byte(c, ldata);
        return;
    }

    // Stripping comes before the control characters are compared, so 0x83 becomes 0x03 and can
    // match one of them.
    if (I_ISTRIP(tty))
        c &= 0x7f;
    if (I_IUCLC(tty) && L_IEXTEN(tty))
        c = tolower(c);

    if (L_EXTPROC(tty)) {
        put_read_byte(c, ldata);
        return;
    }

    if (tty->stopped && !tty->flow_stopped && I_IXON(tty) && I_IXANY(tty) &&
        c != START_CHAR(tty) && c != STOP_CHAR(tty) && c != INTR_CHAR(tty) &&
        c != QUIT_CHAR(tty) && c != SUSP_CHAR(tty)) {
        start_tty(tty);
        process_echoes(tty);
    }

    // While closing, only the flow-control characters still act, so that stopped output can
    // resume; other input is dropped.
    if (tty->closing) {
        if (I_IXON(tty)) {
            if (c == START_CHAR(tty)) {
                start_tty(tty);
                process_echoes(tty);
            } else if (c == STOP_CHAR(tty)) {
                stop_tty(tty);
            }
        }
        return;
    }

    // The fast path for bytes that need no special handling.
    if (!test_bit(c, ldata->special_map) || ldata->literal_next) {
        ldata->literal_next = 0;
        // Under PARMRK a genuine \377 is stored twice, so that a reader can tell it from the start
        // of an error mark.
        parmrk = (c == (unsigned char)'\377' && I_PARMRK(tty)) ? 1 : 0;
        // At N_TTY_BUF_SIZE - 1 queued bytes an ordinary byte is refused, while the newline and
        // end-of-file branches still accept theirs. A full ring can therefore still complete its
        // line.
        if (ldata->rx_count >= (N_TTY_BUF_SIZE - parmrk - 1)) {
            if (L_ECHO(tty))
                beep(tty);
            return;
        }
        if (L_ECHO(tty)) {
            close_erase_echo(ldata);
            // Record the column of the first byte of a line.
            if (ldata->line_start == ldata->rx_head)
                echo_mark_col(ldata);
            echo_char(c, tty);
            process_echoes(tty);
        }
        if (parmrk)
            put_read_byte(c, ldata);
        put_read_byte(c, ldata);
        return;
    }

    if (I_IXON(tty)) {
        if (c == START_CHAR(tty)) {
            start_tty(tty);
            process_echoes(tty);
            return;
        }
        if (c == STOP_CHAR(tty)) {
            stop_tty(tty);
            return;
        }
    }

    if (L_ISIG(tty)) {
        int signal;
        signal = SIGINT;
        if (c == INTR_CHAR(tty))
            goto send_signal;
        signal = SIGQUIT;
        if (c == QUIT_CHAR(tty))
            goto send_signal;
        signal = SIGTSTP;
        if (c == SUSP_CHAR(tty)) {
        send_signal:
            // The flush must come before the echo, because it also empties the echo ring and would
            // wipe out the echoed character.
            if (!L_NOFLSH(tty)) {
                n_tty_flush_buffer(tty);
                tty_driver_flush_buffer(tty);
            }
            if (I_IXON(tty))
                start_tty(tty);
            if (L_ECHO(tty)) {
                echo_char(c, tty);
                process_echoes(tty);
            }
            if (tty->pgrp)
                kill_pgrp(tty->pgrp, signal, 1);
            return;
        }
    }

    // The mapping precedes the canonical tests, so a carriage return turned into a newline by
    // ICRNL ends a line.
    if (c == '\r') {
        if (I_IGNCR(tty))
            return;
        if (I_ICRNL(tty))
            c = '\n';
    } else if (c == '\n' && I_INLCR(tty)) {
        c = '\r';
    }

    if (ldata->canon_mode) {
        if (c == ERASE_CHAR(tty) || c == KILL_CHAR(tty) || (c == WERASE_CHAR(tty) && L_IEXTEN(tty))) {
            eraser(c, tty);
            process_echoes(tty);
            return;
        }
        if (c == LNEXT_CHAR(tty) && L_IEXTEN(tty)) {
            ldata->literal_next = 1;
            if (L_ECHO(tty)) {
                close_erase_echo(ldata);
                // The caret is followed by a backspace, so the echo of the next byte overwrites
                // it.
                if (L_ECHOCTL(tty)) {
                    echo_raw('^', ldata);
                    echo_raw('\b', ldata);
                    process_echoes(tty);
                }
            }
            return;
        }
        if (c == REPRINT_CHAR(tty) && L_ECHO(tty) && L_IEXTEN(tty)) {
            unsigned long tail = ldata->line_start;
            close_erase_echo(ldata);
            echo_char(c, tty);
            echo_raw('\n', ldata);
            // Echoes only the unfinished line again, from line_start up to rx_head; the ring
            // itself is not changed.
            while (tail != (unsigned long)ldata->rx_head) {
                echo_char(ldata->rx_buf[tail], tty);
                tail = (tail + 1) & N_TTY_RING_MASK;
            }
            process_echoes(tty);
            return;
        }
        if (c == '\n') {
            if (ldata->rx_count >= N_TTY_BUF_SIZE) {
                if (L_ECHO(tty))
                    beep(tty);
                return;
            }
            if (L_ECHO(tty) || L_ECHONL(tty)) {
                echo_raw('\n', ldata);
                process_echoes(tty);
            }
            end_line(tty, c);
            return;
        }
        if (c == EOF_CHAR(tty)) {
            if (ldata->rx_count >= N_TTY_BUF_SIZE)
                return;
            // Tells n_tty_read that this marker only pushes out text and is not an end of file. On
            // an empty line the flag is left alone, and the marker then gives a read of 0 bytes.
            if (ldata->line_start != ldata->rx_head)
                set_bit(TTY_PUSH, &tty->flags);
            end_line(tty, __DISABLED_CHAR);
            return;
        }
        if ((c == EOL_CHAR(tty)) || (c == EOL2_CHAR(tty) && L_IEXTEN(tty))) {
            parmrk = (c == (unsigned char)'\377' && I_PARMRK(tty)) ? 1 : 0;
            if (ldata->rx_count >= (N_TTY_BUF_SIZE - parmrk)) {
                if (L_ECHO(tty))
                    beep(tty);
                return;
            }
            if (L_ECHO(tty)) {
                if (ldata->line_start == ldata->rx_head)
                    echo_mark_col(ldata);
                echo_char(c, tty);
                process_echoes(tty);
            }
            if (parmrk)
                put_read_byte(c, ldata);
            end_line(tty, c);
            return;
        }
    }

    parmrk = (c == (unsigned char)'\377' && I_PARMRK(tty)) ? 1 : 0;
    if (ldata->rx_count >= (N_TTY_BUF_SIZE - parmrk - 1)) {
        if (L_ECHO(tty))
            beep(tty);
        return;
    }
    if (L_ECHO(tty)) {
        close_erase_echo(ldata);
        if (c == '\n') {
            echo_raw('\n', ldata);
        } else {
            if (ldata->line_start == ldata->rx_head)
                echo_mark_col(ldata);
            echo_char(c, tty);
        }
        process_echoes(tty);
    }
    if (parmrk)
        put_read_byte(c, ldata);
    put_read_byte(c, ldata);
}

extern "C" void n_tty_receive_buf(tty_struct* tty, const unsigned char* cp, char* fp, int count)
{
    n_tty_ldata* ldata = ldata_of(tty);
    const unsigned char* p;
    char* f;
    char flags = TTY_NORMAL;
    int i;
    char buf[64];
    unsigned long cpuflags;

    if (ldata->bulk_raw) {
        spin_lock_irqsave(&ldata->read_ring_lock, cpuflags);
        // Two rounds cover the wrap. With an empty ring, rx_head at N_TTY_BUF_SIZE - 3 and count
        // 10, the first copies 3 bytes and the second 7 to slot 0. Bytes beyond the free space are
        // not stored.
        i = min(N_TTY_BUF_SIZE - ldata->rx_count, N_TTY_BUF_SIZE - ldata->rx_head);
        i = min(count, i);
        memcpy(ldata->rx_buf + ldata->rx_head, cp, i);
        ldata->rx_head = (ldata->rx_head + i) & N_TTY_RING_MASK;
        ldata->rx_count += i;
        cp += i;
        count -= i;

        i = min(N_TTY_BUF_SIZE - ldata->rx_count, N_TTY_BUF_SIZE - ldata->rx_head);
        i = min(count, i);
        memcpy(ldata->rx_buf + ldata->rx_head, cp, i);
        ldata->rx_head = (ldata->rx_head + i) & N_TTY_RING_MASK;
        ldata->rx_count += i;
        spin_unlock_irqrestore(&ldata->read_ring_lock, cpuflags);
    } else {
        for (i = count, p = cp, f = fp; i; i--, p++) {
            // With a null fp the flag stays TTY_NORMAL, so each byte counts as received without
            // error.
            if (f)
                flags = *f++;
            switch (flags) {
            case TTY_NORMAL:
                n_tty_receive_char(tty, *p);
                break;
            case TTY_BREAK:
                n_tty_receive_break(tty);
                break;
            case TTY_PARITY:
            case TTY_FRAME:
                n_tty_receive_parity_error(tty, *p);
                break;
            case TTY_OVERRUN:
                n_tty_receive_overrun(tty);
                break;
            default:
                printk(KERN_ERR "%s: unknown flag %d\n", tty_name(tty, buf), flags);
                break;
            }
        }
        if (tty->ops->flush_chars)
            tty->ops->flush_chars(tty);
    }

    n_tty_set_room(tty);

    // Canonical readers are woken by end_line when a line is complete. Other readers wait for
    // minimum_to_wake bytes, and under EXTPROC they are woken after each batch.
    if ((!ldata->canon_mode && (ldata->rx_count >= tty->minimum_to_wake)) || L_EXTPROC(tty)) {
        tty_kill_fasync(tty, POLL_IN);
        if (waitqueue_active(&tty->read_wait))
            wake_up_interruptible(&tty->read_wait);
    }

    // Input that fills the ring is held back at the driver.
    if (tty->receive_room < TTY_THRESHOLD_THROTTLE)
        tty_throttle(tty);
}
