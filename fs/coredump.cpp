// Core dumps.  A dump is written by the executable format's core writer;
// the decision whether to dump at all comes first, and a program whose
// format has no writer, or whose address space is not dumpable, ends
// without a dump.
#include <drelm/coredump.h>
#include <drelm/binfmts.h>
#include <drelm/mm.h>
#include <drelm/resource.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <asm/thread_info.h>

extern "C" {
char core_pattern[CORENAME_MAX_SIZE] = "core";
int core_uses_pid;
unsigned int core_pipe_limit;

void do_coredump(siginfo* info)
{
    mm_struct* mm = current->addr_space;
    coredump_params cprm = {
        .cp_siginfo = info,
        .cp_regs = current_thread_info()->regs,
        .cp_file = nullptr,
        .cp_limit = current->sig_group->limits[RLIMIT_CORE].rlim_cur,
        // The flags are read once: the dump is consistent with itself
        // even if they change meanwhile.
        .cp_mm_flags = mm ? mm->dump_flags : 0,
    };

    binfmt* fmt = mm ? mm->exec_format : nullptr;
    if (!fmt || !fmt->core_dump)
        return;
    if (!__get_dumpable(cprm.cp_mm_flags))
        return;

    // The dump itself (stopping the other users of the address space,
    // naming the file or pipe and running the format's writer) comes with
    // the first format that can write one.
}
}
