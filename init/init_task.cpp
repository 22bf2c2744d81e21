// The first task's kernel stack and thread record.
#include <asm/thread_info.h>
#include <drelm/compiler.h>

extern "C" {
thread_union init_thread_union __section(".data..init_thread_union") __aligned(THREAD_SIZE) = {
    .info = {
        .task = nullptr,
        .exec_domain = nullptr,
        .flags = 1ul << TIF_FIXADE,
        .tp_value = 0,
        .cpu = 0,
        .preempt_count = PREEMPT_ACTIVE | 1,
        .addr_limit = {0},
        .restart_block = {},
        .regs = nullptr,
    },
};
}
