// Assembly helpers: function boundaries and the o32 stack conventions.
#pragma once

#include <asm/regdef.h>

#define LEAF(symbol)                    \
    .globl symbol;                      \
    .align 2;                           \
    .type symbol, @function;            \
    .ent symbol, 0;                     \
    symbol:                             \
    .frame sp, 0, ra

#define NESTED(symbol, framesize, rpc)  \
    .globl symbol;                      \
    .align 2;                           \
    .type symbol, @function;            \
    .ent symbol, 0;                     \
    symbol:                             \
    .frame sp, framesize, rpc

#define END(function)                   \
    .end function;                      \
    .size function, .- function

#define EXPORT(symbol) \
    .globl symbol;     \
    symbol:

#define FEXPORT(symbol)           \
    .globl symbol;                \
    .type symbol, @function;      \
    symbol:

#define PTR .word
#define PTRSIZE 4
#define LONG_S sw
#define LONG_L lw
#define LONGSIZE 4
#define SZREG 4
