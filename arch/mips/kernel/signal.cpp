// Signal delivery for o32 processes: the frames on the user stack, the
// restart of interrupted system calls, and the return through sigreturn.
#include <asm/bitops.h>
#include <asm/cpu-features.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/sigcontext.h>
#include <asm/uaccess.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mm_types.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/string.h>

extern "C" {
// Never returns, so the sigreturn functions call it as their last step, once regs holds the
// complete restored user state.
__noreturn void mips_syscall_exit_frame(pt_regs* regs);
void task_work_run(void);
int fpu_emulator_save_context(sigcontext* sc);
int fpu_emulator_restore_context(sigcontext* sc);
int _save_fp_context(sigcontext* sc);
int _restore_fp_context(sigcontext* sc);

// Both hooks stay null until signal_setup runs; the callers test for null and then skip the FP
// registers without an error.
int (*save_fp_context)(sigcontext* sc);
int (*restore_fp_context)(sigcontext* sc);
}

#define SIGFPE 8
#define SIGSEGV 11

// The mask copies below move exactly four 32-bit words, so a sigset_t of another size would be cut
// short or overrun.
static_assert(sizeof(sigset_t) == 16, "frames carry a 128-bit mask");

// The user's register frame sits at the top of the kernel stack, below 32 spare bytes. It is found
// from the thread alone, so it works where no regs pointer is at hand.
static pt_regs* current_user_frame(void)
{
    return (pt_regs*)((unsigned long)current_thread_info() + THREAD_SIZE - 32 - sizeof(pt_regs));
}

static bool used_math(void) { return current->task_flags & TSKF_USED_MATH; }

// ---------------------------------------------------------------------------
// The register image.

static int copy_fp_to_sigcontext(sigcontext* sc)
{
    if (!save_fp_context)
        return 0;
    // The save routine reports a fault instead of resolving it, while __put_user can bring the
    // page in. The first and last register and the status word are touched because the area may
    // straddle two pages. The zeros stored are overwritten by the next save; a touch that fails
    // ends the loop with its error.
    for (;;) {
        int err = save_fp_context(sc);
        if (!err)
            return 0;
        // The context page was not present: touch it and try again.
        err = __put_user(0u, (u32*)&sc->sc_fpregs[0]) | __put_user(0u, (u32*)&sc->sc_fpregs[31]) |
              __put_user(0u, &sc->sc_fpc_csr);
        if (err)
            return err;
    }
}

// Every slot is a 64-bit word whose upper half is 0 on this 32-bit
// processor; the stores share one error word.
extern "C" int setup_sigcontext(pt_regs* regs, sigcontext* sc)
{
    int err = 0;
    // The value goes to the lower-addressed word and the zero to the one after it, which is the
    // little-endian layout of a 64-bit slot.
    auto put64 = [&err](u64* slot, u32 v) {
        __put_user_word_err(v, (u32*)slot, err);
        __put_user_word_err(0, (u32*)slot + 1, err);
    };
    put64(&sc->sc_pc, (u32)regs->cp0_epc);
    // Register 0 reads as zero on the processor, but its slot in regs doubles as the saved
    // system-call number, so a constant is written rather than that field.
    put64(&sc->sc_regs[0], 0);
#pragma clang loop unroll(full)
    for (int i = 1; i < 32; i++)
        put64(&sc->sc_regs[i], (u32)regs->regs[i]);
    put64(&sc->sc_mdhi, (u32)regs->hi);
    put64(&sc->sc_mdlo, (u32)regs->lo);

    // This word tells restore_sigcontext whether the FP part of the frame holds anything; without
    // it the FP slots are left unwritten.
    u32 math = used_math() ? 1 : 0;
    __put_user_word_err(math, &sc->sc_used_math, err);
    if (math)
        err |= copy_fp_to_sigcontext(sc);
    return err;
}

// An exception that is enabled and pending in the saved FP status would
// trap at once on restore: it is cleared and reported as SIGFPE instead.
extern "C" int fpcsr_pending(u32* fpcsr)
{
    u32 csr;
    int err = __get_user(csr, fpcsr);
    if (err)
        return err;
    // Enable bits 7-11 shifted left by 5 line up with the pending bits 12-16; bit 17 has no enable
    // bit and always counts. For csr 0x8400, enabled is 0x28000, the test finds 0x8000, and 0x400
    // is written back with SIGFPE as the result.
    u32 enabled = (1u << 17) | ((csr & 0xf80) << 5);
    if (csr & enabled) {
        csr &= ~enabled;
        err = __put_user(csr, fpcsr);
        return err ? err : SIGFPE;
    }
    return 0;
}

