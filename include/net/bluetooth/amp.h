// The peer's AMP controllers as an AMP manager knows them.
#pragma once

#include <net/bluetooth/a2mp.h>

struct amp_ctrl {
    list_head list;
    atomic_t refcount;
    u8 id;
    u16 assoc_len_so_far;
    u16 assoc_rem_len;
    u16 assoc_len;
    u8* assoc;
};

extern "C" {

amp_ctrl* amp_ctrl_add(amp_mgr* mgr, u8 id);
amp_ctrl* amp_ctrl_lookup(amp_mgr* mgr, u8 id);
void amp_ctrl_get(amp_ctrl* ctrl);
int amp_ctrl_put(amp_ctrl* ctrl);
void amp_ctrl_list_flush(amp_mgr* mgr);

} // extern "C"
