// Linkage helpers shared by C++ and assembly.
#pragma once

#ifdef __ASSEMBLER__
#define ENTRY(name) \
    .globl name;    \
    .type name, @function; \
    name:
#define END(name) .size name, .- name
#else
#define asmlinkage extern "C"
#endif
