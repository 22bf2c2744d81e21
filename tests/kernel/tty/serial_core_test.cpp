// The serial core's helpers as UART drivers and consoles use them: option
// text, console settings, speeds and divisors, the drain timeout and
// console output.
#include <drelm/ktest.h>
#include <drelm/serial_core.h>
#include <drelm/string.h>
#include <drelm/termios.h>

namespace {

struct parse_case {
    const char* text;
    int baud, parity, bits, flow;
};

// Fields absent from the text keep the defaults 'n', 8 and 'n'.
constexpr parse_case parse_cases[] = {
    {"115200n8r", 115200, 'n', 8, 'r'},
    {"115200", 115200, 'n', 8, 'n'},
    {"9600e7", 9600, 'e', 7, 'n'},
    {"38400o", 38400, 'o', 8, 'n'},
};

KTEST(serial_core, parse_options)
{
    for (const parse_case& c : parse_cases) {
        char text[16];
        strcpy(text, c.text);
        int baud = 0, parity = 'n', bits = 8, flow = 'n';
        uart_parse_options(text, &baud, &parity, &bits, &flow);
        KEXPECT_EQ(baud, c.baud);
        KEXPECT_EQ(parity, c.parity);
        KEXPECT_EQ(bits, c.bits);
        KEXPECT_EQ(flow, c.flow);
    }
}

// A port whose set_termios records what the console set-up asked for.
ktermios last_termios;
unsigned int last_mctrl_seen;

void record_set_termios(uart_port* port, ktermios* nw, ktermios*)
{
    last_termios = *nw;
    last_mctrl_seen = port->mctrl;
}

const uart_ops record_ops = {.set_termios = record_set_termios};

struct options_case {
    int baud, parity, bits, flow;
    unsigned int cflag;
};

constexpr options_case options_cases[] = {
    {115200, 'n', 8, 'n', B115200 | CS8 | CREAD | HUPCL | CLOCAL},
    {9600, 'e', 7, 'n', B9600 | CS7 | PARENB | CREAD | HUPCL | CLOCAL},
    {9600, 'O', 8, 'r', B9600 | CS8 | PARENB | PARODD | CRTSCTS | CREAD | HUPCL | CLOCAL},
    // Between two table rates the lower one is taken; below 1200 baud the
    // 38400 code is used.
    {100000, 'n', 8, 'n', B57600 | CS8 | CREAD | HUPCL | CLOCAL},
    {300, 'n', 8, 'n', B38400 | CS8 | CREAD | HUPCL | CLOCAL},
    {921600, 'n', 8, 'n', B921600 | CS8 | CREAD | HUPCL | CLOCAL},
};

KTEST(serial_core, set_options)
{
    for (const options_case& c : options_cases) {
        uart_port port = {};
        port.ops = &record_ops;
        console co = {};
        KEXPECT_EQ(uart_set_options(&port, &co, c.baud, c.parity, c.bits, c.flow), 0);
        KEXPECT_EQ(last_termios.c_cflag, c.cflag);
        KEXPECT_EQ(static_cast<unsigned int>(co.cflag), c.cflag);
        KEXPECT_TRUE(last_mctrl_seen & TIOCM_DTR);
    }
}

KTEST(serial_core, divisor)
{
    uart_port port = {};
    port.uartclk = 81000000;
    // 81 MHz / 16 / 115200 = 43.9 rounds to 44.
    KEXPECT_EQ(uart_get_divisor(&port, 115200), 44u);
    KEXPECT_EQ(uart_get_divisor(&port, 9600), 527u);
    port.flags = UPF_SPD_CUST;
    port.custom_divisor = 7;
    KEXPECT_EQ(uart_get_divisor(&port, 38400), 7u);
    KEXPECT_EQ(uart_get_divisor(&port, 9600), 527u);
}

KTEST(serial_core, timeout)
{
    uart_port port = {};
    port.fifosize = 16;
    // 10 bits per character at 8N1: 16 * 10 * 1000 / 9600 = 16, plus 20.
    uart_update_timeout(&port, CS8, 9600);
    KEXPECT_EQ(port.timeout, 36u);
    // 7 data bits, two stop bits and parity: 11 bits.
    uart_update_timeout(&port, CS7 | CSTOPB | PARENB, 9600);
    KEXPECT_EQ(port.timeout, 16u * 11 * 1000 / 9600 + 20);
}

KTEST(serial_core, baud_rate)
{
    uart_port port = {};
    ktermios t = {};
    t.c_cflag = B115200 | CS8;
    KEXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 0, 115200), 115200u);

    // 38400 stands for the speed the port's flags select.
    t.c_cflag = B38400 | CS8;
    port.flags = UPF_SPD_VHI;
    KEXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 0, 460800), 115200u);
    port.flags = 0;

    // A hang-up speed runs the port at 9600 but is not written back.
    t.c_cflag = B0 | CS8;
    KEXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 0, 115200), 9600u);
    KEXPECT_EQ(t.c_cflag & CBAUD, static_cast<unsigned int>(B0));

    // Out of range: the old settings' speed is taken and encoded.
    ktermios old = {};
    old.c_cflag = B9600 | CS8;
    t.c_cflag = B921600 | CS8;
    KEXPECT_EQ(uart_get_baud_rate(&port, &t, &old, 0, 115200), 9600u);
    KEXPECT_EQ(t.c_cflag & CBAUD, static_cast<unsigned int>(B9600));
}

char written[16];
unsigned int nwritten;

void record_putchar(uart_port*, int c)
{
    if (nwritten < sizeof(written))
        written[nwritten++] = static_cast<char>(c);
}

KTEST(serial_core, console_write)
{
    nwritten = 0;
    uart_console_write(nullptr, "a\nb", 3, record_putchar);
    KEXPECT_EQ(nwritten, 4u);
    KEXPECT_MEMEQ(written, "a\r\nb", 4);
}

KTEST(serial_core, match_port)
{
    uart_port a = {}, b = {};
    a.iotype = b.iotype = UPIO_MEM32;
    a.mapbase = b.mapbase = 0x10400b00;
    KEXPECT_TRUE(uart_match_port(&a, &b));
    b.mapbase = 0x10400b40;
    KEXPECT_FALSE(uart_match_port(&a, &b));
    b.iotype = UPIO_PORT;
    a.iotype = UPIO_PORT;
    a.iobase = b.iobase = 0x3f8;
    KEXPECT_TRUE(uart_match_port(&a, &b));
    b.iotype = UPIO_HUB6;
    KEXPECT_FALSE(uart_match_port(&a, &b));
}

}  // namespace