// The callers read the result in three ways: negative means a bad frame, 0 means done, and a
// positive value is a signal to force once the registers are back.
extern "C" int restore_sigcontext(pt_regs* regs, sigcontext* sc)
{
    int err = 0;
    u32 v;

    // A handler has run since the interrupted call, so a restart block it left behind must not be
    // resumed later.
    current_thread_info()->restart_block.fn = do_no_restart_syscall;

    // A slot that cannot be read restores as 0; the rest is still read.
    auto load = [&err](u32* src) { return __get_user_word_err(src, err); };
    regs->cp0_epc = load((u32*)&sc->sc_pc);
    regs->hi = load((u32*)&sc->sc_mdhi);
    regs->lo = load((u32*)&sc->sc_mdlo);
#pragma clang loop unroll(full)
    for (int i = 1; i < 32; i++)
        regs->regs[i] = load((u32*)&sc->sc_regs[i]);

    // The frame, not the thread's present state, decides whether the thread counts as an FP user
    // from here on.
    v = load(&sc->sc_used_math);
    if (v)
        current->task_flags |= TSKF_USED_MATH;
    else
        current->task_flags &= ~TSKF_USED_MATH;

    if (v) {
        // An unreadable general register ends the restore before any FP state is loaded.
        if (err)
            return err;
        // Must come before the FP restore: it clears the pending bits in the user's copy, which is
        // what the restore then loads. Loading them first would trap in the kernel.
        int sig = fpcsr_pending(&sc->sc_fpc_csr);
        if (sig < 0)
            return sig;
        if (restore_fp_context) {
            // Same retry as when saving, but reading is enough to bring the pages in, since the
            // restore does not write to them.
            for (;;) {
                int e = restore_fp_context(sc);
                if (!e)
                    break;
                u32 dummy;
                e = __get_user(dummy, (u32*)&sc->sc_fpregs[0]) | __get_user(dummy, (u32*)&sc->sc_fpregs[31]) |
                    __get_user(dummy, &sc->sc_fpc_csr);
                if (e)
                    return e;
            }
        }
        // Either 0 or SIGFPE; in the second case the FP registers have been restored as well.
        return sig;
    }
    // Without an FP context the thread gives up the FPU it may own.
    if (cpu_has_fpu && test_bit(TIF_USEDFPU, &current_thread_info()->flags)) {
        // The saved status, the thread flag and the live status register must agree. Clearing the
        // enable bit in the saved frame is what makes the next FP instruction in user mode trap
        // instead of using registers the thread no longer owns.
        current_user_frame()->cp0_status &= ~ST0_CU1;
        clear_bit(TIF_USEDFPU, &current_thread_info()->flags);
        write_c0_status(read_c0_status() & ~ST0_CU1);
    }
    return err;
}

// ---------------------------------------------------------------------------
// Frames.

static void* get_sigframe(sig_action* ka, pt_regs* regs, size_t frame_size)
{
    // The 32 bytes below the stack pointer stay untouched: the FP
    // emulator's delay-slot trampoline lives there.
    unsigned long sp = regs->regs[29] - 32;
    // The alternate stack is entered from its high end because stacks grow down. A thread already
    // on it continues below its current position, or a nested signal would overwrite the frame of
    // the first.
    if ((ka->sa_flags & SA_ONSTACK) && current->altstack_size && !on_sig_stack(sp))
        sp = current->altstack_base + current->altstack_size;
    // Rounding down keeps the 8-byte alignment the 64-bit slots need. With a user stack pointer of
    // 0x7fff1004 and a frame of 0x100 bytes, sp is 0x7fff0fe4 and the frame starts at 0x7fff0ee0.
    return (void*)((sp - frame_size) & ~7UL);
}

static int copy_mask_to_user(user_sigmask* dst, const sigset_t* set)
{
    int err = 0;
    for (int i = 0; i < 4; i++)
        err |= __put_user((u32)set->sig[i], &dst->sig[i]);
    return err;
}

// The caller checks the range with access_ok first. A word that cannot be read becomes 0, and the
// callers discard the whole mask on error.
static int copy_mask_from_user(sigset_t* set, const user_sigmask* src)
{
    int err = 0;
    for (int i = 0; i < 4; i++) {
        u32 w = 0;
        err |= __get_user(w, &src->sig[i]);
        set->sig[i] = w;
    }
    return err;
}

