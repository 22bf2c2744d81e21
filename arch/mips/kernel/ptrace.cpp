// Register access for process tracing: single registers by number, the
// general and floating-point register sets, the thread pointer and the
// watch registers; and the stops around a traced system call.
#include <drelm/ptrace.h>
#include <drelm/errno.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/string.h>
#include <asm/cpu-features.h>
#include <asm/cpu-info.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>

namespace {

enum : long {
    TRACE_PEEKTEXT = 1,
    TRACE_PEEKDATA = 2,
    TRACE_PEEKUSR = 3,
    TRACE_POKETEXT = 4,
    TRACE_POKEDATA = 5,
    TRACE_POKEUSR = 6,
    TRACE_GETREGS = 12,
    TRACE_SETREGS = 13,
    TRACE_GETFPREGS = 14,
    TRACE_SETFPREGS = 15,
    TRACE_GET_THREAD_AREA = 25,
    TRACE_GET_WATCH_REGS = 0xd0,
    TRACE_SET_WATCH_REGS = 0xd1,
};

// Register numbers of the single-register requests.
enum : unsigned long {
    FPR_BASE = 32,
    PC = 64,
    CAUSE = 65,
    BADVADDR = 66,
    MMHI = 67,
    MMLO = 68,
    FPC_CSR = 69,
    FPC_EIR = 70,
    DSP_BASE = 71,
    DSP_CONTROL = 77,
};

constexpr unsigned int PT_TRACESYSGOOD = 0x1u << PT_OPT_FLAG_SHIFT;

struct user_regs_set {
    unsigned long long slot[38];
};
static_assert(sizeof(user_regs_set) == 304);

struct user_fpregs_set {
    unsigned long long fpr[32];
    u32 fcsr;
    u32 fir;
};
static_assert(sizeof(user_fpregs_set) == 264);

struct user_watch_set {
    u32 style;
    u32 pad;
    u32 watchlo[8];
    u16 watchhi[8];
    u16 watch_masks[8];
    u32 num_valid;
    u32 pad2[9];
};
static_assert(sizeof(user_watch_set) == 112 && offsetof(user_watch_set, watchlo) == 8 &&
              offsetof(user_watch_set, watchhi) == 40 && offsetof(user_watch_set, watch_masks) == 56 &&
              offsetof(user_watch_set, num_valid) == 72);

bool used_math(task_struct* t) { return t->task_flags & TSKF_USED_MATH; }

// The 32-bit view of FP register k: halves of the 64-bit slots.
u32* fpr_word(task_struct* child, unsigned long k)
{
    auto* slots = reinterpret_cast<u32*>(child->thread.fpu.fpr);
    return (k & 1) ? &slots[(k - 1) * 2 + 1] : &slots[k * 2];
}

// This platform emulates the FPU, so there is no live register file to
// save first and no implementation register to read.
u32 fpu_implementation(void) { return 0; }

long peek_user(task_struct* child, unsigned long addr, unsigned long data)
{
    pt_regs* regs = task_pt_regs(child);
    unsigned long tmp = 0;

    if (!access_ok(VERIFY_WRITE, data, 4))
        return -EFAULT;
    if (addr < 32) {
        tmp = regs->regs[addr];
    } else if (addr < FPR_BASE + 32) {
        tmp = used_math(child) ? *fpr_word(child, addr - FPR_BASE) : 0xffffffff;
    } else {
        switch (addr) {
        case PC: tmp = regs->cp0_epc; break;
        case CAUSE: tmp = regs->cp0_cause; break;
        case BADVADDR: tmp = regs->cp0_badvaddr; break;
        case MMHI: tmp = regs->hi; break;
        case MMLO: tmp = regs->lo; break;
        case FPC_CSR: tmp = child->thread.fpu.fcr31; break;
        case FPC_EIR: tmp = fpu_implementation(); break;
        default:
            if (addr >= DSP_BASE && addr <= DSP_CONTROL && cpu_has_dsp) {
                tmp = addr == DSP_CONTROL ? child->thread.dsp.dspcontrol : child->thread.dsp.dspr[addr - DSP_BASE];
                break;
            }
            return -EIO;
        }
    }
    return put_user((u32)tmp, reinterpret_cast<u32*>(data)) ? -EFAULT : 0;
}

long poke_user(task_struct* child, unsigned long addr, unsigned long data)
{
    pt_regs* regs = task_pt_regs(child);
    if (addr < 32) {
        regs->regs[addr] = data;
        return 0;
    }
    if (addr < FPR_BASE + 32) {
        // A context never used starts as all ones, as an unused one reads.
        if (!used_math(child)) {
            memset(&child->thread.fpu, 0xff, sizeof(child->thread.fpu));
            child->thread.fpu.fcr31 = 0;
        }
        *fpr_word(child, addr - FPR_BASE) = data;
        return 0;
    }
    switch (addr) {
    case PC: regs->cp0_epc = data; return 0;
    case MMHI: regs->hi = data; return 0;
    case MMLO: regs->lo = data; return 0;
    case FPC_CSR: child->thread.fpu.fcr31 = data; return 0;
    default:
        if (addr >= DSP_BASE && addr <= DSP_CONTROL && cpu_has_dsp) {
            if (addr == DSP_CONTROL)
                child->thread.dsp.dspcontrol = data;
            else
                child->thread.dsp.dspr[addr - DSP_BASE] = data;
            return 0;
        }
        return -EIO;
    }
}

long getregs(task_struct* child, void* buf)
{
    if (!access_ok(VERIFY_WRITE, buf, sizeof(user_regs_set)))
        return -EIO;
    pt_regs* regs = task_pt_regs(child);
    user_regs_set set;
    auto sext = [](unsigned long v) { return (unsigned long long)(long long)(long)v; };
    for (int i = 0; i < 32; i++)
        set.slot[i] = sext(regs->regs[i]);
    set.slot[32] = sext(regs->lo);
    set.slot[33] = sext(regs->hi);
    set.slot[34] = sext(regs->cp0_epc);
    set.slot[35] = sext(regs->cp0_badvaddr);
    set.slot[36] = sext(regs->cp0_status);
    set.slot[37] = sext(regs->cp0_cause);
    // A fault here is not reported.
    (void)copy_to_user(buf, &set, sizeof(set));
    return 0;
}

long setregs(task_struct* child, const void* buf)
{
    if (!access_ok(VERIFY_READ, buf, sizeof(user_regs_set)))
        return -EIO;
    user_regs_set set;
    if (copy_from_user(&set, buf, sizeof(set)))
        return 0;
    pt_regs* regs = task_pt_regs(child);
    for (int i = 0; i < 32; i++)
        regs->regs[i] = (unsigned long)set.slot[i];
    regs->lo = (unsigned long)set.slot[32];
    regs->hi = (unsigned long)set.slot[33];
    regs->cp0_epc = (unsigned long)set.slot[34];
    return 0;
}

long getfpregs(task_struct* child, void* buf)
{
    if (!access_ok(VERIFY_WRITE, buf, sizeof(user_fpregs_set)))
        return -EIO;
    user_fpregs_set set;
    if (used_math(child))
        memcpy(set.fpr, child->thread.fpu.fpr, sizeof(set.fpr));
    else
        memset(set.fpr, 0xff, sizeof(set.fpr));
    set.fcsr = child->thread.fpu.fcr31;
    set.fir = fpu_implementation();
    (void)copy_to_user(buf, &set, sizeof(set));
    return 0;
}

long setfpregs(task_struct* child, const void* buf)
{
    if (!access_ok(VERIFY_READ, buf, sizeof(user_fpregs_set)))
        return -EIO;
    user_fpregs_set set;
    if (copy_from_user(&set, buf, sizeof(set)))
        return 0;
    memcpy(child->thread.fpu.fpr, set.fpr, sizeof(set.fpr));
    child->thread.fpu.fcr31 = set.fcsr;
    return 0;
}

bool watch_usable(void* buf)
{
    return cpu_has_watch && current_cpu_data.watch_usable && access_ok(VERIFY_WRITE, buf, sizeof(user_watch_set));
}

long get_watch_regs(task_struct* child, void* buf)
{
    if (!watch_usable(buf))
        return -EIO;
    unsigned int n = current_cpu_data.watch_usable;
    user_watch_set set = {};
    set.style = 0;
    set.num_valid = n;
    for (unsigned int i = 0; i < n; i++) {
        set.watchlo[i] = child->thread.watch.watchlo[i];
        set.watchhi[i] = child->thread.watch.watchhi[i] & 0xfff;
        set.watch_masks[i] = current_cpu_data.watch_masks[i];
    }
    (void)copy_to_user(buf, &set, sizeof(set));
    return 0;
}

long set_watch_regs(task_struct* child, void* buf)
{
    if (!watch_usable(buf))
        return -EIO;
    unsigned int n = current_cpu_data.watch_usable;
    user_watch_set set = {};
    // A fault reading the values leaves zeros, which watch nothing.
    (void)copy_from_user(&set, buf, sizeof(set));
    for (unsigned int i = 0; i < n; i++) {
        if (set.watchlo[i] & 0x80000000u)
            return -EINVAL;
        if (set.watchhi[i] & 0xf007)
            return -EINVAL;
    }
    bool enabled = false;
    for (unsigned int i = 0; i < n; i++) {
        child->thread.watch.watchlo[i] = set.watchlo[i];
        child->thread.watch.watchhi[i] = set.watchhi[i];
        enabled |= (set.watchlo[i] & 7) != 0;
    }
    if (enabled)
        set_tsk_thread_flag(child, TIF_LOAD_WATCH);
    else
        clear_tsk_thread_flag(child, TIF_LOAD_WATCH);
    return 0;
}

void syscall_trace(void)
{
    if (!(current->trace_flags & PT_PTRACED) || !test_tsk_thread_flag(current, TIF_SYSCALL_TRACE))
        return;
    // The tracer may ask for system-call stops it can tell from others.
    ptrace_notify(SIGTRAP | ((current->trace_flags & PT_TRACESYSGOOD) ? 0x80 : 0));
    if (current->term_code) {
        send_sig(current->term_code, current, 1);
        current->term_code = 0;
    }
}

}  // namespace

