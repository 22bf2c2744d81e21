// The 8250 console on the board's first port, at its 115200 baud and on a
// line slowed to 300 baud: however slow the line, a long record lets this
// CPU's interrupts in between its characters (a timer due 2 ms in runs long
// before the record is out, within a character's time at 300 baud).
#include <drelm/console.h>
#include <drelm/cpp.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>
#include <drelm/serial_core.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/termios.h>
#include <drelm/timer.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ktserialcon."

// Times each speed is tried; the long run asks for more on the command
// line.
static int rounds = 1;
module_param(rounds, int, 0);

namespace {

volatile s64 fired_ns;

void timer_fired(unsigned long) { fired_ns = ktime_get_ns(); }

// The port of the 8250 console on ttyS0, as its driver registered it.
uart_port* serial_console_port()
{
    for (console* c = console_drivers; c; c = c->next)
        if (!strcmp(c->name, "ttyS") && c->index == 0 && (c->flags & CON_ENABLED))
            return static_cast<uart_driver*>(c->data)->state[0].uart_port;
    return nullptr;
}

// Sets the line's speed as a terminal's settings do.
void set_speed(uart_port* port, unsigned int cbaud)
{
    ktermios termios = {}, old = {};
    termios.c_cflag = cbaud | CS8 | CREAD | CLOCAL;
    port->ops->set_termios(port, &termios, &old);
}

KTEST_STAGE(KTEST_LATE, serial_console, long_record_lets_interrupts_in)
{
    uart_port* port = serial_console_port();
    KASSERT_TRUE(port != nullptr);
    struct {
        unsigned int cbaud;
        size_t length;
        s64 timer_within_ms;
    } const cases[] = {{B115200, 900, 20}, {B300, 60, 50}};
    static char record[901];
    for (int n = 0; n < rounds * (int)ARRAY_SIZE(cases); n++) {
        const auto& c = cases[n % ARRAY_SIZE(cases)];
        set_speed(port, c.cbaud);
        memset(record, 'r', c.length);
        record[c.length] = 0;
        static timer_list timer;
        setup_timer(&timer, timer_fired, 0);
        fired_ns = 0;

        const s64 start = ktime_get_ns();
        mod_timer(&timer, jiffies + 2);
        printk(KERN_INFO "%s\n", record);
        const s64 end = ktime_get_ns();
        del_timer_sync(&timer);
        KEXPECT_GT(end - start, 50 * NSEC_PER_MSEC);
        KEXPECT_NE(fired_ns, 0);
        if (!KEXPECT_LT(fired_ns - start, c.timer_within_ms * NSEC_PER_MSEC))
            printk(KERN_INFO "serial-console-kt: speed %#x: the timer ran %lld us in\n", c.cbaud, (fired_ns - start) / 1000);
        // What the slow line still holds goes out before it is fast again.
        msleep(1000);
    }
    set_speed(port, B115200);
}

}  // namespace
