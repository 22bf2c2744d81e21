// Execution domains: how the system presents itself to a program, chosen
// by the low byte of the task's personality word.
#pragma once

#include <drelm/types.h>

#define PER_MASK 0x00ff
#define UNAME26 0x0020000
#define PER_DRELM 0x0000

extern "C" {
struct pt_regs;
struct module;

typedef void (*handler_t)(int segment, pt_regs* regs);

struct exec_domain {
    const char* name;
    handler_t handler;
    unsigned char pers_low;
    unsigned char pers_high;
    unsigned long* signal_map;
    unsigned long* signal_invmap;
    void* err_map;
    void* socktype_map;
    void* sockopt_map;
    void* af_map;
    module* module;
    exec_domain* next;
};

extern exec_domain default_exec_domain;

int register_exec_domain(exec_domain* ed);
int unregister_exec_domain(exec_domain* ed);
int __set_personality(unsigned int personality);
long sys_personality(unsigned int personality);
}

static inline unsigned int personality(unsigned int pers) { return pers & PER_MASK; }
