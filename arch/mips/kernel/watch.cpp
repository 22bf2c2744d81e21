// Hardware watch registers: probing the pairs a core has, loading a traced
// task's watch values while it runs, reading back which condition hit,
// and the watch exception.
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/irqflags.h>
#include <drelm/bug.h>
#include <asm/cpu.h>
#include <asm/cpu-info.h>
#include <asm/cpu-features.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/qrnlstb.h>

namespace {

// The selects are part of the instruction, so each pair has its own case.
unsigned int read_watchlo(int i)
{
    switch (i) {
    case 0: return __read_32bit_c0_register(18, 0);
    case 1: return __read_32bit_c0_register(18, 1);
    case 2: return __read_32bit_c0_register(18, 2);
    case 3: return __read_32bit_c0_register(18, 3);
    case 4: return __read_32bit_c0_register(18, 4);
    case 5: return __read_32bit_c0_register(18, 5);
    case 6: return __read_32bit_c0_register(18, 6);
    default: return __read_32bit_c0_register(18, 7);
    }
}

unsigned int read_watchhi(int i)
{
    switch (i) {
    case 0: return __read_32bit_c0_register(19, 0);
    case 1: return __read_32bit_c0_register(19, 1);
    case 2: return __read_32bit_c0_register(19, 2);
    case 3: return __read_32bit_c0_register(19, 3);
    case 4: return __read_32bit_c0_register(19, 4);
    case 5: return __read_32bit_c0_register(19, 5);
    case 6: return __read_32bit_c0_register(19, 6);
    default: return __read_32bit_c0_register(19, 7);
    }
}

void write_watchlo(int i, unsigned int v)
{
    switch (i) {
    case 0: __write_32bit_c0_register(18, 0, v); break;
    case 1: __write_32bit_c0_register(18, 1, v); break;
    case 2: __write_32bit_c0_register(18, 2, v); break;
    case 3: __write_32bit_c0_register(18, 3, v); break;
    case 4: __write_32bit_c0_register(18, 4, v); break;
    case 5: __write_32bit_c0_register(18, 5, v); break;
    case 6: __write_32bit_c0_register(18, 6, v); break;
    default: __write_32bit_c0_register(18, 7, v); break;
    }
}

void write_watchhi(int i, unsigned int v)
{
    switch (i) {
    case 0: __write_32bit_c0_register(19, 0, v); break;
    case 1: __write_32bit_c0_register(19, 1, v); break;
    case 2: __write_32bit_c0_register(19, 2, v); break;
    case 3: __write_32bit_c0_register(19, 3, v); break;
    default: __write_32bit_c0_register(19, 7, v); break;
    }
}

constexpr unsigned int WATCHHI_MORE = 0x80000000u;
constexpr unsigned int WATCHHI_G_CLEAR = 0x40000007u;
constexpr unsigned int CAUSEF_WP = 1u << 22;

}  // namespace

extern "C" {

void mips_probe_watch_registers(cpuinfo_mips* c)
{
    if (!(c->options & MIPS_CPU_WATCH))
        return;
    unsigned int lo, hi = 0;
    for (int i = 0; i < 4; i++) {
        write_watchlo(i, 7);
        lo = read_watchlo(i);
        write_watchlo(i, 0);
        c->watch_count = c->watch_usable = i + 1;
        write_watchhi(i, read_watchhi(i) | 0xff8);
        hi = read_watchhi(i);
        c->watch_masks[i] = (lo & 7) | (hi & 0xff8);
        if (!(hi & WATCHHI_MORE))
            return;
    }
    // Pairs beyond four are counted but never offered.
    if (!(read_watchhi(4) & WATCHHI_MORE))
        c->watch_count = 5;
    else if (!(read_watchhi(5) & WATCHHI_MORE))
        c->watch_count = 6;
    else if (read_watchhi(6) & WATCHHI_MORE)
        c->watch_count = 8;
    else
        c->watch_count = 7;
}

void mips_install_watch_registers(void)
{
    mips3264_watch_reg_state* watches = &current->thread.watch;
    int n = current_cpu_data.watch_usable;
    BUG_ON(n < 1 || n > 4);
    for (int i = n - 1; i >= 0; i--) {
        write_watchlo(i, watches->watchlo[i]);
        write_watchhi(i, WATCHHI_G_CLEAR | watches->watchhi[i]);
    }
}

void mips_read_watch_registers(void)
{
    mips3264_watch_reg_state* watches = &current->thread.watch;
    int n = current_cpu_data.watch_usable;
    BUG_ON(n < 1 || n > 4);
    for (int i = n - 1; i >= 0; i--)
        watches->watchhi[i] = read_watchhi(i) & 0xfff;
    // A core that does not say which condition hit: the enabled ones did.
    if (n == 1 && !(watches->watchhi[0] & 7))
        watches->watchhi[0] |= watches->watchlo[0] & 7;
}

void mips_clear_watch_registers(void)
{
    int n = current_cpu_data.watch_count;
    BUG_ON(n < 1 || n > 8);
    for (int i = n - 1; i >= 0; i--)
        write_watchlo(i, 0);
}

void do_watch(pt_regs*)
{
    qrnlstb_clear_cause_bits(CAUSEF_WP);
    if (test_tsk_thread_flag(current, TIF_LOAD_WATCH)) {
        mips_read_watch_registers();
        local_irq_enable();
        force_sig(SIGTRAP, current);
    } else {
        // Values another task left behind.
        mips_clear_watch_registers();
        local_irq_enable();
    }
}

}  // extern "C"
