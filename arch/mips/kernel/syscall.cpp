// The architecture's own system calls.
#include <asm/cacheflush.h>
#include <asm/cpu-features.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/pipe_fs_i.h>
#include <drelm/sched.h>
#include <asm/bitops.h>
#include <asm/syscalls.h>
#include <drelm/mm.h>

#define MIPS_FIXADE 7
#define MIPS_ATOMIC_SET 2001
#define FLUSH_CACHE 3

// The user frame of the running thread lies 32 bytes below the top of its
// kernel stack.
static pt_regs* current_user_frame(void)
{
    return (pt_regs*)((unsigned long)current_thread_info() + THREAD_SIZE - 32 - sizeof(pt_regs));
}

extern "C" long sysm_pipe(void)
{
    int fd[2];
    int error = do_pipe_flags(fd, 0);
    if (error)
        return error;
    current_user_frame()->regs[3] = fd[1];
    return fd[0];
}

extern "C" long sys_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot,
                              unsigned long flags, unsigned long fd, long offset)
{
    if (offset & 0xfff)
        return -EINVAL;
    return sys_mmap_pgoff(addr, len, prot, flags, fd, (unsigned long)(offset >> 12));
}

extern "C" long sys_mips_mmap2(unsigned long addr, unsigned long len, unsigned long prot,
                               unsigned long flags, unsigned long fd, unsigned long pgoff)
{
    return sys_mmap_pgoff(addr, len, prot, flags, fd, pgoff);
}

extern "C" long sys_set_thread_area(unsigned long addr)
{
    current_thread_info()->tp_value = addr;
    if (cpu_has_userlocal)
        __write_32bit_c0_register(4, 2, addr);
    return 0;
}

static void set_ti_flag(int bit, bool on)
{
    unsigned long* flags = &current_thread_info()->flags;
    if (on)
        set_bit(bit, flags);
    else
        clear_bit(bit, flags);
}

// Replaces a user word atomically; the old word in *old.  0 or -14.
static int atomic_set_word(unsigned long addr, unsigned long new_value, unsigned long* old)
{
    if (cpu_has_llsc) {
        unsigned long tmp;
        int err = 0;
        __asm__ __volatile__(
            ".set push\n\t"
            ".set noreorder\n"
            "1:\tll\t%[old], (%[addr])\n\t"
            "move\t%[tmp], %[newv]\n"
            "2:\tsc\t%[tmp], (%[addr])\n\t"
            "beqz\t%[tmp], 1b\n\t"
            " nop\n"
            "3:\n\t"
            ".section .fixup, \"ax\"\n"
            "4:\tli\t%[err], -14\n\t"
            "j\t3b\n\t"
            " nop\n\t"
            ".previous\n\t"
            ".section __ex_table, \"a\"\n\t"
            ".word\t1b, 4b\n\t"
            ".word\t2b, 4b\n\t"
            ".previous\n\t"
            ".set pop"
            : [old] "=&r"(*old), [tmp] "=&r"(tmp), [err] "+r"(err)
            : [addr] "r"(addr), [newv] "r"(new_value)
            : "memory");
        return err;
    }

    // Without load-linked/store-conditional the emulation's link bit tells
    // whether another emulated LL or a context switch came in between.
    do {
        ll_bit = 1;
        ll_task = current;
        if (__get_user(*old, (unsigned long*)addr) || __put_user(new_value, (unsigned long*)addr))
            return -EFAULT;
        mb();
    } while (!ll_bit);
    return 0;
}

// Called by the sys_sysmips entry with the caller's statics already in the
// frame, so the atomic-set command may leave through the full exit.
extern "C" long mips_sysmips(long cmd, long arg1, long arg2, pt_regs* regs)
{
    switch (cmd) {
    case MIPS_ATOMIC_SET: {
        unsigned long addr = arg1;
        unsigned long old;
        if ((addr & 3) || !__access_ok(addr, 4))
            return -EINVAL;
        int err = atomic_set_word(addr, arg2, &old);
        if (err)
            return err;
        // The old word goes back as a plain value: no result convention
        // applies, so a word that looks like an error number stays intact.
        regs->regs[2] = old;
        regs->regs[7] = 0;
        mips_syscall_exit_frame(regs);
    }
    case MIPS_FIXADE: {
        unsigned long flags = arg1;
        if (flags > 3)
            return -EINVAL;
        set_ti_flag(TIF_FIXADE, flags & 1);
        set_ti_flag(TIF_LOGADE, flags & 2);
        return 0;
    }
    case FLUSH_CACHE:
        __flush_cache_all();
        return 0;
    }
    return -EINVAL;
}

extern "C" long sys_cachectl(char*, int, int) { return -ENOSYS; }

extern "C" __noreturn void bad_stack(void)
{
    do_exit(11);
}
