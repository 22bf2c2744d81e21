// One row of the per-process entry tables.
#pragma once

#include <drelm/proc_fs.h>

struct pid_file_entry {
    const char* name;
    unsigned int len;
    unsigned int mode;
    const inode_operations* iop;
    const file_operations* fop;
    proc_op op;
};

#define NOD(NAME, MODE, IOP, FOP, OP)                                         \
    {                                                                         \
        (NAME), sizeof(NAME) - 1, (MODE), (IOP), (FOP), OP                    \
    }