// Call this only after the frame has been written, since it overwrites registers that
// setup_sigcontext saves. Register 31 makes the handler return into the sigreturn stub, and
// register 25 must hold the entry address because position-independent o32 code derives its global
// pointer from it.
static void enter_handler(pt_regs* regs, void* sig_return, sig_action* ka, int signr, unsigned long arg1,
                          unsigned long arg2, void* frame)
{
    regs->regs[4] = signr;
    regs->regs[5] = arg1;
    regs->regs[6] = arg2;
    regs->regs[29] = (unsigned long)frame;
    regs->regs[31] = (unsigned long)sig_return;
    regs->cp0_epc = regs->regs[25] = (unsigned long)ka->sa_handler;
}

static int setup_frame(void* sig_return, sig_action* ka, pt_regs* regs, int signr, sigset_t* set)
{
    auto* frame = (sigframe*)get_sigframe(ka, regs, sizeof(sigframe));
    // Starting at 1 sends a failed access_ok down the same path as a failed copy.
    int err = 1;
    if (access_ok(VERIFY_WRITE, frame, sizeof(*frame)))
        err = setup_sigcontext(regs, &frame->sf_sc) | copy_mask_to_user(&frame->sf_mask, set);
    // regs is still unchanged here, and the error keeps handle_signal from reporting the signal as
    // delivered.
    if (err) {
        force_sigsegv(signr, current);
        return -EFAULT;
    }
    enter_handler(regs, sig_return, ka, signr, 0, (unsigned long)&frame->sf_sc, frame);
    return 0;
}

static int setup_rt_frame(void* sig_return, sig_action* ka, pt_regs* regs, int signr, sigset_t* set,
                          siginfo* info)
{
    auto* frame = (rt_sigframe*)get_sigframe(ka, regs, sizeof(rt_sigframe));
    int err = 1;
    if (access_ok(VERIFY_WRITE, frame, sizeof(*frame))) {
        err = copy_siginfo_to_user((siginfo*)frame->rs_info, info);
        err |= __put_user(0u, &frame->rs_uc.uc_flags);
        err |= __put_user(0u, &frame->rs_uc.uc_link);
        // The stack pointer passed is the interrupted one, not the address of the new frame.
        err |= __save_altstack((stack_t*)&frame->rs_uc.uc_stack, regs->regs[29]);
        err |= setup_sigcontext(regs, &frame->rs_uc.uc_mcontext);
        err |= copy_mask_to_user(&frame->rs_uc.uc_sigmask, set);
    }
    if (err) {
        force_sigsegv(signr, current);
        return -EFAULT;
    }
    enter_handler(regs, sig_return, ka, signr, (unsigned long)frame->rs_info,
                  (unsigned long)&frame->rs_uc, frame);
    return 0;
}

// The offsets are added to the vDSO base to reach the two return stubs; restart is the call number
// do_signal loads to resume through the restart block.
extern "C" const struct mips_abi mips_abi = {
    .setup_frame = setup_frame,
    .signal_return_offset = 0,
    .setup_rt_frame = setup_rt_frame,
    .rt_signal_return_offset = 8,
    .restart = 4253,
};

// ---------------------------------------------------------------------------
// Delivery.

// The number of the indirect call, syscall(number, ...).
constexpr unsigned long NR_INDIRECT_SYSCALL = 4000;

// The syscall instruction runs again with the saved number and arguments.
// A call made through syscall() left its arguments shifted down by one in
// the frame (and its number in regs[27]); it runs again the way it was
// made, so that the arguments that come from the user stack line up once
// more.
static void restart_syscall(pt_regs* regs)
{
    // The moves run from register 7 downwards so that each value is read before it is overwritten.
    // For syscall(4003, a, b, c) the frame holds a, b, c in 4-6 and 4003 in 27; afterwards 4-7
    // hold 4003, a, b, c.
    if (regs->regs[0] == NR_INDIRECT_SYSCALL) {
        regs->regs[7] = regs->regs[6];
        regs->regs[6] = regs->regs[5];
        regs->regs[5] = regs->regs[4];
        regs->regs[4] = regs->regs[27];
    } else {
        // Register 7 carries the error flag on return from a system call, so the fourth argument
        // comes back from its saved copy.
        regs->regs[7] = regs->regs[26];
    }
    regs->regs[2] = regs->regs[0];
    // The saved address is already past the 4-byte syscall instruction; stepping back makes it
    // execute again.
    regs->cp0_epc -= 4;
}

static unsigned long vdso_base(void)
{
    mm_struct* mm = current->addr_space;
    return mm ? (unsigned long)mm->mmu_context.vdso : 0;
}

