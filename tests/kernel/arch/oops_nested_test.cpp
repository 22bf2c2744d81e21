// A console that faults while it prints an oops report: the fault is an
// oops inside the oops, and the processor that holds the report's lock
// must stop the machine with a panic instead of waiting for itself with
// interrupts off.  The faulting report still holds the console, so a
// panic-time log dumper writes the end of the log straight to UART 0 for
// the emulator to see.
#include <drelm/console.h>
#include <drelm/kernel.h>
#include <drelm/kmsg_dump.h>
#include <drelm/ktest.h>
#include <drelm/string.h>

extern "C" int* volatile oops_nested_pointer = nullptr;

namespace {

bool faulted;

bool contains(const char* text, unsigned len, const char* what)
{
    const unsigned n = strlen(what);
    for (unsigned i = 0; i + n <= len; i++)
        if (!memcmp(text + i, what, n))
            return true;
    return false;
}

void faulty_write(console*, const char* text, unsigned len)
{
    if (!faulted && contains(text, len, "Oops[#1]")) {
        faulted = true;
        *oops_nested_pointer = 1;
    }
}

console faulty = {"ktfault", faulty_write, nullptr, nullptr, nullptr, nullptr, nullptr, CON_ENABLED, -1, 0,
                  nullptr, nullptr};

// UART 0's transmit register and line status (registers 4 bytes apart).
void uart_putc(char c)
{
    volatile u32* uart = (volatile u32*)0xb0400b00;
    for (int i = 0; i < 100000 && !(uart[5] & 0x20); i++)
        ;
    uart[0] = (u8)c;
}

void dump_to_uart(kmsg_dumper* d, kmsg_dump_reason)
{
    static char line[512];
    size_t len;
    while (kmsg_dump_get_line_nolock(d, false, line, sizeof(line), &len)) {
        for (size_t i = 0; i < len; i++) {
            if (line[i] == '\n')
                uart_putc('\r');
            uart_putc(line[i]);
        }
    }
}

kmsg_dumper dumper;

} // namespace

KTEST_STAGE(KTEST_LATE, oops, inside_an_oops)
{
    dumper.dump = dump_to_uart;
    dumper.max_reason = KMSG_DUMP_PANIC;
    KASSERT_EQ(kmsg_dump_register(&dumper), 0);
    register_console(&faulty);
    printk("oops inside an oops: faulting now\n");
    *oops_nested_pointer = 0;
}
