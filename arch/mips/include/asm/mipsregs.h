// Coprocessor 0: register numbers, bits, and accessors.
#pragma once

#define CP0_INDEX $0
#define CP0_RANDOM $1
#define CP0_ENTRYLO0 $2
#define CP0_ENTRYLO1 $3
#define CP0_CONTEXT $4
#define CP0_PAGEMASK $5
#define CP0_WIRED $6
#define CP0_BADVADDR $8
#define CP0_COUNT $9
#define CP0_ENTRYHI $10
#define CP0_COMPARE $11
#define CP0_STATUS $12
#define CP0_CAUSE $13
#define CP0_EPC $14
#define CP0_PRID $15
#define CP0_CONFIG $16
#define CP0_WATCHLO $18
#define CP0_WATCHHI $19
#define CP0_ERRCTL $26
#define CP0_CACHEERR $27
#define CP0_TAGLO $28
#define CP0_ERROREPC $30

#define ST0_IE 0x00000001
#define ST0_EXL 0x00000002
#define ST0_ERL 0x00000004
#define ST0_KSU 0x00000018
#define KSU_USER 0x00000010
#define ST0_IM 0x0000ff00
#define ST0_NMI 0x00080000
#define ST0_BEV 0x00400000
#define ST0_CU0 0x10000000
#define ST0_CU1 0x20000000

#define CAUSEF_IP 0x0000ff00
#define CAUSEF_IP7 0x00008000
#define CAUSEF_IV 0x00800000
#define CAUSEF_BD 0x80000000
#define CAUSEB_EXCCODE 2
#define CAUSEF_EXCCODE 0x0000007c

#ifndef __ASSEMBLER__

#define __read_32bit_c0_register(reg, sel)                                    \
    ({                                                                        \
        unsigned int __res;                                                   \
        __asm__ __volatile__("mfc0\t%0, $" #reg ", " #sel : "=r"(__res));     \
        __res;                                                                \
    })

#define __write_32bit_c0_register(reg, sel, value)                            \
    do {                                                                      \
        __asm__ __volatile__("mtc0\t%z0, $" #reg ", " #sel ::"Jr"((unsigned int)(value))); \
    } while (0)

#define read_c0_index() __read_32bit_c0_register(0, 0)
#define write_c0_index(v) __write_32bit_c0_register(0, 0, v)
#define read_c0_random() __read_32bit_c0_register(1, 0)
#define read_c0_entrylo0() __read_32bit_c0_register(2, 0)
#define write_c0_entrylo0(v) __write_32bit_c0_register(2, 0, v)
#define read_c0_entrylo1() __read_32bit_c0_register(3, 0)
#define write_c0_entrylo1(v) __write_32bit_c0_register(3, 0, v)
#define read_c0_context() __read_32bit_c0_register(4, 0)
#define write_c0_context(v) __write_32bit_c0_register(4, 0, v)
#define read_c0_pagemask() __read_32bit_c0_register(5, 0)
#define write_c0_pagemask(v) __write_32bit_c0_register(5, 0, v)
#define read_c0_wired() __read_32bit_c0_register(6, 0)
#define write_c0_wired(v) __write_32bit_c0_register(6, 0, v)
#define read_c0_badvaddr() __read_32bit_c0_register(8, 0)
#define read_c0_count() __read_32bit_c0_register(9, 0)
#define write_c0_count(v) __write_32bit_c0_register(9, 0, v)
#define read_c0_entryhi() __read_32bit_c0_register(10, 0)
#define write_c0_entryhi(v) __write_32bit_c0_register(10, 0, v)
#define read_c0_compare() __read_32bit_c0_register(11, 0)
#define write_c0_compare(v) __write_32bit_c0_register(11, 0, v)
#define read_c0_status() __read_32bit_c0_register(12, 0)
#define write_c0_status(v) __write_32bit_c0_register(12, 0, v)
#define read_c0_cause() __read_32bit_c0_register(13, 0)
#define write_c0_cause(v) __write_32bit_c0_register(13, 0, v)
#define read_c0_epc() __read_32bit_c0_register(14, 0)
#define write_c0_epc(v) __write_32bit_c0_register(14, 0, v)
#define read_c0_prid() __read_32bit_c0_register(15, 0)
#define read_c0_config() __read_32bit_c0_register(16, 0)
#define write_c0_config(v) __write_32bit_c0_register(16, 0, v)
#define read_c0_config1() __read_32bit_c0_register(16, 1)
#define read_c0_config2() __read_32bit_c0_register(16, 2)
#define read_c0_config3() __read_32bit_c0_register(16, 3)
#define read_c0_config7() __read_32bit_c0_register(16, 7)
#define read_c0_errorepc() __read_32bit_c0_register(30, 0)

#endif
