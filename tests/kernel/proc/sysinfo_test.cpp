// The system information files of /proc: the formats tools parse.
#include <drelm/ctype.h>
#include <drelm/init.h>
#include "proc_test_util.h"

// Matches a text against a pattern where '#' stands for one or more digits.
static bool matches(const char* text, const char* pattern)
{
    // A run of digits in the text is taken whole by one '#', so "#.# " accepts "0.05 ": '#' takes
    // 0, '.' matches itself, '#' takes 05, and the space matches last.
    while (*pattern) {
        if (*pattern == '#') {
            // At least one digit is required, so ".5" fails against "#.#".
            if (!isdigit(*text))
                return false;
            while (isdigit(*text))
                text++;
            pattern++;
            continue;
        }
        // A text that ends early stops here: its terminator differs from the pattern character,
        // which the loop condition keeps non-zero, so nothing past the end is read.
        if (*text++ != *pattern++)
            return false;
    }
    // Leftover text is a mismatch too; a pattern has to cover the file down to its last newline.
    return *text == '\0';
}

KTEST_STAGE(KTEST_LATE, proc_sysinfo, formats)
{
    // The guard unmounts at the end of the scope, so it has to outlive the reads below.
    proc_mount_guard mnt("/kt-proc-sys");
    KASSERT_EQ(mnt.err, 0L);
    static char text[8192];

    KASSERT_TRUE(proc_read("/kt-proc-sys/loadavg", text, sizeof(text)) > 0);
    KEXPECT_TRUE(matches(text, "#.# #.# #.# #/# #\n"));

    KASSERT_TRUE(proc_read("/kt-proc-sys/uptime", text, sizeof(text)) > 0);
    KEXPECT_TRUE(matches(text, "#.# #.#\n"));

    KASSERT_TRUE(proc_read("/kt-proc-sys/version", text, sizeof(text)) > 0);
    KEXPECT_TRUE(!strncmp(text, "Drelm version ", 14));
    KEXPECT_TRUE(strstr(text, ") #1 SMP ") != nullptr);

    KASSERT_TRUE(proc_read("/kt-proc-sys/cmdline", text, sizeof(text)) > 0);
    // One character more than the saved line: a 5-character command line gives a text of 6.
    KEXPECT_EQ(strlen(text), strlen(saved_command_line) + 1);
    KEXPECT_TRUE(!strncmp(text, saved_command_line, strlen(saved_command_line)));

    KASSERT_TRUE(proc_read("/kt-proc-sys/meminfo", text, sizeof(text)) > 0);
    // These are prefixes, so the padding counts but the values stay open, except for VmallocTotal,
    // whose entry runs through the newline and fixes the whole line.
    static constexpr const char* mem_lines[] = {
        "MemTotal:       ", "MemFree:        ", "Cached:         ", "Slab:           ",
        "KernelStack:    ", "CommitLimit:    ", "VmallocTotal:     524084 kB\n",
        "VmallocChunk:   ",
    };
    for (const char* line : mem_lines)
        KEXPECT_TRUE(has_line(text, line));

    KASSERT_TRUE(proc_read("/kt-proc-sys/devices", text, sizeof(text)) > 0);
    KEXPECT_TRUE(!strncmp(text, "Character devices:\n", 19));
    KEXPECT_TRUE(strstr(text, "\n\nBlock devices:\n") != nullptr);
    // The extended block major is registered at start-up.
    KEXPECT_TRUE(strstr(text, "\nBlock devices:\n") < strstr(text, "259 blkext\n"));

    KASSERT_TRUE(proc_read("/kt-proc-sys/stat", text, sizeof(text)) > 0);
    // Two spaces set the summary line apart from the per-processor "cpu0 " line.
    KEXPECT_TRUE(!strncmp(text, "cpu  ", 5));
    static constexpr const char* stat_lines[] = {"cpu0 ", "intr ", "ctxt ", "btime ",
                                                 "processes ", "procs_running ", "procs_blocked ",
                                                 "softirq "};
    for (const char* line : stat_lines)
        KEXPECT_TRUE(has_line(text, line));

    KASSERT_TRUE(proc_read("/kt-proc-sys/softirqs", text, sizeof(text)) > 0);
    KEXPECT_TRUE(!strncmp(text, "                    CPU0       ", 31));
    // Names are right-aligned to 12 columns before the colon: ten spaces for HI, nine for RCU.
    KEXPECT_TRUE(has_line(text, "          HI:"));
    KEXPECT_TRUE(has_line(text, "         RCU:"));

    KASSERT_TRUE(proc_read("/kt-proc-sys/consoles", text, sizeof(text)) > 0);
    // The name column is 21 wide, then the capability and flag letters.
    KEXPECT_EQ(text[21], '-');
    // Column 23 is left unchecked.
    KEXPECT_EQ(text[22], 'W');
    KEXPECT_EQ(text[24], ' ');
    KEXPECT_EQ(text[25], '(');
}
