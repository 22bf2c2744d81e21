// Helpers the NOR command sets share: command words, the records behind a
// device, the programming voltage and sleeping on a chip set.
#pragma once

#include <drelm/mtd/cfi.h>
#include <drelm/mtd/mtd.h>

#include <drelm/sched.h>
#include <drelm/wait.h>

namespace cfi_cmdset {

// A command byte in every chip's lane.
inline map_word CMD(map_info* map, cfi_private* cfi, u8 cmd) { return cfi_build_cmd(cmd, map, cfi); }

inline cfi_private* cfi_of(map_info* map) { return static_cast<cfi_private*>(map->fldrv_priv); }
inline map_info* map_of(mtd_info* mtd) { return static_cast<map_info*>(mtd->priv); }

inline void enable_vpp(map_info* map)
{
    if (map->set_vpp)
        map->set_vpp(map, 1);
}

inline void disable_vpp(map_info* map)
{
    if (map->set_vpp)
        map->set_vpp(map, 0);
}

// Sleeps until someone wakes the chip's queue; the chip mutex is held on
// entry and on return, and released while asleep.
inline void sleep_on_chip(flchip* chip)
{
    DECLARE_WAITQUEUE(wait, current);
    set_current_state(TASK_UNINTERRUPTIBLE);
    add_wait_queue(&chip->wq, &wait);
    mutex_unlock(&chip->mutex);
    schedule();
    remove_wait_queue(&chip->wq, &wait);
    mutex_lock(&chip->mutex);
}

}  // namespace cfi_cmdset
