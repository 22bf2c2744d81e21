// /proc/cpuinfo as tools read it: one block per online CPU, in the exact
// line formats, with the system type only in the first block.
#include <drelm/ctype.h>
#include <drelm/string.h>
#include "../proc/proc_test_util.h"
#include <asm/qrnlstb.h>

// Matches a text against a pattern where '#' stands for one or more digits
// and '*' for the rest of the line.
static bool matches(const char* text, const char* pattern)
{
    while (*pattern) {
        if (*pattern == '#') {
            if (!isdigit(*text))
                return false;
            while (isdigit(*text))
                text++;
            pattern++;
            continue;
        }
        if (*pattern == '*') {
            while (*text && *text != '\n')
                text++;
            pattern++;
            continue;
        }
        if (*text++ != *pattern++)
            return false;
    }
    return *text == '\0';
}

KTEST_STAGE(KTEST_LATE, cpuinfo, blocks_of_both_cpus)
{
    proc_mount_guard mnt("/kt-proc-cpu");
    KASSERT_EQ(mnt.err, 0L);
    static char text[4096];
    KASSERT_TRUE(proc_read("/kt-proc-cpu/cpuinfo", text, sizeof(text)) > 0);

    // The SoC's core: PRId 0x0002a044 without an FPU, MIPS32 release 1,
    // the wait instruction in use, no virtual-coherency exceptions.
    static const char cpu_block[] =
        "cpu model\t\t: Qrnl1300 V4.4\n"
        "BogoMIPS\t\t: #.#\n"
        "cpu MHz\t\t\t: 270.000\n"
        "wait instruction\t: yes\n"
        "microsecond timers\t: yes\n"
        "tlb_entries\t\t: #\n"
        "extra interrupt vector\t: yes\n"
        "hardware watchpoint\t: *\n"
        "isa\t\t\t: mips1 mips2 mips32r1\n"
        "ASEs implemented\t:*\n"
        "shadow register sets\t: #\n"
        "kscratch registers\t: #\n"
        "core\t\t\t: #\n"
        "VCED exceptions\t\t: not available\n"
        "VCEI exceptions\t\t: not available\n"
        "\n";
    static char expect[2048];
    snprintf(expect, sizeof(expect), "system type\t\t: %s\nprocessor\t\t: 0\n%sprocessor\t\t: 1\n%s",
             get_system_type(), cpu_block, cpu_block);
    if (!KEXPECT_TRUE(matches(text, expect)))
        printk("cpuinfo read:\n%s", text);
}
