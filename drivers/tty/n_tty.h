// The N_TTY line discipline's per-terminal state, shared by its input,
// output and read/write files.
#pragma once

#include "tty_internal.h"

#include <drelm/bitmap.h>
#include <asm/bitops.h>
#include <drelm/ctype.h>
#include <drelm/mutex.h>
#include <drelm/spinlock.h>

// The escape byte of the echo ring and the operations it introduces.
#define ECHO_ESC 0xff
#define ECHO_BACK_COL 0x80
#define ECHO_MARK_COL 0x81
#define ECHO_ERASE_TAB 0x82

// Wraps ring positions, which needs N_TTY_BUF_SIZE to be a power of two. One step past the last
// slot gives 0, and one step back from 0 gives the last slot.
#define N_TTY_RING_MASK (N_TTY_BUF_SIZE - 1)

// A control character of this value is disabled; it is also the byte that
// marks a line ended by end-of-file.
#define __DISABLED_CHAR '\0'

extern "C" {
// In canonical mode the slots from rx_tail to line_start hold finished lines and those from
// line_start to rx_head the line being edited. rx_count is kept apart from the positions because
// equal rx_head and rx_tail can mean an empty or a full ring. n_tty_open zeroes the whole
// structure before setting up its locks.
struct n_tty_ldata {
    int out_column;
    unsigned long overrun_stamp;
    int overrun_count;
    // literal_next lasts for one byte. erase_open is set once an ECHOPRT erase has printed its
    // opening backslash. bulk_raw is set only together with raw_input.
    unsigned char literal_next : 1, erase_open : 1, raw_input : 1, bulk_raw : 1, canon_mode : 1;
    // One bit for each byte value, rebuilt by n_tty_set_termios.
    unsigned long special_map[256 / BITS_PER_LONG];
    // One bit for each ring slot, set where a line ends. The reader clears it as it takes the
    // byte; otherwise a later byte in the same slot would pass for a line end.
    unsigned long eol_map[N_TTY_BUF_SIZE / BITS_PER_LONG];
    unsigned char* rx_buf;
    int rx_head;
    int rx_tail;
    int rx_count;
    unsigned char* echo_ring;
    int echo_start;
    int echo_count;
    int lines_ready;
    int line_start;
    int line_column;
    // Held for a whole read, including its sleeps, with read_ring_lock taken inside it for short
    // steps.
    mutex atomic_read_lock;
    mutex output_lock;
    mutex echo_lock;
    spinlock_t read_ring_lock;
};
}

// eol_map grows with N_TTY_BUF_SIZE, so a much larger ring fails to compile here.
static_assert(sizeof(n_tty_ldata) <= 1024);

// Valid only between n_tty_open and n_tty_close, which resets disc_data to null.
static inline n_tty_ldata* ldata_of(tty_struct* tty)
{
    return static_cast<n_tty_ldata*>(tty->disc_data);
}

