// How a run ended, as the process reports it: an exit code per kind of
// ending and a last line on stderr naming it.
#pragma once

#include "device.h"

#include <cstdio>
#include <string>

namespace qsim {

class Machine;

struct EndingInfo {
    Ending ending;
    int exit_code;
    const char* text;  // the name on the last stderr line
    const char* meaning;  // for --help
};

inline constexpr EndingInfo kEndings[] = {
    {Ending::Restart, 0, "restart", "the kernel set the software-reset bit (0x10404014 bit 31)"},
    {Ending::Error, 1, "error", "bad option or image, an image file that could not grow (a full disk), or the "
                                "emulator was interrupted or killed by a signal"},
    {Ending::FirmwareExit, 2, "firmware exit", "the kernel called the firmware's exit; the line carries its status"},
    {Ending::Panic, 3, "panic", "\"Kernel panic - not syncing\" on UART 0 (--stop-at-panic)"},
    {Ending::FirmwarePanic, 4, "firmware-panic", "\"PANIC:\" on the firmware console (--stop-at-fw-panic)"},
    {Ending::Halt, 5, "halt", "thread 0 spun on a branch to itself in kernel mode for 10 ms, or every thread waits for ever"},
    {Ending::PowerOff, 6, "power-off", "as halt, with \"Power down.\" as the last console line"},
    {Ending::Budget, 7, "budget", "the instruction budget (--budget) is used up"},
    {Ending::Fault, 8, "fault", "host-side fault: an access to an unassigned physical address (strict mode), an "
                                "instruction fetch from outside DRAM, or an exception before the vectors exist"},
    {Ending::PowerCut, 9, "power-cut", "an injected power cut hit a NAND program or erase (--nand-fault cut,...); "
                                       "the image keeps what the chip held at that moment"},
    {Ending::Quit, 10, "quit", "the user quit: Ctrl-A x on the console's terminal, or gdb's kill"},
};

const EndingInfo& ending_info(Ending e);

// The exit code of a panic that followed init's exit when init failed (a
// status other than 0, or a signal): the ending is still a panic, but no
// normal end of a run, so a make run whose last command failed fails.
inline constexpr int kInitFailedExitCode = 11;

// What the panic line says of init's end when it failed ("init exited with
// status 1", "init was killed by signal 9"); empty for any other line.
std::string init_failure(const std::string& panic_line);

// The last stderr line for an ending, without the "qsim: " prefix, e.g.
// "firmware exit 1" or "fault at 0x10400000 (load word of ...)".  The first
// word names the ending and differs between all of them.
std::string ending_line(Ending e, int status, const std::string& detail);

// Prints what the end of a run needs on stderr (a register dump for faults and
// budget ends, statistics, the ending line) and returns the exit code.
int report_ending(const Machine& m, std::FILE* err, bool stats);

}  // namespace qsim
