// Serial core: the port record shared by UART drivers.
#pragma once

#include <drelm/spinlock.h>
#include <drelm/types.h>

#define UPIO_PORT 0
#define UPIO_HUB6 1
#define UPIO_MEM 2
#define UPIO_MEM32 3

extern "C" {
struct uart_port {
    spinlock_t lock;
    unsigned long iobase;
    unsigned char* membase;
    unsigned int (*serial_in)(uart_port* port, int offset);
    void (*serial_out)(uart_port* port, int offset, int value);
    unsigned int irq;
    unsigned int uartclk;
    unsigned int fifosize;
    unsigned char regshift;
    unsigned char iotype;
    unsigned int type;
    unsigned int line;
    unsigned long mapbase;
    unsigned long flags;
};

void uart_console_write(uart_port* port, const char* s, unsigned int count,
                        void (*putchar)(uart_port*, int));
}