// Flag and character tests of the settings.
#define I_IGNBRK(t) ((t)->termios.c_iflag & IGNBRK)
#define I_BRKINT(t) ((t)->termios.c_iflag & BRKINT)
#define I_IGNPAR(t) ((t)->termios.c_iflag & IGNPAR)
#define I_PARMRK(t) ((t)->termios.c_iflag & PARMRK)
#define I_INPCK(t) ((t)->termios.c_iflag & INPCK)
#define I_ISTRIP(t) ((t)->termios.c_iflag & ISTRIP)
#define I_INLCR(t) ((t)->termios.c_iflag & INLCR)
#define I_IGNCR(t) ((t)->termios.c_iflag & IGNCR)
#define I_ICRNL(t) ((t)->termios.c_iflag & ICRNL)
#define I_IUCLC(t) ((t)->termios.c_iflag & IUCLC)
#define I_IXANY(t) ((t)->termios.c_iflag & IXANY)
#define I_IUTF8(t) ((t)->termios.c_iflag & IUTF8)
#define O_OPOST(t) ((t)->termios.c_oflag & OPOST)
#define O_OLCUC(t) ((t)->termios.c_oflag & OLCUC)
#define O_ONLCR(t) ((t)->termios.c_oflag & ONLCR)
#define O_OCRNL(t) ((t)->termios.c_oflag & OCRNL)
#define O_ONOCR(t) ((t)->termios.c_oflag & ONOCR)
#define O_ONLRET(t) ((t)->termios.c_oflag & ONLRET)
#define O_TABDLY(t) ((t)->termios.c_oflag & TABDLY)
#define L_ISIG(t) ((t)->termios.c_lflag & ISIG)
#define L_ICANON(t) ((t)->termios.c_lflag & ICANON)
#define L_ECHO(t) ((t)->termios.c_lflag & ECHO)
#define L_ECHOE(t) ((t)->termios.c_lflag & ECHOE)
#define L_ECHOK(t) ((t)->termios.c_lflag & ECHOK)
#define L_ECHONL(t) ((t)->termios.c_lflag & ECHONL)
#define L_NOFLSH(t) ((t)->termios.c_lflag & NOFLSH)
#define L_TOSTOP(t) ((t)->termios.c_lflag & TOSTOP)
#define L_ECHOCTL(t) ((t)->termios.c_lflag & ECHOCTL)
#define L_ECHOPRT(t) ((t)->termios.c_lflag & ECHOPRT)
#define L_ECHOKE(t) ((t)->termios.c_lflag & ECHOKE)
#define L_IEXTEN(t) ((t)->termios.c_lflag & IEXTEN)
#define INTR_CHAR(t) ((t)->termios.c_cc[VINTR])
#define QUIT_CHAR(t) ((t)->termios.c_cc[VQUIT])
#define ERASE_CHAR(t) ((t)->termios.c_cc[VERASE])
#define KILL_CHAR(t) ((t)->termios.c_cc[VKILL])
#define EOF_CHAR(t) ((t)->termios.c_cc[VEOF])
#define TIME_CHAR(t) ((t)->termios.c_cc[VTIME])
#define MIN_CHAR(t) ((t)->termios.c_cc[VMIN])
#define SUSP_CHAR(t) ((t)->termios.c_cc[VSUSP])
#define EOL_CHAR(t) ((t)->termios.c_cc[VEOL])
#define REPRINT_CHAR(t) ((t)->termios.c_cc[VREPRINT])
#define WERASE_CHAR(t) ((t)->termios.c_cc[VWERASE])
#define LNEXT_CHAR(t) ((t)->termios.c_cc[VLNEXT])
#define EOL2_CHAR(t) ((t)->termios.c_cc[VEOL2])

// True for 0x80 to 0xbf, the bytes that follow the first one of a UTF-8 character: 0xa9 & 0xc0 is
// 0x80, while 0xc3 & 0xc0 is 0xc0.
static inline bool is_utf8_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Without IUTF8 this is false for every byte, so editing treats each byte as a character of its
// own.
static inline bool is_continuation(unsigned char c, tty_struct* tty)
{
    return I_IUTF8(tty) && is_utf8_continuation(c);
}

// Control bytes as the character-class table marks them.
static inline bool is_control_byte(unsigned char c) { return iscntrl(c); }

extern "C" {
// Shared between the files of the discipline.
void n_tty_set_room(tty_struct* tty);
// Stores one byte in the read ring; the __ form with read_ring_lock held.
void __put_read_byte(unsigned char c, n_tty_ldata* ldata);
void put_read_byte(unsigned char c, n_tty_ldata* ldata);
void reset_buffer_flags(tty_struct* tty);
void n_tty_flush_buffer(tty_struct* tty);
ssize_t n_tty_chars_in_buffer(tty_struct* tty);

// Echo and output.
void add_echo_byte(unsigned char c, n_tty_ldata* ldata);
void echo_char(unsigned char c, tty_struct* tty);
void echo_raw(unsigned char c, n_tty_ldata* ldata);
void echo_back_col(n_tty_ldata* ldata);
void echo_mark_col(n_tty_ldata* ldata);
void echo_erase_tab(unsigned int num_chars, int after_tab, n_tty_ldata* ldata);
void close_erase_echo(n_tty_ldata* ldata);
void process_echoes(tty_struct* tty);
int do_output_char(unsigned char c, tty_struct* tty, int space);
int output_char(unsigned char c, tty_struct* tty);
ssize_t output_block(tty_struct* tty, const unsigned char* buf, unsigned int nr);
ssize_t n_tty_write(tty_struct* tty, file* f, const unsigned char* buf, size_t nr);
void n_tty_write_wakeup(tty_struct* tty);

// Input.
void n_tty_receive_buf(tty_struct* tty, const unsigned char* cp, char* fp, int count);
}