static void handle_signal(int sig, siginfo* info, sig_action* ka, pt_regs* regs)
{
    thread_info* ti = current_thread_info();
    // When a call such as sigsuspend has installed a temporary mask, the frame must carry the mask
    // from before it, so that sigreturn brings that one back.
    sigset_t* oldset = test_bit(TIF_RESTORE_SIGMASK, &ti->flags) ? &current->restore_mask
                                                                 : &current->blocked_mask;
    // A nonzero slot 0 means a system call was interrupted. This is settled before the frame is
    // built, so the frame saves the adjusted registers and the restart happens after the handler
    // returns.
    if (regs->regs[0]) {
        switch (regs->regs[2]) {
        case ERESTART_RESTARTBLOCK:
        case ERESTARTNOHAND:
            regs->regs[2] = EINTR;
            break;
        case ERESTARTSYS:
            if (!(ka->sa_flags & SA_RESTART)) {
                regs->regs[2] = EINTR;
                break;
            }
            [[fallthrough]];
        case ERESTARTNOINTR:
            restart_syscall(regs);
        }
        // Cleared only after restart_syscall has read it. If it stayed set, another pass could
        // move the return address back a second time.
        regs->regs[0] = 0;
    }

    const struct mips_abi* abi = current->thread.abi ? current->thread.abi : &mips_abi;
    int ret;
    if (ka->sa_flags & SA_SIGINFO)
        ret = abi->setup_rt_frame((void*)(vdso_base() + abi->rt_signal_return_offset), ka, regs, sig, oldset,
                                  info);
    else
        ret = abi->setup_frame((void*)(vdso_base() + abi->signal_return_offset), ka, regs, sig, oldset);
    if (ret == 0)
        signal_delivered(sig, info, ka, regs, 0);
}

extern "C" void do_signal(pt_regs* regs)
{
    siginfo info;
    sig_action ka;

    int signr = get_signal_to_deliver(&info, &ka, regs, nullptr);
    if (signr > 0) {
        handle_signal(signr, &info, &ka, regs);
        return;
    }

    // No handler runs, so these calls restart whatever any SA_RESTART flag says, and the program
    // does not notice the interruption.
    if (regs->regs[0]) {
        switch (regs->regs[2]) {
        case ERESTARTNOHAND:
        case ERESTARTSYS:
        case ERESTARTNOINTR:
            restart_syscall(regs);
            break;
        case ERESTART_RESTARTBLOCK: {
            const struct mips_abi* abi = current->thread.abi ? current->thread.abi : &mips_abi;
            // The original call is not repeated: the restart number replaces it, so that the call
            // continues through restart_block.fn, for example with only the remaining time.
            regs->regs[2] = abi->restart;
            regs->regs[7] = regs->regs[26];
            regs->cp0_epc -= 4;
            break;
        }
        }
        regs->regs[0] = 0;
    }

    // With a handler the old mask travels in its frame; without one it has to be put back here.
    if (test_and_clear_bit(TIF_RESTORE_SIGMASK, &current_thread_info()->flags))
        __set_current_blocked(&current->restore_mask);
}

extern "C" void do_notify_resume(pt_regs* regs, void*, u32 thread_info_flags)
{
    // Delivery writes to user memory and may sleep on a page fault, so interrupts must be on
    // first.
    local_irq_enable();
    if (thread_info_flags & _TIF_SIGPENDING)
        do_signal(regs);
    if (thread_info_flags & _TIF_NOTIFY_RESUME) {
        // Cleared before the work runs, so a request raised meanwhile sets the bit again and is
        // not lost.
        clear_bit(TIF_NOTIFY_RESUME, &current_thread_info()->flags);
        if (current->work_list)
            task_work_run();
    }
}

// ---------------------------------------------------------------------------
// System calls.  sigreturn and rt_sigreturn take the caller's frame as their
// stack and leave through the full system-call exit.

__asm__(".text\n"
        ".globl sys_sigreturn\n"
        ".type sys_sigreturn, @function\n"
        "sys_sigreturn:\n\t"
        ".set push\n\t.set noreorder\n\t"
        "j sys_sigreturn_frame\n\t"
        " move $4, $29\n\t"
        ".set pop\n"
        ".size sys_sigreturn, . - sys_sigreturn\n"
        ".globl sys_rt_sigreturn\n"
        ".type sys_rt_sigreturn, @function\n"
        "sys_rt_sigreturn:\n\t"
        ".set push\n\t.set noreorder\n\t"
        "j sys_rt_sigreturn_frame\n\t"
        " move $4, $29\n\t"
        ".set pop\n"
        ".size sys_rt_sigreturn, . - sys_rt_sigreturn\n");

