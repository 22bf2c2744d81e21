// The kernel-message console as the console core calls it, with
// interrupts on: it draws with them off, so that neither an interrupt that
// panics nor the stop a panic sends the other CPU finds its print lock
// taken; and against a terminal writing to the same virtual console on
// CPU 1 without pause, every line lands whole on a row of its own, in its
// writer's order, and the cursor stays where the screen says it is.
#include <drelm/console.h>
#include <drelm/err.h>
#include <drelm/ktest.h>
#include <drelm/irqflags.h>
#include <drelm/mutex.h>
#include <drelm/notifier.h>
#include <drelm/printk.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/tty.h>
#include <drelm/tty_ldisc.h>
#include <drelm/vt_kern.h>
#include "../../../drivers/tty/vt/vt_internal.h"
#include "../other_cpu.h"

namespace {

constexpr int kIndex = 9;  // tty10
constexpr unsigned int kRows = 64;
constexpr int kLogLines = 40;
constexpr int kBlockLines = 8;
constexpr int kFill = 50;

// The line a writer ('K' the log, 'T' the terminal) writes n-th, without
// its end.
int line_of(char tag, int n, char* buf)
{
    int len = snprintf(buf, 16, "%c%04d ", tag, n % 10000);
    for (int i = 0; i < kFill; i++)
        buf[len++] = tag == 'K' ? '<' : '>';
    buf[len] = 0;
    return len;
}

// What a row holds: a writer's line exactly (after the log's time stamp
// for a log line) and blanks after it, another log line (which has none of
// the writers' fill), or neither.
enum class row_kind { line, other, torn };

row_kind read_row(const vc_data* vc, unsigned int row, char* tag, int* n)
{
    char text[128];
    unsigned int len = 0;
    for (unsigned int col = 0; col < vc->vc_cols && col < sizeof(text) - 1; col++)
        text[len++] = char(vc->vc_screenbuf[row * vc->vc_cols + col] & 0xff);
    while (len && text[len - 1] == ' ')
        len--;
    text[len] = 0;
    const char* p = text;
    if (*p == '[' && (p = strchr(p, ']')) && p[1] == ' ')
        p += 2;
    else
        p = text;
    if ((*p == 'K' || (*p == 'T' && p == text)) && p[1] >= '0' && p[1] <= '9') {
        *tag = *p;
        *n = 0;
        for (int i = 1; i <= 4 && p[i] >= '0' && p[i] <= '9'; i++)
            *n = *n * 10 + (p[i] - '0');
        char want[80];
        line_of(*tag, *n, want);
        return strcmp(p, want) == 0 ? row_kind::line : row_kind::torn;
    }
    return strchr(text, '<') || strchr(text, '>') ? row_kind::torn : row_kind::other;
}

// The log also goes to console kIndex + 1 through the kernel-message
// console, for the life of a scope (what is logged from then on only).
class [[nodiscard]] vt_log_console {
public:
    vt_log_console() : flags_(vt_console_driver.flags), redirect_(vt_kmsg_redirect(kIndex + 1))
    {
        vt_console_driver.flags = (flags_ & ~CON_PRINTBUFFER) | CON_ENABLED;
        register_console(&vt_console_driver);
    }
    ~vt_log_console()
    {
        // What the console worker was left with, if anything.
        console_lock();
        console_unlock();
        unregister_console(&vt_console_driver);
        vt_console_driver.flags = flags_;
        vt_kmsg_redirect(redirect_);
    }
    vt_log_console(const vt_log_console&) = delete;
    vt_log_console& operator=(const vt_log_console&) = delete;

private:
    short flags_;
    int redirect_;
};

// The characters drawn on console kIndex + 1, and those drawn there with
// interrupts on.
struct draw_count {
    notifier_block nb;
    int drawn;
    int with_interrupts;
};

int count_draw(notifier_block* nb, unsigned long code, void* data)
{
    auto* d = container_of(nb, draw_count, nb);
    auto* param = static_cast<vt_notifier_param*>(data);
    if (code == VT_WRITE && param->vc->vc_num == unsigned(kIndex)) {
        d->drawn++;
        if (!irqs_disabled())
            d->with_interrupts++;
    }
    return NOTIFY_OK;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, vt_console, the_log_is_drawn_with_interrupts_off)
{
    console_lock();
    int err = vc_allocate(kIndex);
    console_unlock();
    KASSERT_EQ(err, 0);
    static draw_count d;
    d = {};
    d.nb.notifier_call = count_draw;
    KASSERT_EQ(register_vt_notifier(&d.nb), 0);
    {
        vt_log_console log;
        KEXPECT_FALSE(irqs_disabled());
        printk(KERN_INFO "drawn with interrupts off\n");
    }
    unregister_vt_notifier(&d.nb);
    KEXPECT_GT(d.drawn, 0);
    KEXPECT_EQ(d.with_interrupts, 0);
    console_lock();
    vc_deallocate(kIndex);
    console_unlock();
}

KTEST_STAGE(KTEST_LATE, vt_console, log_and_terminal_write_one_console_at_once)
{
    KASSERT_TRUE(cpu_online(1));
    tty_struct* tty = tty_init_dev(console_driver, kIndex);
    KASSERT_FALSE(IS_ERR(tty));
    tty_unlock(tty);
    auto* vc = static_cast<vc_data*>(tty->driver_data);
    console_lock();
    int resized = vc_resize(vc, 80, kRows);
    reset_terminal(vc, 1);
    console_unlock();
    KEXPECT_EQ(resized, 0);

    int written = 0;
    {
        vt_log_console log;
        other_cpu terminal(
            [tty, &written](const bool& stop) {
                // A few lines a write, as a program writes a block.
                static char block[kBlockLines * 80];
                while (!READ_ONCE(stop)) {
                    int len = 0;
                    for (int i = 0; i < kBlockLines; i++) {
                        len += line_of('T', written++, block + len);
                        block[len++] = '\r';
                        block[len++] = '\n';
                    }
                    tty->ops->write(tty, reinterpret_cast<const unsigned char*>(block), len);
                }
            },
            "ktest-vt-writer");
        KEXPECT_TRUE(terminal.started());
        char line[80];
        for (int n = 0; n < kLogLines; n++) {
            line_of('K', n, line);
            // Out on the consoles before the next is logged: printed here,
            // or by the terminal's writer if that holds the console.
            printk(KERN_INFO "%s\n", line);
            console_lock();
            console_unlock();
        }
    }

    // The rows on the screen, the last ones written: each writer's lines
    // follow one another, the log's up to its last.
    console_lock();
    int last[2] = {-1, -1};
    int torn = 0, first_torn = -1, out_of_order = 0;
    for (unsigned int row = 0; row < vc->vc_y; row++) {
        char tag;
        int n;
        switch (read_row(vc, row, &tag, &n)) {
        case row_kind::line: {
            int& prev = last[tag == 'T'];
            if (prev >= 0 && n != (prev + 1) % 10000)
                out_of_order++;
            prev = n;
            break;
        }
        case row_kind::torn:
            if (!torn++)
                first_torn = int(row);
            break;
        case row_kind::other:
            break;
        }
    }
    if (torn)
        ktest_fail(__ktest, __FILE__, __LINE__, "%d rows hold pieces of lines, the first row %d", torn, first_torn);
    KEXPECT_EQ(out_of_order, 0);
    KEXPECT_EQ(last[0], kLogLines - 1);
    KEXPECT_EQ(last[1], (written - 1) % 10000);
    // Every line ended with its own line feed: the cursor is at the start
    // of the row after the last, and the screen position agrees.
    KEXPECT_EQ(vc->vc_x, 0u);
    KEXPECT_FALSE(vc->vc_need_wrap);
    KEXPECT_EQ(vc->vc_pos, vc->vc_origin + 2 * (vc->vc_y * vc->vc_cols + vc->vc_x));
    console_unlock();

    tty_ldisc_release(tty, nullptr);
    mutex_lock(&tty_mutex);
    release_tty(tty, kIndex);
    mutex_unlock(&tty_mutex);
    console_lock();
    vc_deallocate(kIndex);
    console_unlock();
}
