// Address-error exceptions: emulation of the unaligned loads and stores
// that are permitted, and the signal or oops for everything else.
#include <asm/branch.h>
#include <asm/cpu-features.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <asm/bitops.h>
#include <drelm/signal.h>
#include <asm/qrnlstb.h>

#define SIGILL 4
#define SIGBUS 10
#define SIGSEGV 11

static void send(int sig)
{
    force_sig(sig, current);
}

enum class ade_action : u8 { invalid, bus_error, load, store, fp, cu2 };

struct ade_row {
    u8 opcode;
    ade_action action;
    u8 size;
    bool sign_extend;
    u8 cu2_action;
};

// Opcodes that are neither listed here nor below 0x20 are invalid.
static constexpr ade_row ade_rows[] = {
    {0x1a, ade_action::bus_error, 0, false, 0}, {0x1b, ade_action::bus_error, 0, false, 0},
    {0x20, ade_action::bus_error, 0, false, 0}, {0x21, ade_action::load, 2, true, 0},
    {0x22, ade_action::bus_error, 0, false, 0}, {0x23, ade_action::load, 4, false, 0},
    {0x24, ade_action::bus_error, 0, false, 0}, {0x25, ade_action::load, 2, false, 0},
    {0x26, ade_action::bus_error, 0, false, 0}, {0x28, ade_action::bus_error, 0, false, 0},
    {0x29, ade_action::store, 2, false, 0},     {0x2a, ade_action::bus_error, 0, false, 0},
    {0x2b, ade_action::store, 4, false, 0},     {0x2c, ade_action::bus_error, 0, false, 0},
    {0x2d, ade_action::bus_error, 0, false, 0}, {0x2e, ade_action::bus_error, 0, false, 0},
    {0x30, ade_action::bus_error, 0, false, 0}, {0x31, ade_action::fp, 0, false, 0},
    {0x32, ade_action::cu2, 0, false, 1},       {0x34, ade_action::bus_error, 0, false, 0},
    {0x35, ade_action::fp, 0, false, 0},        {0x36, ade_action::cu2, 0, false, 2},
    {0x38, ade_action::bus_error, 0, false, 0}, {0x39, ade_action::fp, 0, false, 0},
    {0x3a, ade_action::cu2, 0, false, 3},       {0x3c, ade_action::bus_error, 0, false, 0},
    {0x3d, ade_action::fp, 0, false, 0},        {0x3e, ade_action::cu2, 0, false, 4},
};

static const ade_row* find_row(unsigned int opcode)
{
    for (const ade_row& r : ade_rows)
        if (r.opcode == opcode)
            return &r;
    return nullptr;
}

enum class outcome { done, bus_error, fault, invalid };

static outcome emulate_load(pt_regs* regs, const ade_row& r, unsigned int rt, unsigned long addr)
{
    if (!__access_ok(addr, r.size))
        return outcome::bus_error;
    unsigned long value = 0;
    for (unsigned int i = 0; i < r.size; i++) {
        u8 b;
        if (__get_user(b, (const u8*)(addr + i)))
            return outcome::fault;
        value |= (unsigned long)b << (8 * i);
    }
    if (r.size == 2 && r.sign_extend)
        value = (unsigned long)(long)(s16)value;
    if (compute_return_epc(regs) < 0)
        return outcome::done;
    regs->regs[rt] = value;
    return outcome::done;
}

static outcome emulate_store(pt_regs* regs, const ade_row& r, unsigned int rt, unsigned long addr)
{
    if (!__access_ok(addr, r.size))
        return outcome::bus_error;
    unsigned long value = regs->regs[rt];
    for (unsigned int i = 0; i < r.size; i++) {
        if (__put_user((u8)(value >> (8 * i)), (u8*)(addr + i)))
            return outcome::fault;
    }
    compute_return_epc(regs);
    return outcome::done;
}

static outcome emulate(pt_regs* regs, unsigned long pc)
{
    unsigned int insn;
    if (!__access_ok(pc, 4) || __get_user(insn, (unsigned int*)pc))
        return outcome::invalid;

    const ade_row* r = find_row(insn >> 26);
    if (!r)
        return outcome::invalid;

    const unsigned long addr = regs->cp0_badvaddr;
    const unsigned int rt = (insn >> 16) & 0x1f;
    switch (r->action) {
    case ade_action::invalid:
        return outcome::invalid;
    case ade_action::bus_error:
        return outcome::bus_error;
    case ade_action::load:
        return emulate_load(regs, *r, rt, addr);
    case ade_action::store:
        return emulate_store(regs, *r, rt, addr);
    case ade_action::cu2:
        cu2_notifier_call_chain(r->cu2_action, regs);
        return outcome::done;
    case ade_action::fp: {
        int res = qrnl_unaligned_fp(addr, (unsigned int*)pc);
        if (res == -EINVAL)
            return outcome::bus_error;
        if (res == -EFAULT)
            return outcome::fault;
        compute_return_epc(regs);
        return outcome::done;
    }
    }
    return outcome::invalid;
}

extern "C" void do_ade(pt_regs* regs)
{
    if (regs->cp0_badvaddr == regs->cp0_epc || (regs->cp0_epc & 1)) {
        die_if_kernel("Kernel unaligned instruction access", regs);
        send(SIGBUS);
        return;
    }

    const unsigned long pc = exception_epc(regs);
    const bool user = user_mode(regs);
    mm_segment_t seg = get_fs();

    if (user) {
        if (!test_bit(TIF_FIXADE, &current_thread_info()->flags)) {
            send(SIGBUS);
            return;
        }
    } else {
        set_fs(KERNEL_DS);
    }

    outcome o = emulate(regs, pc);
    set_fs(seg);

    switch (o) {
    case outcome::done:
        return;
    case outcome::bus_error:
        die_if_kernel("Unhandled kernel unaligned access", regs);
        send(SIGBUS);
        return;
    case outcome::fault:
        if (fixup_exception(regs))
            return;
        die_if_kernel("Unhandled kernel unaligned access", regs);
        send(SIGSEGV);
        return;
    case outcome::invalid:
        die_if_kernel("Unhandled kernel unaligned access or invalid instruction", regs);
        send(SIGILL);
        return;
    }
}
