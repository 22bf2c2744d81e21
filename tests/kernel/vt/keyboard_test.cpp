// The keyboard handler fed with key codes directly: what each key
// sequence queues for the foreground console in each keyboard mode, with
// modifiers, locks, dead keys, numeric entry and braille chords.  Nobody
// has the console's terminal open, so the queued bytes stay in its flip
// buffers, where the cases read them.
#include <drelm/ktest.h>
#include <drelm/string.h>
#include <drelm/workqueue.h>
#include <drelm/kthread.h>
#include <drelm/cpumask.h>
#include <drelm/sched.h>
#include <asm/delay.h>
#include <drelm/slab.h>
#include <drelm/smp.h>
#include <drelm/syslog.h>
#include <asm/uaccess.h>
#include "../../../drivers/tty/vt/vt_internal.h"

namespace {

constexpr int PRESS = 1, RELEASE = 0, REPEAT = 2;

struct key {
    unsigned short code;
    unsigned char down;
};

// Everything queued so far on console 0, consumed.
int drain(char* out, int size)
{
    tty_port* port = &vc_cons[0].d->port;
    int n = 0;
    unsigned long flags;
    spin_lock_irqsave(&port->buf.lock, flags);
    for (tty_buffer* b = port->buf.head; b; b = b->next) {
        while (b->read < b->commit) {
            if (n < size)
                out[n] = b->char_buf_ptr[b->read];
            n++;
            b->read++;
        }
    }
    spin_unlock_irqrestore(&port->buf.lock, flags);
    return n;
}

void feed(const key* keys, int count)
{
    unsigned long flags;
    for (int i = 0; i < count; i++) {
        spin_lock_irqsave(&kbd_event_lock, flags);
        kbd_keycode(keys[i].code, keys[i].down, 0);
        spin_unlock_irqrestore(&kbd_event_lock, flags);
    }
}

struct key_case {
    const char* name;
    int mode;  // console record's keyboard mode
    key keys[8];
    int nkeys;
    const char* out;
    int outlen;
};

const key_case cases[] = {
    {"letter", VC_UNICODE, {{16, PRESS}, {16, RELEASE}}, 2, "q", 1},
    {"shift", VC_UNICODE, {{42, PRESS}, {16, PRESS}, {16, RELEASE}, {42, RELEASE}}, 4, "Q", 1},
    {"both shifts, one released", VC_UNICODE,
     {{42, PRESS}, {54, PRESS}, {54, RELEASE}, {16, PRESS}, {16, RELEASE}, {42, RELEASE}, {16, PRESS}},
     7, "Qq", 2},
    {"caps lock", VC_UNICODE,
     {{58, PRESS}, {58, RELEASE}, {16, PRESS}, {42, PRESS}, {16, PRESS}, {42, RELEASE}, {58, PRESS}, {58, RELEASE}},
     8, "Qq", 2},
    {"control", VC_UNICODE, {{29, PRESS}, {30, PRESS}, {29, RELEASE}}, 3, "\x01", 1},
    {"meta sends escape", VC_UNICODE, {{56, PRESS}, {30, PRESS}, {56, RELEASE}}, 3, "\033a", 2},
    {"function key", VC_UNICODE, {{59, PRESS}}, 1, "\033[[A", 4},
    {"cursor key", VC_UNICODE, {{103, PRESS}}, 1, "\033[A", 3},
    {"enter", VC_UNICODE, {{28, PRESS}}, 1, "\r", 1},
    {"keypad without num lock", VC_UNICODE, {{72, PRESS}, {76, PRESS}}, 2, "\033[A\033[G", 6},
    {"keypad with num lock", VC_UNICODE, {{69, PRESS}, {69, RELEASE}, {72, PRESS}, {69, PRESS}, {69, RELEASE}},
     5, "8", 1},
    {"numeric entry", VC_UNICODE, {{56, PRESS}, {77, PRESS}, {76, PRESS}, {56, RELEASE}}, 4, "A", 1},
    {"repeat", VC_UNICODE, {{16, PRESS}, {16, REPEAT}, {16, REPEAT}}, 3, "qqq", 3},
    {"latin-1 outside unicode", VC_XLATE, {{16, PRESS}}, 1, "q", 1},
    {"raw pause", VC_RAW, {{119, PRESS}, {119, RELEASE}}, 2, "\xe1\x1d\x45\xe1\x9d\xc5", 6},
    {"raw table", VC_RAW, {{30, PRESS}, {30, RELEASE}, {103, PRESS}}, 3, "\x1e\x9e\xe0\x48", 4},
    {"raw sysrq", VC_RAW, {{99, PRESS}}, 1, "\xe0\x2a\xe0\x37", 4},
    {"medium raw", VC_MEDIUMRAW, {{30, PRESS}, {30, RELEASE}}, 2, "\x1e\x9e", 2},
    {"medium raw high code", VC_MEDIUMRAW, {{200, PRESS}}, 1, "\x00\x81\xc8", 3},
    {"off", VC_OFF, {{16, PRESS}}, 1, "", 0},
    {"braille chord", VC_UNICODE,
     {{0x1f1, PRESS}, {0x1f2, PRESS}, {0x1f1, RELEASE}, {0x1f2, RELEASE}}, 4, "\xe2\xa0\x83", 3},
};

KTEST_STAGE(KTEST_LATE, vt_keyboard, key_sequences)
{
    for (const key_case& c : cases) {
        kbd_table[0].kbdmode = c.mode;
        char out[32];
        drain(out, sizeof out);
        feed(c.keys, c.nkeys);
        int n = drain(out, sizeof out);
        KEXPECT_EQ(n, c.outlen);
        if (n == c.outlen)
            KEXPECT_MEMEQ(out, c.out, n);
        if (n != c.outlen || memcmp(out, c.out, n))
            ktest_fail(__ktest, __FILE__, __LINE__, "case \"%s\"", c.name);
    }
    kbd_table[0].kbdmode = VC_UNICODE;
    compute_shiftstate();
}

KTEST_STAGE(KTEST_LATE, vt_keyboard, modes_and_repeat)
{
    char out[32];
    drain(out, sizeof out);
    // Cursor-key application mode and CR LF mode.
    vt_set_kbd_mode_bit(0, VC_CKMODE);
    vt_set_kbd_mode_bit(0, VC_CRLF);
    const key k1[] = {{103, PRESS}, {28, PRESS}};
    feed(k1, 2);
    KEXPECT_EQ(drain(out, sizeof out), 5);
    KEXPECT_MEMEQ(out, "\033OA\r\n", 5);
    vt_clr_kbd_mode_bit(0, VC_CKMODE);
    vt_clr_kbd_mode_bit(0, VC_CRLF);
    // Without autorepeat, repeats are dropped.
    vt_clr_kbd_mode_bit(0, VC_REPEAT);
    const key k2[] = {{16, PRESS}, {16, REPEAT}};
    feed(k2, 2);
    KEXPECT_EQ(drain(out, sizeof out), 1);
    vt_set_kbd_mode_bit(0, VC_REPEAT);
    // Meta without the escape prefix sets bit 7.
    KEXPECT_EQ(vt_do_kdskbmeta(0, K_METABIT), 0);
    const key k3[] = {{56, PRESS}, {30, PRESS}, {56, RELEASE}};
    feed(k3, 3);
    KEXPECT_EQ(drain(out, sizeof out), 1);
    KEXPECT_EQ((unsigned char)out[0], 0xe1);
    KEXPECT_EQ(vt_do_kdskbmeta(0, K_ESCPREFIX), 0);
}

KTEST_STAGE(KTEST_LATE, vt_keyboard, dead_keys)
{
    char out[32];
    drain(out, sizeof out);
    // Key 41 made a dead circumflex for the test.
    unsigned short saved = key_maps[0][41];
    key_maps[0][41] = 0xf000 | K(KT_DEAD, 2);
    struct {
        unsigned short base;
        const char* out;
        int len;
    } const cases[] = {
        {18, "\xc3\xaa", 2},  // e: ê
        {57, "^", 1},         // space: the accent itself
        {16, "^q", 2},        // no composition: both
    };
    for (auto& c : cases) {
        const key k[] = {{41, PRESS}, {41, RELEASE}, {c.base, PRESS}, {c.base, RELEASE}};
        feed(k, 4);
        int n = drain(out, sizeof out);
        KEXPECT_EQ(n, c.len);
        KEXPECT_MEMEQ(out, c.out, c.len);
    }
    // An empty accent table: both characters always.
    unsigned int saved_size = accent_table_size;
    accent_table_size = 0;
    const key k[] = {{41, PRESS}, {18, PRESS}};
    feed(k, 2);
    KEXPECT_EQ(drain(out, sizeof out), 2);
    KEXPECT_MEMEQ(out, "^e", 2);
    accent_table_size = saved_size;
    key_maps[0][41] = saved;
}

KTEST_STAGE(KTEST_LATE, vt_keyboard, console_keys)
{
    console_lock();
    KEXPECT_EQ(vc_allocate(1), 0);
    console_unlock();
    // Alt+F2 switches to console 2; Alt+F1 back.
    const key k[] = {{56, PRESS}, {60, PRESS}, {60, RELEASE}, {56, RELEASE}};
    feed(k, 4);
    flush_scheduled_work();
    KEXPECT_EQ(fg_console, 1);
    const key back[] = {{56, PRESS}, {59, PRESS}, {59, RELEASE}, {56, RELEASE}};
    feed(back, 4);
    flush_scheduled_work();
    KEXPECT_EQ(fg_console, 0);
    // Hold stops nothing without a terminal; scroll lock follows the
    // terminal's stop and start.
    vt_kbd_con_stop(0);
    KEXPECT_EQ(vt_get_leds(0, VC_SCROLLOCK), 1);
    vt_kbd_con_start(0);
    KEXPECT_EQ(vt_get_leds(0, VC_SCROLLOCK), 0);
    console_lock();
    vc_deallocate(1);
    console_unlock();
}

// A function string is replaced only under the keyboard's lock: the key
// handler reads the strings under it, and a string moved or freed behind
// its back would be read from freed memory.  One processor holds the lock
// while the other replaces a string with one that makes the buffer grow.
struct sent_race {
    volatile int holding, started, done, released;
    int ret;
    bool changed_while_held;
};

int sent_writer(void* data)
{
    auto* r = static_cast<sent_race*>(data);
    static kbsentry e;
    e.kb_func = 27;
    memset(e.kb_string, 'x', 300);
    e.kb_string[300] = 0;
    while (!r->holding)
        cpu_relax();
    set_fs(KERNEL_DS);
    r->started = 1;
    r->ret = vt_do_kdgkb_ioctl(KDSKBSENT, &e, 1);
    r->done = 1;
    return 0;
}

int sent_lock_holder(void* data)
{
    auto* r = static_cast<sent_race*>(data);
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    char* before29 = func_table[29];
    char* before27 = func_table[27];
    r->holding = 1;
    while (!r->started)
        cpu_relax();
    for (int i = 0; i < 20; i++)
        udelay(1000);
    r->changed_while_held = r->done || func_table[29] != before29 || func_table[27] != before27;
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    r->released = 1;
    return 0;
}

KTEST_STAGE(KTEST_LATE, vt_keyboard, function_string_replaced_under_the_lock)
{
    if (num_online_cpus() < 2)
        return;
    static sent_race r;
    task_struct* holder = kthread_create(sent_lock_holder, &r, "ktest-kbd-hold");
    task_struct* writer = kthread_create(sent_writer, &r, "ktest-kbd-sent");
    KASSERT_FALSE(IS_ERR(holder));
    KASSERT_FALSE(IS_ERR(writer));
    kthread_bind(holder, 0);
    kthread_bind(writer, 1);
    wake_up_process(holder);
    wake_up_process(writer);
    while (!r.done || !r.released)
        msleep(1);
    KEXPECT_FALSE(r.changed_while_held);
    KEXPECT_EQ(r.ret, 0);
    KEXPECT_EQ((int)strlen(func_table[27]), 300);
    KEXPECT_STREQ(func_table[29], "\033[P");
    KEXPECT_STREQ(func_table[26], "\033[M");
    KEXPECT_EQ(kbd_func_set(27, ""), 0);
    KEXPECT_STREQ(func_table[29], "\033[P");
}

// The show-registers key prints the interrupted registers when the key
// arrives in an interrupt, and nothing from process context.
constexpr unsigned short SHOW_REGS_KEY = 88;  // F12

void press_show_regs(void*)
{
    const key k[] = {{SHOW_REGS_KEY, PRESS}, {SHOW_REGS_KEY, RELEASE}};
    feed(k, 2);
}

int log_count(const char* text)
{
    static char log[64 * 1024];
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    int n = do_syslog(SYSLOG_ACTION_READ_ALL, log, sizeof log - 1, false);
    set_fs(fs);
    if (n < 0)
        return n;
    log[n] = 0;
    int count = 0;
    for (const char* p = log; (p = strstr(p, text)); p++)
        count++;
    return count;
}

KTEST_STAGE(KTEST_LATE, vt_keyboard, show_registers_key)
{
    if (num_online_cpus() < 2)
        return;
    unsigned short saved = key_maps[0][SHOW_REGS_KEY];
    key_maps[0][SHOW_REGS_KEY] = 0xf000 | K(KT_SPEC, 2);
    int before = log_count("epc   :");
    press_show_regs(nullptr);
    KEXPECT_EQ(log_count("epc   :"), before);
    int cpu = get_cpu();
    put_cpu();
    KEXPECT_EQ(smp_call_function_single(cpu ^ 1, press_show_regs, nullptr, 1), 0);
    KEXPECT_EQ(log_count("epc   :"), before + 1);
    key_maps[0][SHOW_REGS_KEY] = saved;
    char out[8];
    drain(out, sizeof out);
}

}  // namespace
