// Records of the peer's AMP controllers, one list per AMP manager.
#include <net/bluetooth/amp.h>

#include <drelm/bug.h>
#include <drelm/slab.h>

extern "C" {

void amp_ctrl_get(amp_ctrl* ctrl)
{
    WARN_ON(atomic_read(&ctrl->refcount) == 0);
    atomic_inc(&ctrl->refcount);
}

int amp_ctrl_put(amp_ctrl* ctrl)
{
    if (!atomic_dec_and_test(&ctrl->refcount))
        return 0;
    kfree(ctrl->assoc);
    kfree(ctrl);
    return 1;
}

amp_ctrl* amp_ctrl_add(amp_mgr* mgr, u8 id)
{
    auto* ctrl = static_cast<amp_ctrl*>(kzalloc(sizeof(amp_ctrl), GFP_KERNEL));
    if (!ctrl)
        return nullptr;
    atomic_set(&ctrl->refcount, 1);
    ctrl->id = id;
    mutex_lock(&mgr->amp_ctrls_lock);
    list_add(&ctrl->list, &mgr->amp_ctrls);
    mutex_unlock(&mgr->amp_ctrls_lock);
    return ctrl;
}

amp_ctrl* amp_ctrl_lookup(amp_mgr* mgr, u8 id)
{
    amp_ctrl* found = nullptr;
    mutex_lock(&mgr->amp_ctrls_lock);
    for (amp_ctrl* c : list_entries(&mgr->amp_ctrls, &amp_ctrl::list)) {
        if (c->id == id) {
            amp_ctrl_get(c);
            found = c;
            break;
        }
    }
    mutex_unlock(&mgr->amp_ctrls_lock);
    return found;
}

void amp_ctrl_list_flush(amp_mgr* mgr)
{
    mutex_lock(&mgr->amp_ctrls_lock);
    while (!list_empty(&mgr->amp_ctrls)) {
        amp_ctrl* c = list_first_entry(&mgr->amp_ctrls, amp_ctrl, list);
        list_del(&c->list);
        amp_ctrl_put(c);
    }
    mutex_unlock(&mgr->amp_ctrls_lock);
}

} // extern "C"
