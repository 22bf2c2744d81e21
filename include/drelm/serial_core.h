// The serial core: the records through which UART drivers describe
// themselves and their ports, and the helpers every UART driver and
// console uses.
#pragma once

#include <drelm/console.h>
#include <drelm/mutex.h>
#include <drelm/serial.h>
#include <drelm/spinlock.h>
#include <drelm/tty.h>
#include <drelm/types.h>

#define UPIO_PORT 0
#define UPIO_HUB6 1
#define UPIO_MEM 2
#define UPIO_MEM32 3
#define UPIO_AU 4
#define UPIO_TSI 5

// Port types (indexes of the 8250 driver's table).
#define PORT_UNKNOWN 0
#define PORT_8250 1
#define PORT_16450 2
#define PORT_16550 3
#define PORT_16550A 4
#define PORT_CIRRUS 5
#define PORT_16650 6
#define PORT_16650V2 7
#define PORT_16750 8
#define PORT_STARTECH 9
#define PORT_16C950 10
#define PORT_16654 11
#define PORT_16850 12
#define PORT_RSA 13
#define PORT_NS16550A 14
#define PORT_XSCALE 15
#define PORT_OCTEON 17
#define PORT_AR7 18
#define PORT_U6_16550A 19
#define PORT_TEGRA 20
#define PORT_XR17D15X 21
#define PORT_LPC3220 22
#define PORT_8250_CIR 23
#define PORT_XR17V35X 24
#define PORT_QUICKMANAGE 25
#define PORT_ALTR_16550_F32 26
#define PORT_ALTR_16550_F64 27
#define PORT_ALTR_16550_F128 28
#define PORT_MAX_8250 28

// Port flag bits.
#define UPF_FOURPORT (1U << 1)
#define UPF_SAK (1U << 2)
#define UPF_SPD_MASK 0x1030U
#define UPF_SPD_HI 0x0010U
#define UPF_SPD_VHI 0x0020U
#define UPF_SPD_CUST 0x0030U
#define UPF_SPD_SHI 0x1000U
#define UPF_SPD_WARP 0x1010U
#define UPF_SKIP_TEST (1U << 6)
#define UPF_AUTO_IRQ (1U << 7)
#define UPF_HARDPPS_CD (1U << 11)
#define UPF_LOW_LATENCY (1U << 13)
#define UPF_BUGGY_UART (1U << 14)
#define UPF_NO_TXEN_TEST (1U << 15)
#define UPF_MAGIC_MULTIPLIER (1U << 16)
#define UPF_HARD_FLOW (1U << 21)
#define UPF_SOFT_FLOW (1U << 22)
#define UPF_CONS_FLOW (1U << 23)
#define UPF_SHARE_IRQ (1U << 24)
#define UPF_EXAR_EFR (1U << 25)
#define UPF_BUG_THRE (1U << 26)
#define UPF_FIXED_TYPE (1U << 27)
#define UPF_BOOT_AUTOCONF (1U << 28)
#define UPF_FIXED_PORT (1U << 29)
#define UPF_DEAD (1U << 30)
#define UPF_IOREMAP (1U << 31)
#define UPF_CHANGE_MASK 0x17fffU
#define UPF_USR_MASK (UPF_SPD_MASK | UPF_LOW_LATENCY)

// Flags of config_port.
#define UART_CONFIG_TYPE (1 << 0)
#define UART_CONFIG_IRQ (1 << 1)

// Power states of a line.
#define UART_PM_STATE_ON 0
#define UART_PM_STATE_OFF 3
#define UART_PM_STATE_UNDEFINED 4

#define UART_XMIT_SIZE 4096
#define WAKEUP_CHARS 256

