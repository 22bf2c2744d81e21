// Operations run at the very end of a restart or power-off, after every
// device was shut down, on one CPU with interrupts off.
#pragma once

#include <drelm/list.h>

extern "C" {
struct syscore_ops {
    list_head node;
    int (*suspend)(void);
    void (*resume)(void);
    void (*shutdown)(void);
};

void register_syscore_ops(syscore_ops* ops);
void unregister_syscore_ops(syscore_ops* ops);
void syscore_shutdown(void);
}