static void bad_frame(void) { force_sig(SIGSEGV, current); }

extern "C" void sys_sigreturn_frame(pt_regs* regs)
{
    // The stub passes its own stack pointer as regs, while register 29 inside regs is the user's,
    // which must again equal the frame address set by enter_handler.
    auto* frame = (sigframe*)regs->regs[29];
    sigset_t blocked;
    if (!access_ok(VERIFY_READ, frame, sizeof(*frame)) || copy_mask_from_user(&blocked, &frame->sf_mask)) {
        bad_frame();
        return;
    }
    set_current_blocked(&blocked);
    int sig = restore_sigcontext(regs, &frame->sf_sc);
    if (sig < 0) {
        bad_frame();
        return;
    }
    // Forced after the restore, so the signal applies to the resumed context and not to the
    // handler's.
    if (sig)
        force_sig(sig, current);
    mips_syscall_exit_frame(regs);
}

extern "C" void sys_rt_sigreturn_frame(pt_regs* regs)
{
    auto* frame = (rt_sigframe*)regs->regs[29];
    sigset_t set;
    if (!access_ok(VERIFY_READ, frame, sizeof(*frame)) || copy_mask_from_user(&set, &frame->rs_uc.uc_sigmask)) {
        bad_frame();
        return;
    }
    set_current_blocked(&set);
    int sig = restore_sigcontext(regs, &frame->rs_uc.uc_mcontext);
    if (sig < 0) {
        bad_frame();
        return;
    }
    if (sig)
        force_sig(sig, current);
    // frame was taken from register 29 before the restore replaced it, so it still points at the
    // signal frame; reading the register again here would not.
    if (restore_altstack((const stack_t*)&frame->rs_uc.uc_stack)) {
        bad_frame();
        return;
    }
    mips_syscall_exit_frame(regs);
}

extern "C" long sys_sigaction(int sig, const user_sigaction* act, user_sigaction* oact)
{
    sig_action new_ka, old_ka;
    if (act) {
        u32 mask0;
        if (!access_ok(VERIFY_READ, act, sizeof(*act)))
            return -EFAULT;
        void* handler;
        unsigned int flags;
        int err = __get_user(handler, (void* const*)&act->sa_handler);
        err |= __get_user(flags, &act->sa_flags);
        err |= __get_user(mask0, (const u32*)&act->sa_mask);
        if (err)
            return -EFAULT;
        // Only the first mask word is taken from the caller; the zeroing leaves signals above 32
        // out of the mask.
        memset(&new_ka, 0, sizeof(new_ka));
        new_ka.sa_handler = handler;
        new_ka.sa_flags = flags;
        new_ka.sa_mask.sig[0] = mask0;
    }

    // Either pointer may be null, to query or to set only. A fault while copying the old action
    // out does not undo the new one.
    int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
    if (ret)
        return ret;

    if (oact) {
        if (!access_ok(VERIFY_WRITE, oact, sizeof(*oact)))
            return -EFAULT;
        u32* mask = (u32*)&oact->sa_mask;
        int err = __put_user((unsigned int)old_ka.sa_flags, &oact->sa_flags);
        err |= __put_user(old_ka.sa_handler, (void**)&oact->sa_handler);
        err |= __put_user((u32)old_ka.sa_mask.sig[0], mask);
        err |= __put_user(0u, mask + 1);
        err |= __put_user(0u, mask + 2);
        err |= __put_user(0u, mask + 3);
        if (err)
            return -EFAULT;
    }
    return 0;
}

// This older call has no size argument, so the full mask size is supplied for it.
extern "C" long sys_sigsuspend(sigset_t* uset) { return sys_rt_sigsuspend(uset, sizeof(sigset_t)); }

// ---------------------------------------------------------------------------
// FP context hooks: the hardware routines with an FPU, the emulator's
// context otherwise.

static int smp_save_fp_context(sigcontext* sc)
{
    if (cpu_has_fpu)
        return _save_fp_context(sc);
    return fpu_emulator_save_context(sc);
}

static int smp_restore_fp_context(sigcontext* sc)
{
    if (cpu_has_fpu)
        return _restore_fp_context(sc);
    return fpu_emulator_restore_context(sc);
}

static int __init signal_setup(void)
{
    save_fp_context = smp_save_fp_context;
    restore_fp_context = smp_restore_fp_context;
    return 0;
}
// Until this initcall has run, signal frames carry no FP registers.
arch_initcall(signal_setup);
