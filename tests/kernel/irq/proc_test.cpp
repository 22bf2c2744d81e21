// The lines of /proc/interrupts for lines that come and go, and the handler
// directories under /proc/irq/<n>.
#include <drelm/interrupt.h>
#include <drelm/ktest.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

#include "../../../kernel/irq/internals.h"
#include "irq_fixture.h"

using namespace irqtest;

namespace {

// The text show_interrupts prints for one position, into buf.
const char* show_line(loff_t pos, char* buf, size_t size)
{
    seq_file m = {};
    m.seq_buf = buf;
    m.seq_size = size;
    show_interrupts(&m, &pos);
    buf[m.seq_count < size ? m.seq_count : size - 1] = 0;
    return buf;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, irqproc, lines_come_with_handlers_or_events)
{
    static char buf[256];
    irq_chip chip = make_chip();
    test_line line(LINE_A, &chip, handle_simple_irq);

    // Position 0 sets the column width (3 for 128 lines).
    show_line(0, buf, sizeof(buf));
    KEXPECT_STREQ(show_line(LINE_A, buf, sizeof(buf)), "");

    handler_rec a = {0, IRQ_RET_HANDLED, 0}, b = {0, IRQ_RET_HANDLED, 0};
    KASSERT_EQ(request_irq(LINE_A, recording_handler, IRQ_REQ_SHARED, "dup", &a), 0);
    KASSERT_EQ(request_irq(LINE_A, recording_handler, IRQ_REQ_SHARED, "dup", &b), 0);
    fire(LINE_A);
    unsigned int on0 = kstat_irqs_cpu(LINE_A, 0), on1 = kstat_irqs_cpu(LINE_A, 1);
    KEXPECT_EQ(on0 + on1, 1U);
    char want[128];
    snprintf(want, sizeof(want), "%3d: %10u %10u      test-test      dup, dup\n", LINE_A, on0, on1);
    KEXPECT_STREQ(show_line(LINE_A, buf, sizeof(buf)), want);

    // One directory for the name both handlers share.
    irq_desc* desc = line.desc();
    KEXPECT_NE(desc->dir, (proc_dir_entry*)nullptr);
    irqaction* first = desc->action;
    KASSERT_NE(first, (irqaction*)nullptr);
    KEXPECT_NE(first->dir, (proc_dir_entry*)nullptr);
    KEXPECT_EQ(first->next->dir, (proc_dir_entry*)nullptr);
    KEXPECT_STREQ(first->dir->name, "dup");

    // A line that fired keeps its line without handlers.
    free_irq(LINE_A, &b);
    free_irq(LINE_A, &a);
    snprintf(want, sizeof(want), "%3d: %10u %10u      test-test    \n", LINE_A, on0, on1);
    KEXPECT_STREQ(show_line(LINE_A, buf, sizeof(buf)), want);

    // Past the last position nothing; the last one is the platform's line.
    KEXPECT_STREQ(show_line(nr_irqs + 1, buf, sizeof(buf)), "");
    KEXPECT_EQ(memcmp(show_line(nr_irqs, buf, sizeof(buf)), "ERR: ", 5), 0);
    unregister_irq_proc(LINE_A, desc);
    KEXPECT_EQ(desc->dir, (proc_dir_entry*)nullptr);
}
