// The fixed segments of the MIPS32 address space.
#pragma once

#define KUSEG 0x00000000
#define KSEG0 0x80000000
#define KSEG1 0xa0000000
#define KSEG2 0xc0000000
#define KSEG3 0xe0000000

#define CPHYSADDR(a) ((unsigned long)(a) & 0x1fffffff)
#define CKSEG0ADDR(a) (CPHYSADDR(a) | KSEG0)
#define CKSEG1ADDR(a) (CPHYSADDR(a) | KSEG1)
#define KSEG0ADDR(a) CKSEG0ADDR(a)
#define KSEG1ADDR(a) CKSEG1ADDR(a)
