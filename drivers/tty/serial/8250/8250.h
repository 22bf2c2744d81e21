// What the 8250 driver's files share.
#pragma once

#include <drelm/serial_8250.h>

// Ties the driver's line table to chip detection through per-type settings, shared entry points
// and small helpers for the divisor latch and the timers. Detection settles a port's type, and
// that type then indexes the table for FIFO size, load size and capability flags.
struct serial8250_config {
    const char* name;
    unsigned short fifo_size;
    unsigned short tx_loadsz;
    unsigned char fcr;
    unsigned int flags;
};

extern "C" {
extern const serial8250_config uart_config[PORT_MAX_8250 + 1];
extern const uart_ops serial8250_pops;
extern unsigned int skip_txen_test;
extern unsigned int nr_uarts;

void set_io_from_upio(uart_port* p);
void serial8250_clear_fifos(uart_8250_port* p);
void serial8250_set_sleep(uart_8250_port* p, int sleep);
void serial8250_timeout(unsigned long data);
void serial8250_backup_timeout(unsigned long data);
int serial_link_irq_chain(uart_8250_port* up);
void serial_unlink_irq_chain(uart_8250_port* up);
int serial8250_default_handle_irq(uart_port* port);
int exar_handle_irq(uart_port* port);
unsigned int serial_icr_read(uart_8250_port* up, int offset);
void serial_icr_write(uart_8250_port* up, int offset, int value);
int default_serial_dl_read(uart_8250_port* up);
void wait_for_xmitr(uart_8250_port* up, int bits);
void default_serial_dl_write(uart_8250_port* up, int value);

// Detection and resources.
int serial8250_request_port(uart_port* port);
void serial8250_release_port(uart_port* port);
void serial8250_config_port(uart_port* port, int flags);
int serial8250_verify_port(uart_port* port, serial_struct* ser);
const char* serial8250_type(uart_port* port);
}

// Goes through the port's own hook, since a registered port may bring its own divisor accessors.
static inline int serial_dl_read(uart_8250_port* up) { return up->dl_read(up); }

static inline void serial_dl_write(uart_8250_port* up, int value) { up->dl_write(up, value); }

// The poll interval of the timer: half the drain time, less two ticks.
static inline unsigned long uart_poll_timeout(uart_port* port)
{
    unsigned long timeout = port->timeout;
    // The floor of one tick keeps the unsigned subtraction from wrapping at 2 or 3 and from giving
    // 0 at 4 or 5. A timeout of 20 gives 8, and 7 gives 1.
    return timeout > 6 ? (timeout / 2 - 2) : 1;
}

#define PROBE_RSA (1 << 0)
#define PROBE_ANY (~0)
// Counted in registers, so users shift it by regshift before adding it to the port's base.
#define UART_RSA_BASE (-8)

// The high-speed mode register bank of SuperIO parts.
#define UART_NATSEMI_BANK2 0xe0
