// The keyboard handler: key events become bytes for the foreground virtual
// terminal, through the keymaps, the dead keys and the sixteen key-type
// handlers, with the modifier and lock state kept here and the LEDs and
// tones sent back to the keyboards.
#define MODULE_PARAM_PREFIX "keyboard."
#include "vt_internal.h"
#include <drelm/export.h>
#include <drelm/interrupt.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/moduleparam.h>
#include <drelm/oops.h>
#include <drelm/pid.h>
#include <drelm/printk.h>
#include <drelm/reboot.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/softirq.h>
#include <drelm/timer.h>
#include <drelm/tty_flip.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>

namespace {
constexpr unsigned int EV_SYN = 0, EV_KEY = 1, EV_MSC = 4, EV_LED = 0x11, EV_SND = 0x12, EV_REP = 0x14;
constexpr unsigned int MSC_RAW = 3, SND_BELL = 1, SND_TONE = 2, LED_NUML = 0, LED_CAPSL = 1,
                       LED_SCROLLL = 2, REP_DELAY = 0, REP_PERIOD = 1, SYN_REPORT = 0;
constexpr unsigned int KEY_PAUSE = 119, KEY_HANGEUL = 122, KEY_HANJA = 123, KEY_SYSRQ = 99,
                       KEY_LEFTALT = 56, KEY_RIGHTALT = 100, KEY_BRL_DOT1 = 0x1f1, KEY_BRL_DOT8 = 0x1f8,
                       KEY_MAX = 0x2ff;
// Low byte of a character in this row is the dot pattern, dot n being bit n - 1, so patterns merge
// with a plain OR: 0x2801 | 0x2802 is 0x2803.
constexpr int BRL_UC_ROW = 0x2800;

// Milliseconds, counted from the first release of a chord, within which lifted dots still belong
// to it. Zero commits the chord at the first release instead; see k_brl.
unsigned int brl_timeout = 300;
// Chords that are ORed together into one character. Zero sends each chord through the dead-key
// path instead; see k_brlcommit.
unsigned int brl_nbchords = 1;
}  // namespace
module_param(brl_timeout, uint, 0644);
module_param(brl_nbchords, uint, 0644);

extern "C" {
kbd_struct kbd_table[MAX_NR_CONSOLES];
// Guards the key and modifier state below and the per-console modes. kbd_event holds it through
// the whole of kbd_keycode, so handlers called from there must not take it again. Where led_lock
// is needed too, it is taken inside this one, as in vt_reset_keyboard.
DEFINE_SPINLOCK(kbd_event_lock);
DEFINE_SPINLOCK(led_lock);
// The LED bits last sent to the keyboards. 0xff means none were sent yet, so the first run of
// kbd_bh sees a difference and sends them, and kbd_dev_start holds back until then.
unsigned char ledstate = 0xff;
// Highest value for each key type, in the order of k_handler. The handlers index their tables with
// it unchecked: entry 4 is 5 because ret_diacr has six accents, and entry 6 is 3 because cur_chars
// has four letters.
const unsigned char max_vals[16] = {255, 255, 19, 19, 5, 255, 3, 8, 255, 25, 8, 255, 8, 255, 10, 0};
}