extern "C" {

long arch_ptrace(task_struct* child, long request, unsigned long addr, unsigned long data)
{
    auto* datavp = reinterpret_cast<void*>(data);
    switch (request) {
    case TRACE_PEEKTEXT:
    case TRACE_PEEKDATA:
        return generic_ptrace_peekdata(child, addr, data);
    case TRACE_POKETEXT:
    case TRACE_POKEDATA:
        return generic_ptrace_pokedata(child, addr, data);
    case TRACE_PEEKUSR:
        return peek_user(child, addr, data);
    case TRACE_POKEUSR:
        return poke_user(child, addr, data);
    case TRACE_GETREGS:
        return getregs(child, datavp);
    case TRACE_SETREGS:
        return setregs(child, datavp);
    case TRACE_GETFPREGS:
        return getfpregs(child, datavp);
    case TRACE_SETFPREGS:
        return setfpregs(child, datavp);
    case TRACE_GET_THREAD_AREA:
        if (!access_ok(VERIFY_WRITE, datavp, 4))
            return -EFAULT;
        return put_user((u32)task_thread_info(child)->tp_value, static_cast<u32*>(datavp)) ? -EFAULT : 0;
    case TRACE_GET_WATCH_REGS:
        return get_watch_regs(child, reinterpret_cast<void*>(addr));
    case TRACE_SET_WATCH_REGS:
        return set_watch_regs(child, reinterpret_cast<void*>(addr));
    default:
        return ptrace_request(child, request, addr, data);
    }
}

void ptrace_disable(task_struct* child)
{
    clear_tsk_thread_flag(child, TIF_LOAD_WATCH);
}

void syscall_trace_enter(pt_regs*) { syscall_trace(); }
void syscall_trace_leave(pt_regs*) { syscall_trace(); }

}  // extern "C"