extern "C" {
struct uart_port;
struct uart_line_state;
struct device;
struct module;
struct seq_file;

struct uart_ops {
    unsigned int (*tx_empty)(uart_port* port);
    void (*set_mctrl)(uart_port* port, unsigned int mctrl);
    unsigned int (*get_mctrl)(uart_port* port);
    void (*stop_tx)(uart_port* port);
    void (*start_tx)(uart_port* port);
    void (*throttle)(uart_port* port);
    void (*unthrottle)(uart_port* port);
    void (*send_xchar)(uart_port* port, char ch);
    void (*stop_rx)(uart_port* port);
    void (*enable_ms)(uart_port* port);
    void (*break_ctl)(uart_port* port, int ctl);
    int (*startup)(uart_port* port);
    void (*shutdown)(uart_port* port);
    void (*flush_buffer)(uart_port* port);
    void (*set_termios)(uart_port* port, ktermios* nw, ktermios* old);
    void (*set_ldisc)(uart_port* port, int new_ldisc);
    void (*pm)(uart_port* port, unsigned int state, unsigned int oldstate);
    int (*set_wake)(uart_port* port, unsigned int state);
    const char* (*type)(uart_port* port);
    void (*release_port)(uart_port* port);
    int (*request_port)(uart_port* port);
    void (*config_port)(uart_port* port, int flags);
    int (*verify_port)(uart_port* port, serial_struct* ser);
    int (*ioctl)(uart_port* port, unsigned int cmd, unsigned long arg);
};
static_assert(sizeof(uart_ops) == 24 * 4);

struct uart_icount {
    u32 cts;
    u32 dsr;
    u32 rng;
    u32 dcd;
    u32 rx;
    u32 tx;
    u32 frame;
    u32 overrun;
    u32 parity;
    u32 brk;
    u32 buf_overrun;
};

struct uart_port {
    spinlock_t lock;
    unsigned long iobase;
    unsigned char* membase;
    unsigned int (*serial_in)(uart_port* port, int offset);
    void (*serial_out)(uart_port* port, int offset, int value);
    void (*set_termios)(uart_port* port, ktermios* nw, ktermios* old);
    int (*handle_irq)(uart_port* port);
    void (*pm)(uart_port* port, unsigned int state, unsigned int old);
    void (*handle_break)(uart_port* port);
    unsigned int irq;
    unsigned long irqflags;
    unsigned int uartclk;
    unsigned int fifosize;
    unsigned char x_char;
    unsigned char regshift;
    unsigned char iotype;
    unsigned int read_status_mask;
    unsigned int ignore_status_mask;
    uart_line_state* state;
    uart_icount icount;
    console* cons;
    unsigned long sysrq;
    unsigned int flags;
    unsigned int mctrl;
    unsigned int timeout;
    // Nanoseconds one character takes on the line at its settings (0
    // until they are first set).
    unsigned int frame_time;
    unsigned int type;
    const uart_ops* ops;
    unsigned int custom_divisor;
    unsigned int line;
    unsigned long mapbase;
    device* dev;
    unsigned char hub6;
    unsigned char suspended;
    unsigned char irq_wake;
    void* private_data;
};

struct circ_buf {
    char* buf;
    int head;
    int tail;
};

struct uart_line_state {
    tty_port port;
    int pm_state;
    circ_buf xmit;
    uart_port* uart_port;
};

struct uart_driver {
    module* owner;
    const char* driver_name;
    const char* dev_name;
    int major;
    int minor;
    int nr;
    console* cons;
    uart_line_state* state;
    tty_driver* tty_driver;
};

// Registration.
int uart_register_driver(uart_driver* uart);
void uart_unregister_driver(uart_driver* uart);
int uart_add_one_port(uart_driver* reg, uart_port* port);
int uart_remove_one_port(uart_driver* reg, uart_port* port);
int uart_match_port(uart_port* port1, uart_port* port2);
int uart_suspend_port(uart_driver* reg, uart_port* port);
int uart_resume_port(uart_driver* reg, uart_port* port);

// Helpers for drivers.
void uart_update_timeout(uart_port* port, unsigned int cflag, unsigned int baud);
unsigned int uart_get_baud_rate(uart_port* port, ktermios* termios, ktermios* old,
                                unsigned int min, unsigned int max);
unsigned int uart_get_divisor(uart_port* port, unsigned int baud);
void uart_console_write(uart_port* port, const char* s, unsigned int count,
                        void (*putchar)(uart_port*, int));
void uart_parse_options(char* options, int* baud, int* parity, int* bits, int* flow);
int uart_set_options(uart_port* port, console* co, int baud, int parity, int bits, int flow);
uart_port* uart_get_console(uart_port* ports, int nr, console* c);
void uart_write_wakeup(uart_port* port);
void uart_insert_char(uart_port* port, unsigned int status, unsigned int overrun,
                      unsigned int ch, unsigned int flag);
void uart_handle_dcd_change(uart_port* uport, unsigned int status);
void uart_handle_cts_change(uart_port* uport, unsigned int status);
tty_driver* uart_console_device(console* co, int* index);
}

// The transmit ring: empty when head equals tail.
static inline int uart_circ_chars_pending(const circ_buf* circ)
{
    return (circ->head - circ->tail) & (UART_XMIT_SIZE - 1);
}

static inline int uart_circ_chars_free(const circ_buf* circ)
{
    return (circ->tail - circ->head - 1) & (UART_XMIT_SIZE - 1);
}

static inline bool uart_circ_empty(const circ_buf* circ) { return circ->head == circ->tail; }

static inline void uart_circ_clear(circ_buf* circ) { circ->head = circ->tail = 0; }

static inline bool uart_tx_stopped(uart_port* port)
{
    tty_struct* tty = port->state->port.tty;
    if (tty->stopped || tty->hw_stopped)
        return true;
    return false;
}

static inline bool uart_handle_break(uart_port* port)
{
    uart_line_state* state = port->state;
    if (port->handle_break)
        port->handle_break(port);
    if (port->flags & UPF_SAK) {
        do_SAK(state->port.tty);
        return true;
    }
    return false;
}

static inline bool uart_console(const uart_port* port)
{
    return port->cons && port->cons->index == (int)port->line;
}

#define UART_ENABLE_MS(port, cflag) \
    ((port)->flags & UPF_HARDPPS_CD || (cflag) & CRTSCTS || !((cflag) & CLOCAL))
