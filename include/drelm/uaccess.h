// Access to user memory from generic code, and disabling page faults: a
// fault taken while they are disabled never sleeps and goes straight to the
// exception-table fix-up.
#pragma once

#include <drelm/preempt.h>
#include <asm/uaccess.h>

static inline void pagefault_disable(void)
{
    add_preempt_count(1);
    barrier();
}

static inline void pagefault_enable(void)
{
    barrier();
    sub_preempt_count(1);
}
