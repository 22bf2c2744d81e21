// The state of one NOR chip set (one chip, or chips side by side on the
// bus) as the command sets arbitrate it.
#pragma once

#include <drelm/types.h>
#include <drelm/mutex.h>
#include <drelm/wait.h>

extern "C" {

enum flstate : int {
    FL_READY = 0,
    FL_STATUS = 1,
    FL_CFI_QUERY = 2,
    FL_JEDEC_QUERY = 3,
    FL_ERASING = 4,
    FL_ERASE_SUSPENDING = 5,
    FL_WRITING = 7,
    FL_WRITING_TO_BUFFER = 8,
    FL_PM_SUSPENDED = 12,
    FL_SYNCING = 13,
    FL_LOCKING = 15,
    FL_UNLOCKING = 16,
    FL_POINT = 17,
    FL_XIP_WHILE_ERASING = 18,
    FL_SHUTDOWN = 20,
};

struct flchip {
    u32 start;  // offset of the chip set in the map
    int ref_point_counter;
    flstate state;
    flstate oldstate;
    unsigned int write_suspended : 1;
    unsigned int erase_suspended : 1;
    u32 in_progress_block_addr;
    mutex mutex;
    wait_queue_head wq;
    int word_write_time;    // microseconds
    int buffer_write_time;  // microseconds
    int erase_time;         // 0002: milliseconds; 0001: microseconds
    int word_write_time_max;
    int buffer_write_time_max;
    int erase_time_max;
    void* priv;
};

}  // extern "C"
