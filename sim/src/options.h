// The emulator's command line.
#pragma once

#include "board.h"
#include "machine.h"

#include <string>
#include <vector>

namespace qsim {

struct CommandLine {
    BoardConfig board;
    MachineOptions machine;
    std::string image;
    std::string script_path;  // read by the caller (the device models parse it)
    bool raw = false;         // load the image as a raw binary even if it looks like ELF
    int gdb_port = -1;
    bool stats = false;
    bool sync_media = true;  // false: --no-sync (media_sync(), image_file.h)
    std::vector<std::string> marks;  // UART 0 line prefixes to report counts at
    std::string trace_from, trace_to;  // UART 0 line prefixes that open and close the trace window
    bool help = false;
};

// Throws std::invalid_argument with a message naming the bad option, and
// ImageBusy for an output file that is an image a medium holds.
CommandLine parse_command_line(const std::vector<std::string>& args);
std::string help_text();

}  // namespace qsim