namespace {

// The foreground console's entry, set again by kbd_keycode for each event. The handlers rely on it
// and on rep, so both must be in place before a handler runs.
constinit kbd_struct* kbd = kbd_table;
// Bit n is set while shift_down[n] is nonzero. The value serves directly as part of the index into
// key_maps.
constinit int shift_state;
// Counts the held keys per modifier, so that with two Shift keys down, lifting one leaves the
// modifier active.
constinit unsigned char shift_down[NR_SHIFT];
// One bit per keycode, 32 to a word whatever the size of long; test_key, set_key and clear_key
// share that split. Keycode 100 is bit 4 of word 3.
constinit unsigned long key_down[(KEY_MAX + 1) / 32 + 1];
constinit bool rep;
// The accent waiting for its base character, or 0 for none.
constinit unsigned int diacr;
constinit bool dead_key_next;
// The character number being typed with k_ascii keys; -1 means none is in progress, since 0 is a
// valid number.
constinit int npadch = -1;
constinit unsigned char ledioctl;
ATOMIC_NOTIFIER_HEAD(keyboard_notifier_list);
LIST_HEAD(kbd_devs);
DEFINE_SPINLOCK(kbd_devs_lock);

// Braille chord state.
constinit unsigned int brl_pressed, brl_committing, brl_committed, brl_chords;
constinit unsigned long brl_releasestart;

bool test_key(unsigned int k) { return key_down[k / 32] & (1ul << (k % 32)); }
void set_key(unsigned int k) { key_down[k / 32] |= 1ul << (k % 32); }
void clear_key(unsigned int k) { key_down[k / 32] &= ~(1ul << (k % 32)); }

// The flag arguments of these helpers are bit numbers, not masks.
bool vc_kbd_mode(kbd_struct* k, int flag) { return (k->modeflags >> flag) & 1; }
bool vc_kbd_led(kbd_struct* k, int flag) { return (k->ledflagstate >> flag) & 1; }
void set_vc_kbd_led(kbd_struct* k, int flag) { k->ledflagstate |= 1 << flag; }
void clr_vc_kbd_led(kbd_struct* k, int flag) { k->ledflagstate &= ~(1 << flag); }
void chg_vc_kbd_led(kbd_struct* k, int flag) { k->ledflagstate ^= 1 << flag; }
void chg_vc_kbd_lock(kbd_struct* k, int flag) { k->lockstate ^= 1 << flag; }
void chg_vc_kbd_slock(kbd_struct* k, int flag) { k->slockstate ^= 1 << flag; }

// Runs fn on each keyboard with kbd_devs_lock held and interrupts off. The callback must not
// sleep, nor call kbd_attach, kbd_detach or for_each_dev, which would wait for the same lock.
template <typename F>
void for_each_dev(F&& fn)
{
    unsigned long flags;
    spin_lock_irqsave(&kbd_devs_lock, flags);
    for (kbd_dev* d : list_entries(&kbd_devs, &kbd_dev::node))
        fn(d);
    spin_unlock_irqrestore(&kbd_devs_lock, flags);
}

void put_queue(vc_data* vc, int ch)
{
    tty_insert_flip_char(&vc->port, ch, 0);
    tty_schedule_flip(&vc->port);
}

// Queues the whole string before scheduling the flip once. It stops at the first zero byte, so NUL
// cannot be sent this way.
void puts_queue(vc_data* vc, const char* cp)
{
    while (*cp)
        tty_insert_flip_char(&vc->port, *cp++, 0);
    tty_schedule_flip(&vc->port);
}

// Sends ESC O key when mode is set and ESC [ key otherwise, so 'A' gives ESC O A or ESC [ A.
void applkey(vc_data* vc, int key, char mode)
{
    char buf[4] = {'\033', (char)(mode ? 'O' : '['), (char)key, 0};
    puts_queue(vc, buf);
}

// Encodes c in one to four bytes. U+20AC takes the three-byte branch: 0xe0 | 2, 0x80 | 2 and 0x80
// | 0x2c give e2 82 ac. Surrogates, 0xFFFF and values from 0x110000 up send nothing.
void to_utf8(vc_data* vc, unsigned int c)
{
    if (c < 0x80) {
        put_queue(vc, c);
    } else if (c < 0x800) {
        put_queue(vc, 0xc0 | (c >> 6));
        put_queue(vc, 0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        if (c >= 0xD800 && c < 0xE000)
            return;
        if (c == 0xFFFF)
            return;
        put_queue(vc, 0xe0 | (c >> 12));
        put_queue(vc, 0x80 | ((c >> 6) & 0x3f));
        put_queue(vc, 0x80 | (c & 0x3f));
    } else if (c < 0x110000) {
        put_queue(vc, 0xf0 | (c >> 18));
        put_queue(vc, 0x80 | ((c >> 12) & 0x3f));
        put_queue(vc, 0x80 | ((c >> 6) & 0x3f));
        put_queue(vc, 0x80 | (c & 0x3f));
    }
}

// Dead key output in the console's own encoding.
void put_char_enc(vc_data* vc, unsigned int c)
{
    if (kbd->kbdmode == VC_UNICODE) {
        to_utf8(vc, c);
    } else {
        int ch = conv_uni_to_8bit(c);
        // A character with no place in the 8-bit set is dropped.
        if (ch != -1)
            put_queue(vc, ch);
    }
}

// Combines the pending accent with ch and returns the character to use. The accent is cleared
// first, so it is used up whichever way this ends.
unsigned int handle_diacr(vc_data* vc, unsigned int ch)
{
    unsigned int d = diacr;
    diacr = 0;
    // Two braille patterns merge by OR, without a table entry.
    if ((d & ~0xff) == BRL_UC_ROW) {
        if ((ch & ~0xff) == BRL_UC_ROW)
            return d | ch;
    } else {
        for (unsigned int i = 0; i < accent_table_size; i++)
            if (accent_table[i].diacr == d && accent_table[i].base == ch)
                return accent_table[i].result;
    }
    // A space, the empty braille pattern or the same accent again yields the accent itself. With
    // any other unmatched character the accent is sent on its own and ch follows it.
    if (ch == ' ' || ch == (BRL_UC_ROW | 0) || ch == d)
        return d;
    put_char_enc(vc, d);
    return ch;
}

void k_unicode(vc_data* vc, unsigned int value, char up_flag)
{
    if (up_flag)
        return;
    // The accent is resolved before the compose flag is tested, so a character composed here can
    // itself become the next pending accent.
    if (diacr)
        value = handle_diacr(vc, value);
    // Set by fn_compose: this character is kept as an accent instead of being sent.
    if (dead_key_next) {
        dead_key_next = false;
        diacr = value;
        return;
    }
    put_char_enc(vc, value);
}

void k_deadunicode(vc_data* vc, unsigned int value, char up_flag)
{
    if (up_flag)
        return;
    // Accents can stack: a second one is combined with the first, and the result waits for the
    // base character.
    diacr = diacr ? handle_diacr(vc, value) : value;
}

// Special functions.

void fn_null(vc_data*) { do_compute_shiftstate(); }

// A pending accent has no base to join once Enter comes, so it goes out before the carriage
// return.
void fn_enter(vc_data* vc)
{
    if (diacr) {
        put_char_enc(vc, diacr);
        diacr = 0;
    }
    put_queue(vc, 13);
    if (vc_kbd_mode(kbd, VC_CRLF))
        put_queue(vc, 10);
}

void fn_caps_toggle(vc_data*)
{
    // Autorepeat would flip the lock back and forth while the key is held.
    if (rep)
        return;
    chg_vc_kbd_led(kbd, VC_CAPSLOCK);
}

void fn_caps_on(vc_data*)
{
    if (rep)
        return;
    set_vc_kbd_led(kbd, VC_CAPSLOCK);
}

void fn_show_ptregs(vc_data*)
{
    // The interrupt entry records the frame it saved; outside an interrupt
    // there are no interrupted registers to show.
    pt_regs* regs = current_thread_info()->regs;
    if (in_interrupt() && regs)
        show_regs(regs);
}

void fn_hold(vc_data* vc)
{
    tty_struct* tty = vc->port.tty;
    if (rep || !tty)
        return;
    if (tty->stopped)
        start_tty(tty);
    else
        stop_tty(tty);
}

// In application keypad mode the key sends ESC O P and leaves NumLock alone; fn_bare_num toggles
// the lock in either mode.
void fn_num(vc_data* vc)
{
    if (vc_kbd_mode(kbd, VC_APPLIC))
        applkey(vc, 'P', 1);
    else if (!rep)
        chg_vc_kbd_led(kbd, VC_NUMLOCK);
}

void fn_bare_num(vc_data*)
{
    if (!rep)
        chg_vc_kbd_led(kbd, VC_NUMLOCK);
}

void fn_lastcons(vc_data*) { set_console(last_console); }

void fn_dec_console(vc_data*)
{
    int i, cur = fg_console;
    // A switch may be requested but not yet done. Counting from its target lets quick presses add
    // up: with console 5 shown and 4 wanted, the search starts at 3.
    if (want_console != -1)
        cur = want_console;
    for (i = cur - 1; i != cur; i--) {
        // Below console 0 the search goes on from the highest number. If no other console is
        // allocated, the loop comes back to cur.
        if (i == -1)
            i = MAX_NR_CONSOLES - 1;
        if (vc_cons_allocated(i))
            break;
    }
    set_console(i);
}

void fn_inc_console(vc_data*)
{
    int i, cur = fg_console;
    if (want_console != -1)
        cur = want_console;
    for (i = cur + 1; i != cur; i++) {
        if (i == MAX_NR_CONSOLES)
            i = 0;
        if (vc_cons_allocated(i))
            break;
    }
    set_console(i);
}

void fn_send_intr(vc_data* vc)
{
    tty_insert_flip_char(&vc->port, 0, TTY_BREAK);
    tty_schedule_flip(&vc->port);
}

void fn_scroll_forw(vc_data*)
{
    // Half a screen, rounded down: 25 rows scroll by 12. The amounts add up until the console
    // callback applies them.
    scrollback_delta += vc_cons[fg_console].d->vc_rows / 2;
    schedule_console_callback();
}

void fn_scroll_back(vc_data*)
{
    scrollback_delta -= vc_cons[fg_console].d->vc_rows / 2;
    schedule_console_callback();
}

void fn_show_mem(vc_data*) { show_mem(0); }
void fn_show_state(vc_data*) { show_state_filter(0); }
void fn_boot_it(vc_data*) { ctrl_alt_del(); }
void fn_compose(vc_data*) { dead_key_next = true; }

void fn_spawn_con(vc_data*)
{
    spin_lock(&vt_spawn_con_lock);
    // A nonzero result means the signal could not be delivered, so the registration and its pid
    // reference are given up.
    if (vt_spawn_con_pid && kill_pid(vt_spawn_con_pid, vt_spawn_con_sig, 1)) {
        put_pid(vt_spawn_con_pid);
        vt_spawn_con_pid = nullptr;
    }
    spin_unlock(&vt_spawn_con_lock);
}

// Runs under the spinlock of kbd_event, so the real work is handed to a work item that may sleep.
void fn_SAK(vc_data*) { schedule_work(&vc_cons[fg_console].SAK_work); }

using fn_handler_fn = void (*)(vc_data*);
// A KT_SPEC key's value is the index here, so the order is fixed by the keymaps. An entry added in
// the middle would change the meaning of those after it, and the test for 15 in k_spec too.
constexpr fn_handler_fn fn_handler[] = {
    fn_null,        fn_enter,       fn_show_ptregs, fn_show_mem,     fn_show_state,
    fn_send_intr,   fn_lastcons,    fn_caps_toggle, fn_num,          fn_hold,
    fn_scroll_forw, fn_scroll_back, fn_boot_it,     fn_caps_on,      fn_compose,
    fn_SAK,         fn_dec_console, fn_inc_console, fn_spawn_con,    fn_bare_num,
};

// Key-type handlers.

void k_ignore(vc_data*, unsigned char, char) {}

void k_spec(vc_data* vc, unsigned char value, char up_flag)
{
    if (up_flag)
        return;
    if (value >= ARRAY_SIZE(fn_handler))
        return;
    // While the console takes raw codes or none at all, 15 (fn_SAK) is the one function that still
    // works.
    if ((kbd->kbdmode == VC_RAW || kbd->kbdmode == VC_MEDIUMRAW || kbd->kbdmode == VC_OFF) &&
        value != 15)
        return;
    fn_handler[value](vc);
}

// kbd_keycode turns KT_LETTER into KT_LATIN before it dispatches, so letters go to k_self and this
// slot just keeps the table complete.
void k_lowercase(vc_data*, unsigned char, char) { printk(KERN_ERR "keyboard: %s was called - impossible\n", __func__); }

void k_self(vc_data* vc, unsigned char value, char up_flag)
{
    k_unicode(vc, conv_8bit_to_uni(value), up_flag);
}

void k_dead2(vc_data* vc, unsigned char value, char up_flag) { k_deadunicode(vc, value, up_flag); }

void k_dead(vc_data* vc, unsigned char value, char up_flag)
{
    static const unsigned char ret_diacr[] = {'`', '\'', '^', '~', '"', ','};
    k_deadunicode(vc, ret_diacr[value], up_flag);
}

void k_cons(vc_data*, unsigned char value, char up_flag)
{
    if (up_flag)
        return;
    set_console(value);
}

void k_fn(vc_data* vc, unsigned char value, char up_flag)
{
    if (up_flag)
        return;
    if (func_table[value])
        puts_queue(vc, func_table[value]);
}

void k_cur(vc_data* vc, unsigned char value, char up_flag)
{
    static const char cur_chars[] = "BDCA";
    if (up_flag)
        return;
    applkey(vc, cur_chars[value], vc_kbd_mode(kbd, VC_CKMODE));
}

void k_pad(vc_data* vc, unsigned char value, char up_flag)
{
    static const char pad_chars[] = "0123456789+-*/\015,.?()#";
    static const char app_map[] = "pqrstuvwxylSRQMnnmPQS";
    if (up_flag)
        return;
    // In application mode each key sends its own sequence: value 8 gives ESC O x. Holding Shift
    // skips this and gets the normal meaning of the key.
    if (vc_kbd_mode(kbd, VC_APPLIC) && !(shift_down[KG_SHIFT])) {
        applkey(vc, app_map[value], 1);
        return;
    }
    // Without NumLock the digits and the comma and dot keys act as navigation keys: 8 becomes
    // cursor up through k_cur value 3. Other values, such as the operators and Enter, leave the
    // switch and send their character.
    if (!vc_kbd_led(kbd, VC_NUMLOCK)) {
        switch (value) {
        case 15:  // comma
        case 16:  // dot
            k_fn(vc, 22, 0);
            return;
        case 0:
            k_fn(vc, 21, 0);
            return;
        case 1:
            k_fn(vc, 23, 0);
            return;
        case 2:
            k_cur(vc, 0, 0);
            return;
        case 3:
            k_fn(vc, 25, 0);
            return;
        case 4:
            k_cur(vc, 1, 0);
            return;
        case 5:
            applkey(vc, 'G', vc_kbd_mode(kbd, VC_APPLIC));
            return;
        case 6:
            k_cur(vc, 2, 0);
            return;
        case 7:
            k_fn(vc, 20, 0);
            return;
        case 8:
            k_cur(vc, 3, 0);
            return;
        case 9:
            k_fn(vc, 24, 0);
            return;
        }
    }
    put_queue(vc, pad_chars[value]);
    // Value 14 is the keypad's Enter, which gets the same line feed as fn_enter.
    if (value == 14 && vc_kbd_mode(kbd, VC_CRLF))
        put_queue(vc, 10);
}

// Keeps shift_down and shift_state in step, and sends the number collected by k_ascii when a
// modifier is let go.
void k_shift(vc_data* vc, unsigned char value, char up_flag)
{
    int old_state = shift_state;
    // A repeat would count the same held key again, and its single release could not bring the
    // count back to zero.
    if (rep)
        return;
    // Counts as an ordinary Shift, and pressing it also turns CapsLock off.
    if (value == KG_CAPSSHIFT) {
        value = KG_SHIFT;
        if (!up_flag)
            clr_vc_kbd_led(kbd, VC_CAPSLOCK);
    }
    if (up_flag) {
        // A release may arrive after do_compute_shiftstate has rebuilt the counts without this
        // key; the test keeps the count from wrapping to 255.
        if (shift_down[value])
            shift_down[value]--;
    } else {
        shift_down[value]++;
    }
    if (shift_down[value])
        shift_state |= (1 << value);
    else
        shift_state &= ~(1 << value);
    // The number is sent when a release really changes the modifier state, so lifting one of two
    // held Alt keys does not end it. In Unicode mode 8364 goes out as e2 82 ac; in other modes
    // just the low byte 0xac is sent.
    if (up_flag && shift_state != old_state && npadch != -1) {
        if (kbd->kbdmode == VC_UNICODE)
            to_utf8(vc, npadch);
        else
            put_queue(vc, npadch & 0xff);
        npadch = -1;
    }
}

// Sends the key with a Meta mark: 'a' (0x61) becomes ESC a in VC_META mode, or the single byte
// 0xe1 otherwise.
void k_meta(vc_data* vc, unsigned char value, char up_flag)
{
    if (up_flag)
        return;
    if (vc_kbd_mode(kbd, VC_META)) {
        put_queue(vc, '\033');
        put_queue(vc, value);
    } else {
        put_queue(vc, value | 0x80);
    }
}

// Adds one digit to npadch. Values 0 to 9 are decimal digits and 10 to 25 are hex digits 0 to 15:
// keys 6 and 5 give 6 * 10 + 5 = 65, and keys 14 and 11 give 4 * 16 + 1, also 65.
void k_ascii(vc_data*, unsigned char value, char up_flag)
{
    int base;
    if (up_flag)
        return;
    if (value < 10) {
        base = 10;
    } else {
        value -= 10;
        base = 16;
    }
    if (npadch == -1)
        npadch = value;
    else
        npadch = npadch * base + value;
}

void k_lock(vc_data*, unsigned char value, char up_flag)
{
    if (up_flag || rep)
        return;
    chg_vc_kbd_lock(kbd, value);
}

// A sticky modifier: it acts as a normal one while held, and stays in slockstate for the next key,
// after which kbd_keycode clears it.
void k_slock(vc_data* vc, unsigned char value, char up_flag)
{
    k_shift(vc, value, up_flag);
    if (up_flag || rep)
        return;
    chg_vc_kbd_slock(kbd, value);
    // If no keymap exists for the combination, the earlier sticky modifiers are dropped and just
    // this one is kept: with bit 0 set, adding bit 2 gives 5, and without a map 5 the state
    // becomes 4.
    if (!key_maps[kbd->lockstate ^ kbd->slockstate]) {
        kbd->slockstate = 0;
        chg_vc_kbd_slock(kbd, value);
    }
}

// Takes one finished chord. With brl_nbchords at 2, the chords 0x07 and 0xc0 are gathered into
// 0xc7 and sent as U+28C7.
void k_brlcommit(vc_data* vc, unsigned int pattern, char up_flag)
{
    if (!brl_nbchords) {
        k_deadunicode(vc, BRL_UC_ROW | pattern, up_flag);
    } else {
        brl_committed |= pattern;
        brl_chords++;
        if (brl_chords == brl_nbchords) {
            k_unicode(vc, BRL_UC_ROW | brl_committed, up_flag);
            brl_committed = 0;
            brl_chords = 0;
        }
    }
}

// Builds a chord from dot keys 1 to 8. Nothing is sent on a press; releases decide which dots
// belonged together. Value 0 sends the empty pattern directly.
void k_brl(vc_data* vc, unsigned char value, char up_flag)
{
    if (kbd->kbdmode != VC_UNICODE) {
        if (!up_flag)
            printk(KERN_WARNING "keyboard: keyboard mode must be unicode for braille patterns\n");
        return;
    }
    if (!value) {
        k_unicode(vc, BRL_UC_ROW, up_flag);
        return;
    }
    if (value > 8)
        return;
    if (!up_flag) {
        brl_pressed |= 1 << (value - 1);
        if (!brl_timeout)
            brl_committing = brl_pressed;
    } else if (brl_timeout) {
        // The first release takes a snapshot of all dots still down, including this one. Dots 1
        // and 2 give 3; if dot 2 is lifted within the timeout, 3 is committed as U+2803. If it is
        // lifted later, the snapshot is taken anew with dot 2 alone, and U+2802 results.
        if (!brl_committing || time_after(jiffies, brl_releasestart + msecs_to_jiffies(brl_timeout))) {
            brl_committing = brl_pressed;
            brl_releasestart = jiffies;
        }
        // The dot is cleared after the snapshot; done earlier, the dot being lifted would be
        // missing from the chord.
        brl_pressed &= ~(1 << (value - 1));
        if (!brl_pressed && brl_committing) {
            k_brlcommit(vc, brl_committing, 0);
            brl_committing = 0;
        }
    } else {
        // Without a timeout the first release commits what the last press recorded. Clearing
        // brl_committing keeps the remaining releases of the chord from sending it again.
        if (brl_committing) {
            k_brlcommit(vc, brl_committing, 0);
            brl_committing = 0;
        }
        brl_pressed &= ~(1 << (value - 1));
    }
}

using k_handler_fn = void (*)(vc_data*, unsigned char, char);
// Indexed by the key type after 0xf0 is taken off, which leaves 0 to 15, so all sixteen slots must
// be filled.
constexpr k_handler_fn k_handler[16] = {
    k_self, k_fn,   k_spec,      k_pad,   k_dead,  k_cons,  k_cur, k_shift,
    k_meta, k_ascii, k_lock, k_lowercase, k_slock, k_dead2, k_brl, k_ignore,
};

unsigned char getleds()
{
    // Each console chooses whether its LEDs show its lock flags or the value set through
    // vt_set_led_state; that value is one variable shared by the consoles.
    kbd_struct* k = kbd_table + fg_console;
    if (k->ledmode == LED_SHOW_IOCTL)
        return ledioctl;
    return k->ledflagstate;
}

// Bit 0 is ScrollLock, bit 1 NumLock and bit 2 CapsLock, so 5 lights the first and the last. The
// closing EV_SYN ends the group of changes.
void kbd_update_leds_helper(kbd_dev* dev, unsigned char leds)
{
    if (!dev->leds || !dev->event)
        return;
    dev->event(dev, EV_LED, LED_SCROLLL, !!(leds & 0x01));
    dev->event(dev, EV_LED, LED_NUML, !!(leds & 0x02));
    dev->event(dev, EV_LED, LED_CAPSL, !!(leds & 0x04));
    dev->event(dev, EV_SYN, SYN_REPORT, 0);
}

// Brings the keyboards' LEDs in line with the foreground console. Code that changes a flag needs
// just to schedule the tasklet; when nothing differs, no device is touched.
void kbd_bh(unsigned long)
{
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    unsigned char leds = getleds();
    spin_unlock_irqrestore(&led_lock, flags);
    if (leds != ledstate) {
        for_each_dev([&](kbd_dev* d) { kbd_update_leds_helper(d, leds); });
        ledstate = leds;
    }
}

// Starts disabled; kbd_init enables it once the input handler is registered. Scheduling it earlier
// is allowed, and it then runs when enabled.
DECLARE_TASKLET_DISABLED(keyboard_tasklet, kbd_bh, 0);

void kd_nosound(unsigned long)
{
    for_each_dev([](kbd_dev* d) {
        if (!d->event)
            return;
        if (d->tone)
            d->event(d, EV_SND, SND_TONE, 0);
        if (d->bell)
            d->event(d, EV_SND, SND_BELL, 0);
    });
}

DEFINE_TIMER(kd_mksound_timer, kd_nosound, 0, 0);

// Turns a keycode back into the scancode bytes of a PC keyboard. up_flag is 0 or 0x80 and is ORed
// into the code, so Pause sends e1 1d 45 when pressed and e1 9d c5 when released. Returns false if
// the keycode has no such code.
bool emulate_raw(vc_data* vc, unsigned int keycode, unsigned char up_flag)
{
    int code;
    switch (keycode) {
    case KEY_PAUSE:
        put_queue(vc, 0xe1);
        put_queue(vc, 0x1d | up_flag);
        put_queue(vc, 0x45 | up_flag);
        break;
    case KEY_HANGEUL:
        if (!up_flag)
            put_queue(vc, 0xf2);
        break;
    case KEY_HANJA:
        if (!up_flag)
            put_queue(vc, 0xf1);
        break;
    case KEY_SYSRQ:
        // With Alt held, this key has a code of its own in place of the prefixed pair.
        if (test_key(KEY_LEFTALT) || test_key(KEY_RIGHTALT)) {
            put_queue(vc, 0x54 | up_flag);
        } else {
            put_queue(vc, 0xe0);
            put_queue(vc, 0x2a | up_flag);
            put_queue(vc, 0xe0);
            put_queue(vc, 0x37 | up_flag);
        }
        break;
    default:
        if (keycode > 255)
            return false;
        code = x86_keycodes[keycode];
        if (!code)
            return false;
        // Bit 0x100 in the table marks a code that needs the e0 prefix; the low seven bits are the
        // code.
        if (code & 0x100)
            put_queue(vc, 0xe0);
        put_queue(vc, (code & 0x7f) | up_flag);
        break;
    }
    return true;
}

}  // namespace

extern "C" int register_keyboard_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_register(&keyboard_notifier_list, nb);
}
EXPORT_SYMBOL(register_keyboard_notifier);

