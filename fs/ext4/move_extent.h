// Moving extents between two files of one volume (online defragmentation).
#pragma once

#include "ext4.h"

// The move-extent request, exchanged with the caller in both directions.
struct move_extent {
    u32 reserved;
    u32 donor_fd;
    u64 orig_start;
    u64 donor_start;
    u64 len;
    u64 moved_len;
};
static_assert(sizeof(move_extent) == 40, "move-extent request layout");

extern "C" int ext4_move_extents(file* o_filp, file* d_filp, u64 orig_start, u64 donor_start, u64 len,
                                 u64* moved_len);
