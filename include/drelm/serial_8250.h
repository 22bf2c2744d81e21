// The 8250/16550 UART driver: the platform data boards describe their
// UARTs with, the driver's per-line record and the calls board code uses.
#pragma once

#include <drelm/list.h>
#include <drelm/serial_core.h>
#include <drelm/serial_reg.h>
#include <drelm/timer.h>

extern "C" {
struct uart_8250_dma;

// One UART of a board; an array ends with a record whose flags are 0.
struct plat_serial8250_port {
    unsigned long iobase;
    void* membase;
    unsigned long mapbase;
    unsigned int irq;
    unsigned long irqflags;
    unsigned int uartclk;
    void* private_data;
    unsigned char regshift;
    unsigned char iotype;
    unsigned char hub6;
    unsigned int flags;
    unsigned int type;
    unsigned int (*serial_in)(uart_port* port, int offset);
    void (*serial_out)(uart_port* port, int offset, int value);
    void (*set_termios)(uart_port* port, ktermios* nw, ktermios* old);
    int (*handle_irq)(uart_port* port);
    void (*pm)(uart_port* port, unsigned int state, unsigned old);
    void (*handle_break)(uart_port* port);
};

// One line of the driver.
struct uart_8250_port {
    uart_port port;
    timer_list timer;
    list_head list;
    unsigned short capabilities;
    unsigned short bugs;
    unsigned int tx_loadsz;
    unsigned char acr;
    unsigned char ier;
    unsigned char lcr;
    unsigned char mcr;
    unsigned char mcr_mask;
    unsigned char mcr_force;
    unsigned char cur_iotype;
    unsigned char lsr_saved_flags;
    unsigned char msr_saved_flags;
    // The console is writing a record in pieces: the port's interrupts stay
    // masked and the terminal's output waits for the record's end.
    bool console_writing;
    uart_8250_dma* dma;
    int (*dl_read)(uart_8250_port* up);
    void (*dl_write)(uart_8250_port* up, int value);
};

// Capabilities.
#define UART_CAP_FIFO (1 << 8)
#define UART_CAP_EFR (1 << 9)
#define UART_CAP_SLEEP (1 << 10)
#define UART_CAP_AFE (1 << 11)
#define UART_CAP_UUE (1 << 12)
#define UART_CAP_RTOIE (1 << 13)
#define UART_CAP_HFIFO (1 << 14)
#define UART_NATSEMI (1 << 3)

// Bugs.
#define UART_BUG_QUOT (1 << 0)
#define UART_BUG_TXEN (1 << 1)
#define UART_BUG_NOMSR (1 << 2)
#define UART_BUG_THRE (1 << 3)
#define UART_BUG_PARITY (1 << 4)

int serial8250_register_8250_port(uart_8250_port* up);
void serial8250_unregister_port(int line);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
int early_serial_setup(uart_port* port);
void serial8250_do_set_termios(uart_port* port, ktermios* termios, ktermios* old);
void serial8250_do_pm(uart_port* port, unsigned int state, unsigned int oldstate);
int serial8250_handle_irq(uart_port* port, unsigned int iir);
unsigned char serial8250_rx_chars(uart_8250_port* up, unsigned char lsr);
void serial8250_tx_chars(uart_8250_port* up);
unsigned int serial8250_modem_status(uart_8250_port* up);
void serial8250_clear_and_reinit_fifos(uart_8250_port* p);
void serial8250_set_isa_configurator(void (*v)(int port, uart_port* up, unsigned short* capabilities));
int serial8250_find_port(uart_port* p);
int serial8250_find_port_for_earlycon(void);
int setup_early_serial8250_console(char* cmdline);
}

static inline uart_8250_port* up_to_u8250p(uart_port* up)
{
    return container_of(up, uart_8250_port, port);
}

static inline int serial_in(uart_8250_port* up, int offset)
{
    return up->port.serial_in(&up->port, offset);
}

static inline void serial_out(uart_8250_port* up, int offset, int value)
{
    up->port.serial_out(&up->port, offset, value);
}