extern "C" int unregister_keyboard_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_unregister(&keyboard_notifier_list, nb);
}
EXPORT_SYMBOL(unregister_keyboard_notifier);

// Rebuilds the modifier counts from the keys that are down, for when press and release events may
// not have been paired. The caller must hold kbd_event_lock, as fn_null and kbd_keycode do; others
// go through compute_shiftstate.
extern "C" void do_compute_shiftstate(void)
{
    shift_state = 0;
    for (unsigned char& s : shift_down)
        s = 0;
    for (unsigned int i = 0; i < NR_KEYS; i++) {
        if (!test_key(i))
            continue;
        // The plain keymap decides what counts as a modifier, because the modifiers in force are
        // what is being worked out.
        unsigned short sym = key_maps[0][i];
        if (KTYP(sym) != 0xf0 + KT_SHIFT && KTYP(sym) != 0xf0 + KT_SLOCK)
            continue;
        unsigned int val = KVAL(sym);
        if (val == KG_CAPSSHIFT)
            val = KG_SHIFT;
        shift_down[val]++;
        shift_state |= 1 << val;
    }
}

extern "C" void compute_shiftstate(void)
{
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    do_compute_shiftstate();
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

extern "C" void kd_mksound(unsigned int hz, unsigned int ticks)
{
    // Waits for a kd_nosound that is already running, so that an old tone's end cannot cut off the
    // new one. It must come before kbd_devs_lock is taken, since kd_nosound takes that lock too.
    del_timer_sync(&kd_mksound_timer);
    for_each_dev([&](kbd_dev* d) {
        if (!d->event)
            return;
        if (d->tone)
            d->event(d, EV_SND, SND_TONE, hz);
        else if (d->bell)
            d->event(d, EV_SND, SND_BELL, hz ? 1 : 0);
    });
    // With ticks at 0 the tone goes on until the next call; hz at 0 silences it at once.
    if (hz && ticks)
        mod_timer(&kd_mksound_timer, jiffies + ticks);
}
EXPORT_SYMBOL(kd_mksound);

extern "C" int kbd_rate(kbd_repeat* rpt)
{
    // The answers are gathered in a copy, so each keyboard is given the caller's request and not
    // the values read back from the one before it. A delay or period of 0 or less leaves that
    // setting alone.
    kbd_repeat data = *rpt;
    for_each_dev([&](kbd_dev* d) {
        if (!d->repeat || !d->event)
            return;
        if (rpt->delay > 0)
            d->event(d, EV_REP, REP_DELAY, rpt->delay);
        if (rpt->period > 0)
            d->event(d, EV_REP, REP_PERIOD, rpt->period);
        if (d->get_rep)
            d->get_rep(d, &data.delay, &data.period);
    });
    *rpt = data;
    return 0;
}

extern "C" int vt_do_kbkeycode_ioctl(int cmd, kbkeycode* user_kbkc, int perm)
{
    kbkeycode tmp;
    // Stays the result if no keyboard takes the request.
    int kc = -ENODEV;
    if (copy_from_user(&tmp, user_kbkc, sizeof(tmp)))
        return -EFAULT;
    if (cmd == KDGETKEYCODE) {
        unsigned int keycode = 0;
        for_each_dev([&](kbd_dev* d) {
            if (d->get_keycode && d->get_keycode(d, tmp.scancode, &keycode) == 0)
                kc = keycode;
        });
        if (kc >= 0)
            return put_user((unsigned int)kc, &user_kbkc->keycode);
        return kc;
    }
    // Reading a mapping needs no permission; changing one does.
    if (!perm)
        return -EPERM;
    for_each_dev([&](kbd_dev* d) {
        if (d->set_keycode)
            kc = d->set_keycode(d, tmp.scancode, tmp.keycode);
    });
    return kc;
}

extern "C" void kbd_schedule_leds(void)
{
    tasklet_schedule(&keyboard_tasklet);
}

extern "C" int vt_get_leds(int console, int flag)
{
    kbd_struct* k = kbd_table + console;
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    int ret = vc_kbd_led(k, flag);
    spin_unlock_irqrestore(&led_lock, flags);
    return ret;
}

extern "C" void vt_set_led_state(int console, int leds)
{
    kbd_struct* k = kbd_table + console;
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    // Values 0 to 7 take the LEDs over; any other value gives them back to the lock flags.
    if (leds >= 0 && leds <= 7) {
        k->ledmode = LED_SHOW_IOCTL;
        ledioctl = leds;
    } else {
        k->ledmode = LED_SHOW_FLAGS;
    }
    spin_unlock_irqrestore(&led_lock, flags);
    tasklet_schedule(&keyboard_tasklet);
}

extern "C" void vt_kbd_con_start(int console)
{
    kbd_struct* k = kbd_table + console;
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    clr_vc_kbd_led(k, VC_SCROLLOCK);
    spin_unlock_irqrestore(&led_lock, flags);
    tasklet_schedule(&keyboard_tasklet);
}

// Lights ScrollLock while output is stopped; vt_kbd_con_start puts it out again.
extern "C" void vt_kbd_con_stop(int console)
{
    kbd_struct* k = kbd_table + console;
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    set_vc_kbd_led(k, VC_SCROLLOCK);
    spin_unlock_irqrestore(&led_lock, flags);
    tasklet_schedule(&keyboard_tasklet);
}

extern "C" void vt_reset_unicode(int console)
{
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    kbd_table[console].kbdmode = default_utf8 ? VC_UNICODE : VC_XLATE;
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

extern "C" int vt_get_shift_state(void)
{
    return shift_state;
}

extern "C" void vt_reset_keyboard(int console)
{
    kbd_struct* k = kbd_table + console;
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    // Autorepeat comes back on and the application modes go off. Flags not named here, VC_META
    // among them, keep their setting.
    k->modeflags |= 1 << VC_REPEAT;
    k->modeflags &= ~((1 << VC_APPLIC) | (1 << VC_CKMODE) | (1 << VC_CRLF));
    k->lockstate = 0;
    k->slockstate = 0;
    spin_lock(&led_lock);
    k->ledmode = LED_SHOW_FLAGS;
    k->ledflagstate = k->default_ledflagstate;
    spin_unlock(&led_lock);
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

extern "C" int vt_get_kbd_mode_bit(int console, int bit)
{
    return vc_kbd_mode(kbd_table + console, bit);
}

extern "C" void vt_set_kbd_mode_bit(int console, int bit)
{
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    kbd_table[console].modeflags |= 1 << bit;
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

extern "C" void vt_clr_kbd_mode_bit(int console, int bit)
{
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    kbd_table[console].modeflags &= ~(1 << bit);
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

// Handles one key event for the foreground console, with kbd_event_lock held. down is 0 for
// release, 1 for press and 2 for autorepeat. Raw bytes go out first, then the key state is
// updated, then the keymap gives a keysym and its handler runs. The notifiers are called at each
// stage and can stop the event with 0x8001.
extern "C" void kbd_keycode(unsigned int keycode, int down, int hw_raw)
{
    vc_data* vc = vc_cons[fg_console].d;
    unsigned short keysym, *key_map;
    unsigned char type;
    bool raw_mode;
    tty_struct* tty;
    int shift_final;
    keyboard_notifier_param param = {vc, down, 0, 0, keycode};
    int rc;

    tty = vc->port.tty;
    if (tty && !tty->driver_data)
        tty->driver_data = vc;
    kbd = kbd_table + vc->vc_num;
    rep = (down == 2);

    raw_mode = (kbd->kbdmode == VC_RAW);
    if (raw_mode && !hw_raw)
        if (!emulate_raw(vc, keycode, !down << 7))
            if (keycode < NR_KEYS && printk_ratelimit())
                printk(KERN_WARNING "keyboard: can't emulate rawmode for keycode %d\n", keycode);

    if (kbd->kbdmode == VC_MEDIUMRAW) {
        // Codes below 128 fit in one byte with bit 7 marking release. Larger ones send a byte
        // holding just that mark, then two bytes with seven bits each: pressing 200 sends 00 81
        // c8.
        if (keycode < 128) {
            put_queue(vc, keycode | (!down << 7));
        } else {
            put_queue(vc, !down << 7);
            put_queue(vc, (keycode >> 7) | 0x80);
            put_queue(vc, keycode | 0x80);
        }
        raw_mode = true;
    }

    // Recorded before the repeat check and the notifiers can return, so do_compute_shiftstate sees
    // the true set of held keys even for events dropped below.
    if (down)
        set_key(keycode);
    else
        clear_key(keycode);

    if (rep && (!vc_kbd_mode(kbd, VC_REPEAT) ||
                (tty && !(tty->termios.c_lflag & ECHO) && tty_chars_in_buffer(tty)))) {
        // Without autorepeat, or while unechoed output waits, repeats are
        // dropped so that a stuck key does not pile up input.
        return;
    }

    // Held and sticky modifiers are joined by OR, then the locks invert the result: with bit 0
    // locked, holding that modifier gives 1 ^ 1 = 0, the plain map.
    param.shift = shift_final = (shift_state | kbd->slockstate) ^ kbd->lockstate;
    param.ledstate = kbd->ledflagstate;
    key_map = key_maps[shift_final];

    rc = atomic_notifier_call_chain(&keyboard_notifier_list, KBD_KEYCODE, &param);
    // Without a keymap for this combination, the modifiers are recomputed and the sticky ones
    // dropped, so the keyboard cannot stay stuck in it.
    if (rc == 0x8001 || !key_map) {
        atomic_notifier_call_chain(&keyboard_notifier_list, KBD_UNBOUND_KEYCODE, &param);
        do_compute_shiftstate();
        kbd->slockstate = 0;
        return;
    }

    // Keymaps cover NR_KEYS codes. The braille dot keys lie outside them, so their keysym is made
    // here: keycode 0x1f3 becomes dot 3.
    if (keycode < NR_KEYS)
        keysym = key_map[keycode];
    else if (keycode >= KEY_BRL_DOT1 && keycode <= KEY_BRL_DOT8)
        keysym = 0xf000 | K(KT_BRL, keycode - KEY_BRL_DOT1 + 1);
    else
        return;

    type = KTYP(keysym);
    // Below 0xf0 the keysym is itself a Unicode character and has no handler.
    if (type < 0xf0) {
        param.value = keysym;
        rc = atomic_notifier_call_chain(&keyboard_notifier_list, KBD_UNICODE, &param);
        if (rc != 0x8001)
            if (down && !raw_mode)
                to_utf8(vc, keysym);
        return;
    }

    type -= 0xf0;
    if (type == KT_LETTER) {
        type = KT_LATIN;
        // CapsLock picks the letter from the map with Shift inverted, so with Shift held as well
        // it comes out unshifted. Other key types are not affected.
        if (vc_kbd_led(kbd, VC_CAPSLOCK)) {
            key_map = key_maps[shift_final ^ (1 << KG_SHIFT)];
            if (key_map)
                keysym = key_map[keycode];
        }
    }

    param.value = keysym;
    rc = atomic_notifier_call_chain(&keyboard_notifier_list, KBD_KEYSYM, &param);
    if (rc == 0x8001)
        return;

    // Raw modes have already sent their bytes. Shift keys still pass, so the modifier state is
    // right when the console returns to normal mode, and so do special keys, which k_spec narrows
    // to fn_SAK.
    if ((raw_mode || kbd->kbdmode == VC_OFF) && type != KT_SPEC && type != KT_SHIFT)
        return;

    (*k_handler[type])(vc, keysym & 0xff, !down);

    param.ledstate = kbd->ledflagstate;
    atomic_notifier_call_chain(&keyboard_notifier_list, KBD_POST_KEYSYM, &param);

    // A sticky modifier lasts until a key of another type has been handled.
    if (type != KT_SLOCK || raw_mode || kbd->kbdmode == VC_OFF)
        kbd->slockstate = 0;
}

extern "C" void kbd_event(kbd_dev* dev, unsigned int event_type, unsigned int event_code, int value)
{
    spin_lock(&kbd_event_lock);
    // Keyboards that deliver raw codes themselves have them passed on unchanged; the same hw_raw
    // flag then keeps kbd_keycode from emulating them a second time.
    if (event_type == EV_MSC && event_code == MSC_RAW && dev->hw_raw)
        if (kbd_table[fg_console].kbdmode == VC_RAW)
            put_queue(vc_cons[fg_console].d, value);
    if (event_type == EV_KEY)
        kbd_keycode(event_code, value, dev->hw_raw);
    spin_unlock(&kbd_event_lock);
    // The key may have changed a lock or the foreground console, so the LEDs are checked after
    // each event.
    tasklet_schedule(&keyboard_tasklet);
    vt_request_poke();
}

extern "C" void kbd_attach(kbd_dev* dev)
{
    unsigned long flags;
    spin_lock_irqsave(&kbd_devs_lock, flags);
    list_add_tail(&dev->node, &kbd_devs);
    spin_unlock_irqrestore(&kbd_devs_lock, flags);
}

// A newly started device learns the LED state, when it is known.
extern "C" void kbd_dev_start(kbd_dev* dev)
{
    // Waits for a running kbd_bh and holds off the next, so ledstate cannot change between the
    // test and the sending.
    tasklet_disable(&keyboard_tasklet);
    if (ledstate != 0xff)
        kbd_update_leds_helper(dev, ledstate);
    tasklet_enable(&keyboard_tasklet);
}

// Once this returns, for_each_dev no longer reaches dev: a walk in progress holds the lock and
// finishes first.
extern "C" void kbd_detach(kbd_dev* dev)
{
    unsigned long flags;
    spin_lock_irqsave(&kbd_devs_lock, flags);
    list_del(&dev->node);
    spin_unlock_irqrestore(&kbd_devs_lock, flags);
}

extern "C" int kbd_init(void)
{
    // The table is filled before the handler is registered, because key events can arrive from
    // then on.
    for (kbd_struct& k : kbd_table) {
        k.ledflagstate = 0;
        k.default_ledflagstate = 0;
        k.ledmode = LED_SHOW_FLAGS;
        k.lockstate = 0;
        k.slockstate = 0;
        k.modeflags = (1 << VC_REPEAT) | (1 << VC_META);
        k.kbdmode = default_utf8 ? VC_UNICODE : VC_XLATE;
    }
    int error = kbd_register_input_handler();
    // On failure the LED tasklet stays disabled.
    if (error)
        return error;
    tasklet_enable(&keyboard_tasklet);
    tasklet_schedule(&keyboard_tasklet);
    return 0;
}
