// Completing a branch whose delay slot raised an exception: where execution
// continues, and the link register where the branch links.
#include <asm/branch.h>
#include <asm/cpu-features.h>
#include <asm/uaccess.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <asm/bitops.h>
#include <drelm/signal.h>

#define SIGBUS 10
#define SIGSEGV 11

static void send(int sig)
{
    force_sig(sig, current);
}

static long sreg(const pt_regs* regs, unsigned int r) { return (long)regs->regs[r]; }

static unsigned int dsp_pos(void)
{
    unsigned int dspcontrol;
    __asm__ __volatile__(".set push\n\t.set dsp\n\trddsp %0, 0x01\n\t.set pop" : "=r"(dspcontrol));
    return dspcontrol & 0x3f;
}

// The condition bit of the coprocessor-1 branches: bit 23 for condition
// code 0, bits 25-31 for codes 1-7.
static unsigned int fp_condition_bit(unsigned int cc) { return cc ? 24 + cc : 23; }

static unsigned int current_fcsr(void)
{
    if (cpu_has_fpu && test_bit(TIF_USEDFPU, &current_thread_info()->flags)) {
        unsigned int fcr31;
        __asm__ __volatile__(".set push\n\t.set hardfloat\n\tcfc1 %0, $31\n\t.set pop" : "=r"(fcr31));
        return fcr31;
    }
    return current->thread.fpu.fcr31;
}

extern "C" int __compute_return_epc_for_insn(pt_regs* regs, unsigned int insn)
{
    const unsigned long epc = regs->cp0_epc;
    const unsigned int op = insn >> 26;
    const unsigned int rs = (insn >> 21) & 0x1f;
    const unsigned int rt = (insn >> 16) & 0x1f;
    const unsigned int rd = (insn >> 11) & 0x1f;
    const unsigned long taken_target = epc + 4 + ((long)(s16)(insn & 0xffff) << 2);
    int taken = -1;  // -1: not a conditional branch

    switch (op) {
    case 0x00:
        switch (insn & 0x3f) {
        case 9:  // jalr
            regs->regs[rd] = epc + 8;
            [[fallthrough]];
        case 8:  // jr
            regs->cp0_epc = regs->regs[rs];
            break;
        }
        return 0;
    case 0x01:
        switch (rt) {
        case 0:
        case 2:
            taken = sreg(regs, rs) < 0;
            break;
        case 1:
        case 3:
            taken = sreg(regs, rs) >= 0;
            break;
        case 16:
        case 18:
            regs->regs[31] = epc + 8;
            taken = sreg(regs, rs) < 0;
            break;
        case 17:
        case 19:
            regs->regs[31] = epc + 8;
            taken = sreg(regs, rs) >= 0;
            break;
        case 28:
            if (!cpu_has_dsp) {
                printk("%s: DSP branch but not DSP ASE - sending SIGBUS.\n", current->exe_name);
                send(SIGBUS);
                return -EFAULT;
            }
            taken = dsp_pos() >= 32;
            break;
        default:
            return 0;
        }
        break;
    case 0x03:
        regs->regs[31] = epc + 8;
        [[fallthrough]];
    case 0x02:
        regs->cp0_epc = ((epc + 4) & 0xf0000000) | ((insn & 0x03ffffff) << 2);
        return 0;
    case 0x04:
    case 0x14:
        taken = regs->regs[rs] == regs->regs[rt];
        break;
    case 0x05:
    case 0x15:
        taken = regs->regs[rs] != regs->regs[rt];
        break;
    case 0x06:
    case 0x16:
        taken = sreg(regs, rs) <= 0;
        break;
    case 0x07:
    case 0x17:
        taken = sreg(regs, rs) > 0;
        break;
    case 0x11:
        if (rs != 8)  // only the BC1 group branches
            return 0;
        {
            unsigned int bit = (current_fcsr() >> fp_condition_bit((rt >> 2) & 7)) & 1;
            taken = (rt & 1) ? bit : !bit;
        }
        break;
    default:
        return 0;
    }

    regs->cp0_epc = taken ? taken_target : epc + 8;
    return 0;
}

extern "C" int __compute_return_epc(pt_regs* regs)
{
    unsigned long epc = regs->cp0_epc;
    if (epc & 3) {
        printk("%s: unaligned epc - sending SIGBUS.\n", current->exe_name);
        send(SIGBUS);
        return -EFAULT;
    }
    unsigned int insn;
    if (!__access_ok(epc, 4) || __get_user(insn, (unsigned int*)epc)) {
        send(SIGSEGV);
        return -EFAULT;
    }
    return __compute_return_epc_for_insn(regs, insn);
}
