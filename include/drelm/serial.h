// Records of the serial ioctls that user space sees: the serial
// information record and the line counters.
#pragma once

#include <drelm/types.h>

extern "C" {
struct serial_struct {
    int type;
    int line;
    unsigned int port;
    int irq;
    int flags;
    int xmit_fifo_size;
    int custom_divisor;
    int baud_base;
    unsigned short close_delay;
    char io_type;
    char reserved_char[1];
    int hub6;
    unsigned short closing_wait;
    unsigned short closing_wait2;
    unsigned char* iomem_base;
    unsigned short iomem_reg_shift;
    unsigned int port_high;
    unsigned long iomap_base;
};
static_assert(sizeof(serial_struct) == 60);
static_assert(offsetof(serial_struct, close_delay) == 32 && offsetof(serial_struct, io_type) == 34);
static_assert(offsetof(serial_struct, hub6) == 36 && offsetof(serial_struct, closing_wait) == 40);
static_assert(offsetof(serial_struct, iomem_base) == 44 &&
              offsetof(serial_struct, iomem_reg_shift) == 48);
static_assert(offsetof(serial_struct, port_high) == 52 && offsetof(serial_struct, iomap_base) == 56);

struct serial_icounter_struct {
    int cts, dsr, rng, dcd;
    int rx, tx;
    int frame, overrun, parity, brk;
    int buf_overrun;
    int reserved[9];
};
static_assert(sizeof(serial_icounter_struct) == 80);
}

#define ASYNC_CLOSING_WAIT_INF 0
#define ASYNC_CLOSING_WAIT_NONE 65535
