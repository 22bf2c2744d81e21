// The video controls framework: handlers with an id-sorted list and a hash
// of control references, value checks with rounding, clusters set as one
// (auto clusters whose manual controls go inactive in automatic mode),
// current and new values kept apart, and control-change events.
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/media/v4d2-ctrls.h>
#include <drelm/media/v4d2-device.h>
#include <drelm/media/v4d2-fh.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>

struct v4d2_ctrl_helper {
    v4d2_ctrl_ref* mref;
    v4d2_ctrl* ctrl;
    u32 next;
};

namespace {

bool is_cur_manual(const v4d2_ctrl* master) { return master->is_auto && master->cur.val == master->manual_mode_value; }
bool is_new_manual(const v4d2_ctrl* master) { return master->is_auto && master->val.val == master->manual_mode_value; }
bool type_is_menu(int t) { return t == V4D2_CTRL_TYPE_MENU || t == V4D2_CTRL_TYPE_INTEGER_MENU; }
// The mask covers items 0 to 31 only; a wider shift would wrap around.
bool in_skip_mask(u32 mask, s32 item) { return (u32)item < 32 && (mask & (1U << item)); }

int handler_set_err(v4d2_ctrl_handler* hdl, int err)
{
    if (hdl->error == 0)
        hdl->error = err;
    return err;
}

void fill_event(v4d2_event* ev, v4d2_ctrl* ctrl, u32 changes)
{
    memset(ev->reserved, 0, sizeof(ev->reserved));
    ev->type = V4D2_EVENT_CTRL;
    ev->id = ctrl->id;
    ev->u.ctrl.changes = changes;
    ev->u.ctrl.type = ctrl->type;
    ev->u.ctrl.flags = ctrl->flags;
    if (ctrl->type == V4D2_CTRL_TYPE_STRING)
        ev->u.ctrl.value64 = 0;
    else
        ev->u.ctrl.value64 = ctrl->cur.val64;
    ev->u.ctrl.minimum = ctrl->minimum;
    ev->u.ctrl.maximum = ctrl->maximum;
    ev->u.ctrl.step = type_is_menu(ctrl->type) ? 1 : ctrl->step;
    ev->u.ctrl.default_value = ctrl->default_value;
}

void send_event(v4d2_fh* fh, v4d2_ctrl* ctrl, u32 changes)
{
    if (list_empty(&ctrl->ev_subs))
        return;
    v4d2_event ev = {};
    fill_event(&ev, ctrl, changes);
    for (v4d2_subscribed_event* sev : list_entries(&ctrl->ev_subs, &v4d2_subscribed_event::node))
        if (sev->fh != fh || (sev->flags & V4D2_EVENT_SUB_FL_ALLOW_FEEDBACK))
            v4d2_event_queue_fh(sev->fh, &ev);
}

// The new value of a string control lives in the record's allocation.
bool cluster_changed(v4d2_ctrl* master)
{
    bool diff = false;
    for (unsigned i = 0; !diff && i < master->ncontrols; i++) {
        v4d2_ctrl* ctrl = master->cluster[i];
        if (!ctrl)
            continue;
        switch (ctrl->type) {
        case V4D2_CTRL_TYPE_BUTTON:
            return true;
        case V4D2_CTRL_TYPE_STRING:
            diff = strcmp(ctrl->cur.string, ctrl->val.string);
            break;
        case V4D2_CTRL_TYPE_INTEGER64:
            diff = ctrl->val.val64 != ctrl->cur.val64;
            break;
        default:
            diff = ctrl->val.val != ctrl->cur.val;
            break;
        }
    }
    return diff;
}

void cur_to_new(v4d2_ctrl* ctrl)
{
    if (!ctrl)
        return;
    if (ctrl->type == V4D2_CTRL_TYPE_STRING)
        strcpy(ctrl->val.string, ctrl->cur.string);
    else
        ctrl->val.val64 = ctrl->cur.val64;
}

void new_to_cur(v4d2_fh* fh, v4d2_ctrl* ctrl, u32 ch_flags)
{
    if (!ctrl)
        return;
    bool changed;
    switch (ctrl->type) {
    case V4D2_CTRL_TYPE_BUTTON:
        changed = true;
        break;
    case V4D2_CTRL_TYPE_STRING:
        changed = strcmp(ctrl->val.string, ctrl->cur.string);
        strcpy(ctrl->cur.string, ctrl->val.string);
        break;
    case V4D2_CTRL_TYPE_INTEGER64:
        changed = ctrl->val.val64 != ctrl->cur.val64;
        ctrl->cur.val64 = ctrl->val.val64;
        break;
    default:
        changed = ctrl->val.val != ctrl->cur.val;
        ctrl->cur.val = ctrl->val.val;
        break;
    }
    if (ch_flags & V4D2_EVENT_CTRL_CH_FLAGS) {
        // The automatic mode of the cluster's master decides.
        ctrl->flags &= ~(V4D2_CTRL_FLAG_INACTIVE | V4D2_CTRL_FLAG_VOLATILE);
        if (!is_cur_manual(ctrl->cluster[0])) {
            ctrl->flags |= V4D2_CTRL_FLAG_INACTIVE;
            if (ctrl->cluster[0]->has_volatiles)
                ctrl->flags |= V4D2_CTRL_FLAG_VOLATILE;
        }
        fh = nullptr;
    }
    if (changed || ch_flags) {
        // A handle is skipped only for controls of its own request.
        if (!ctrl->is_new)
            fh = nullptr;
        send_event(fh, ctrl, (changed ? V4D2_EVENT_CTRL_CH_VALUE : 0) | ch_flags);
        if (changed && ctrl->call_notify && ctrl->handler->notify)
            ctrl->handler->notify(ctrl, ctrl->handler->notify_priv);
    }
}

int validate_new(const v4d2_ctrl* ctrl, v4d2_ctrl_value* c)
{
    switch (ctrl->type) {
    case V4D2_CTRL_TYPE_INTEGER: {
        s32 val = c->val + (s32)(ctrl->step / 2);
        if (val < ctrl->minimum)
            val = ctrl->minimum;
        if (val > ctrl->maximum)
            val = ctrl->maximum;
        u32 offset = (u32)val - (u32)ctrl->minimum;
        offset = ctrl->step * (offset / ctrl->step);
        c->val = ctrl->minimum + (s32)offset;
        return 0;
    }
    case V4D2_CTRL_TYPE_BOOLEAN:
        c->val = !!c->val;
        return 0;
    case V4D2_CTRL_TYPE_MENU:
    case V4D2_CTRL_TYPE_INTEGER_MENU:
        if (c->val < ctrl->minimum || c->val > ctrl->maximum)
            return -ERANGE;
        if (in_skip_mask(ctrl->menu_skip_mask, c->val))
            return -EINVAL;
        if (ctrl->type == V4D2_CTRL_TYPE_MENU && ctrl->qmenu[c->val][0] == '\0')
            return -EINVAL;
        return 0;
    case V4D2_CTRL_TYPE_BITMASK:
        c->val &= ctrl->maximum;
        return 0;
    case V4D2_CTRL_TYPE_BUTTON:
    case V4D2_CTRL_TYPE_CTRL_CLASS:
        c->val = 0;
        return 0;
    case V4D2_CTRL_TYPE_INTEGER64:
        return 0;
    case V4D2_CTRL_TYPE_STRING: {
        size_t len = strlen(c->string);
        if ((s32)len < ctrl->minimum)
            return -ERANGE;
        if ((len - ctrl->minimum) % ctrl->step)
            return -ERANGE;
        return 0;
    }
    }
    return -EINVAL;
}

int check_range(v4d2_ctrl_type type, s32 min, s32 max, u32 step, s32 def)
{
    switch (type) {
    case V4D2_CTRL_TYPE_BOOLEAN:
        if (step != 1 || max > 1 || min < 0)
            return -ERANGE;
        [[fallthrough]];
    case V4D2_CTRL_TYPE_INTEGER:
        if (step == 0 || min > max || def < min || def > max)
            return -ERANGE;
        return 0;
    case V4D2_CTRL_TYPE_BITMASK:
        if (step || min || !max || (def & ~max))
            return -ERANGE;
        return 0;
    case V4D2_CTRL_TYPE_MENU:
    case V4D2_CTRL_TYPE_INTEGER_MENU:
        if (min > max || def < min || def > max)
            return -ERANGE;
        if (in_skip_mask(step, def))
            return -EINVAL;
        return 0;
    case V4D2_CTRL_TYPE_STRING:
        if (min > max || min < 0 || step < 1 || def)
            return -ERANGE;
        return 0;
    default:
        return 0;
    }
}

// Caller holds hdl->lock.
v4d2_ctrl_ref* find_private_ref(v4d2_ctrl_handler* hdl, u32 id)
{
    id -= V4D2_CID_PRIVATE_BASE;
    for (v4d2_ctrl_ref* ref : list_entries(&hdl->ctrl_refs, &v4d2_ctrl_ref::node)) {
        if (V4D2_CTRL_ID2CLASS(ref->ctrl->id) == V4D2_CTRL_CLASS_USER && V4D2_CTRL_DRIVER_PRIV(ref->ctrl->id)) {
            if (ref->ctrl->type == V4D2_CTRL_TYPE_INTEGER64 || ref->ctrl->type == V4D2_CTRL_TYPE_STRING)
                continue;
            if (id == 0)
                return ref;
            id--;
        }
    }
    return nullptr;
}

v4d2_ctrl_ref* find_ref(v4d2_ctrl_handler* hdl, u32 id)
{
    id &= V4D2_CTRL_ID_MASK;
    if (id >= V4D2_CID_PRIVATE_BASE)
        return find_private_ref(hdl, id);
    if (hdl->cached && hdl->cached->ctrl->id == id)
        return hdl->cached;
    v4d2_ctrl_ref* ref = hdl->buckets ? hdl->buckets[id % hdl->nr_of_buckets] : nullptr;
    while (ref && ref->ctrl->id != id)
        ref = ref->next;
    if (ref)
        hdl->cached = ref;
    return ref;
}

v4d2_ctrl_ref* find_ref_lock(v4d2_ctrl_handler* hdl, u32 id)
{
    if (!hdl)
        return nullptr;
    mutex_guard g(hdl->lock);
    return find_ref(hdl, id);
}

int handler_new_ref(v4d2_ctrl_handler* hdl, v4d2_ctrl* ctrl)
{
    u32 id = ctrl->id;
    u32 class_ctrl = V4D2_CTRL_ID2CLASS(id) | 1;
    if (hdl->error)
        return hdl->error;
    if (id != class_ctrl && !find_ref_lock(hdl, class_ctrl))
        if (!v4d2_ctrl_new_std(hdl, nullptr, class_ctrl, 0, 0, 0, 0))
            return hdl->error;
    if (hdl->error)
        return hdl->error;

    auto* new_ref = (v4d2_ctrl_ref*)kzalloc(sizeof(v4d2_ctrl_ref), GFP_KERNEL);
    if (!new_ref)
        return handler_set_err(hdl, -ENOMEM);
    new_ref->ctrl = ctrl;
    if (ctrl->handler == hdl) {
        // The control's one-element cluster lives in its own reference.
        ctrl->cluster = &new_ref->ctrl;
        ctrl->ncontrols = 1;
    }

    mutex_guard g(hdl->lock);
    if (list_empty(&hdl->ctrl_refs) ||
        id > list_entry(hdl->ctrl_refs.prev, v4d2_ctrl_ref, node)->ctrl->id) {
        list_add_tail(&new_ref->node, &hdl->ctrl_refs);
    } else {
        bool placed = false;
        for (v4d2_ctrl_ref* ref : list_entries(&hdl->ctrl_refs, &v4d2_ctrl_ref::node)) {
            if (ref->ctrl->id < id)
                continue;
            if (ref->ctrl->id == id) {
                // The first control keeps the id; the second one is left
                // without a reference and must not point into this one.
                if (ctrl->cluster == &new_ref->ctrl) {
                    ctrl->cluster = nullptr;
                    ctrl->ncontrols = 0;
                }
                kfree(new_ref);
                return 0;
            }
            list_add_tail(&new_ref->node, &ref->node);
            placed = true;
            break;
        }
        if (!placed)
            list_add_tail(&new_ref->node, &hdl->ctrl_refs);
    }
    unsigned bucket = id % hdl->nr_of_buckets;
    new_ref->next = hdl->buckets[bucket];
    hdl->buckets[bucket] = new_ref;
    return 0;
}

v4d2_ctrl* new_ctrl(v4d2_ctrl_handler* hdl, const v4d2_ctrl_ops* ops, u32 id, const char* name,
                    v4d2_ctrl_type type, s32 min, s32 max, u32 step, s32 def, u32 flags, const char* const* qmenu,
                    const s64* qmenu_int, void* priv)
{
    if (hdl->error)
        return nullptr;
    if (id == 0 || !name || id >= V4D2_CID_PRIVATE_BASE || (type == V4D2_CTRL_TYPE_MENU && !qmenu) ||
        (type == V4D2_CTRL_TYPE_INTEGER_MENU && !qmenu_int)) {
        handler_set_err(hdl, -ERANGE);
        return nullptr;
    }
    int err = check_range(type, min, max, step, def);
    if (err) {
        handler_set_err(hdl, err);
        return nullptr;
    }
    if (type == V4D2_CTRL_TYPE_BITMASK && ((def & ~max) || min || step)) {
        handler_set_err(hdl, -ERANGE);
        return nullptr;
    }
    if (type == V4D2_CTRL_TYPE_BUTTON)
        flags |= V4D2_CTRL_FLAG_WRITE_ONLY;
    else if (type == V4D2_CTRL_TYPE_CTRL_CLASS)
        flags |= V4D2_CTRL_FLAG_READ_ONLY;
    size_t sz_extra = type == V4D2_CTRL_TYPE_STRING ? 2 * (size_t)(max + 1) : 0;

    auto* ctrl = (v4d2_ctrl*)kzalloc(sizeof(v4d2_ctrl) + sz_extra, GFP_KERNEL);
    if (!ctrl) {
        handler_set_err(hdl, -ENOMEM);
        return nullptr;
    }
    INIT_LIST_HEAD(&ctrl->node);
    INIT_LIST_HEAD(&ctrl->ev_subs);
    ctrl->handler = hdl;
    ctrl->ops = ops;
    ctrl->id = id;
    ctrl->name = name;
    ctrl->type = type;
    ctrl->flags = flags;
    ctrl->minimum = min;
    ctrl->maximum = max;
    ctrl->step = step;
    if (type == V4D2_CTRL_TYPE_MENU)
        ctrl->qmenu = qmenu;
    else if (type == V4D2_CTRL_TYPE_INTEGER_MENU)
        ctrl->qmenu_int = qmenu_int;
    ctrl->priv = priv;
    ctrl->cur.val = ctrl->val.val = ctrl->default_value = def;
    if (type == V4D2_CTRL_TYPE_STRING) {
        ctrl->val.string = (char*)(ctrl + 1);
        ctrl->cur.string = ctrl->val.string + max + 1;
        memset(ctrl->cur.string, ' ', min);
        ctrl->cur.string[min] = '\0';
    } else {
        ctrl->cur.val64 = ctrl->val.val64 = def;
    }
    if (handler_new_ref(hdl, ctrl)) {
        kfree(ctrl);
        return nullptr;
    }
    mutex_guard g(hdl->lock);
    list_add_tail(&ctrl->node, &hdl->ctrls);
    return ctrl;
}

}  // namespace

extern "C" {

int v4d2_ctrl_handler_init(v4d2_ctrl_handler* hdl, unsigned nr_of_controls_hint)
{
    hdl->lock = &hdl->_lock;
    mutex_init(hdl->lock);
    INIT_LIST_HEAD(&hdl->ctrls);
    INIT_LIST_HEAD(&hdl->ctrl_refs);
    hdl->cached = nullptr;
    hdl->notify = nullptr;
    hdl->notify_priv = nullptr;
    hdl->nr_of_buckets = 1 + nr_of_controls_hint / 8;
    hdl->buckets = (v4d2_ctrl_ref**)kzalloc(sizeof(hdl->buckets[0]) * hdl->nr_of_buckets, GFP_KERNEL);
    hdl->error = hdl->buckets ? 0 : -ENOMEM;
    return hdl->error;
}
EXPORT_SYMBOL(v4d2_ctrl_handler_init);

void v4d2_ctrl_handler_free(v4d2_ctrl_handler* hdl)
{
    if (!hdl || !hdl->buckets)
        return;
    mutex_guard g(hdl->lock);
    while (!list_empty(&hdl->ctrl_refs)) {
        v4d2_ctrl_ref* ref = list_first_entry(&hdl->ctrl_refs, v4d2_ctrl_ref, node);
        list_del(&ref->node);
        kfree(ref);
    }
    while (!list_empty(&hdl->ctrls)) {
        v4d2_ctrl* ctrl = list_first_entry(&hdl->ctrls, v4d2_ctrl, node);
        while (!list_empty(&ctrl->ev_subs))
            list_del_init(ctrl->ev_subs.next);
        list_del(&ctrl->node);
        kfree(ctrl);
    }
    kfree(hdl->buckets);
    hdl->buckets = nullptr;
    hdl->cached = nullptr;
    hdl->error = 0;
}
EXPORT_SYMBOL(v4d2_ctrl_handler_free);

v4d2_ctrl* v4d2_ctrl_new_custom(v4d2_ctrl_handler* hdl, const v4d2_ctrl_config* cfg, void* priv)
{
    const char* name = cfg->name;
    const char* const* qmenu = cfg->qmenu;
    const s64* qmenu_int = cfg->qmenu_int;
    v4d2_ctrl_type type = cfg->type;
    u32 flags = cfg->flags;
    s32 min = cfg->min, max = cfg->max, def = cfg->def;
    s32 step = cfg->step;
    if (!name)
        v4d2_ctrl_fill(cfg->id, &name, &type, &min, &max, &step, &def, &flags);
    bool is_menu = type_is_menu(type);
    if (is_menu)
        WARN_ON(step);
    else
        WARN_ON(cfg->menu_skip_mask);
    if (type == V4D2_CTRL_TYPE_MENU && !qmenu)
        qmenu = v4d2_ctrl_get_menu(cfg->id);
    else if (type == V4D2_CTRL_TYPE_INTEGER_MENU && !qmenu_int) {
        handler_set_err(hdl, -EINVAL);
        return nullptr;
    }
    v4d2_ctrl* ctrl = new_ctrl(hdl, cfg->ops, cfg->id, name, type, min, max, is_menu ? cfg->menu_skip_mask : step,
                               def, flags, qmenu, qmenu_int, priv);
    if (ctrl)
        ctrl->is_private = cfg->is_private;
    return ctrl;
}
EXPORT_SYMBOL(v4d2_ctrl_new_custom);

v4d2_ctrl* v4d2_ctrl_new_std(v4d2_ctrl_handler* hdl, const v4d2_ctrl_ops* ops, u32 id, s32 min, s32 max, u32 step,
                             s32 def)
{
    const char* name;
    v4d2_ctrl_type type;
    u32 flags;
    s32 s = step;
    v4d2_ctrl_fill(id, &name, &type, &min, &max, &s, &def, &flags);
    if (type_is_menu(type)) {
        handler_set_err(hdl, -EINVAL);
        return nullptr;
    }
    return new_ctrl(hdl, ops, id, name, type, min, max, s, def, flags, nullptr, nullptr, nullptr);
}
EXPORT_SYMBOL(v4d2_ctrl_new_std);

v4d2_ctrl* v4d2_ctrl_new_std_menu(v4d2_ctrl_handler* hdl, const v4d2_ctrl_ops* ops, u32 id, s32 max, s32 mask,
                                  s32 def)
{
    const char* const* qmenu = v4d2_ctrl_get_menu(id);
    const char* name;
    v4d2_ctrl_type type;
    s32 min, step;
    u32 flags;
    v4d2_ctrl_fill(id, &name, &type, &min, &max, &step, &def, &flags);
    if (type != V4D2_CTRL_TYPE_MENU) {
        handler_set_err(hdl, -EINVAL);
        return nullptr;
    }
    return new_ctrl(hdl, ops, id, name, type, 0, max, mask, def, flags, qmenu, nullptr, nullptr);
}
EXPORT_SYMBOL(v4d2_ctrl_new_std_menu);

v4d2_ctrl* v4d2_ctrl_new_std_menu_items(v4d2_ctrl_handler* hdl, const v4d2_ctrl_ops* ops, u32 id, s32 max,
                                        s32 mask, s32 def, const char* const* qmenu)
{
    const char* name;
    v4d2_ctrl_type type;
    s32 min, step;
    u32 flags;
    if (v4d2_ctrl_get_menu(id)) {
        handler_set_err(hdl, -EINVAL);
        return nullptr;
    }
    v4d2_ctrl_fill(id, &name, &type, &min, &max, &step, &def, &flags);
    if (type != V4D2_CTRL_TYPE_MENU || !qmenu) {
        handler_set_err(hdl, -EINVAL);
        return nullptr;
    }
    return new_ctrl(hdl, ops, id, name, type, 0, max, mask, def, flags, qmenu, nullptr, nullptr);
}
EXPORT_SYMBOL(v4d2_ctrl_new_std_menu_items);

v4d2_ctrl* v4d2_ctrl_new_int_menu(v4d2_ctrl_handler* hdl, const v4d2_ctrl_ops* ops, u32 id, s32 max, s32 def,
                                  const s64* qmenu_int)
{
    const char* name;
    v4d2_ctrl_type type;
    s32 min, step;
    u32 flags;
    v4d2_ctrl_fill(id, &name, &type, &min, &max, &step, &def, &flags);
    if (type != V4D2_CTRL_TYPE_INTEGER_MENU) {
        handler_set_err(hdl, -EINVAL);
        return nullptr;
    }
    return new_ctrl(hdl, ops, id, name, type, 0, max, 0, def, flags, nullptr, qmenu_int, nullptr);
}
EXPORT_SYMBOL(v4d2_ctrl_new_int_menu);

v4d2_ctrl* v4d2_ctrl_add_ctrl(v4d2_ctrl_handler* hdl, v4d2_ctrl* ctrl)
{
    if (!hdl || hdl->error)
        return nullptr;
    if (!ctrl) {
        handler_set_err(hdl, -EINVAL);
        return nullptr;
    }
    if (ctrl->handler == hdl)
        return ctrl;
    return handler_new_ref(hdl, ctrl) ? nullptr : ctrl;
}
EXPORT_SYMBOL(v4d2_ctrl_add_ctrl);

int v4d2_ctrl_add_handler(v4d2_ctrl_handler* hdl, v4d2_ctrl_handler* add, bool (*filter)(const v4d2_ctrl* ctrl))
{
    if (!hdl || !add || hdl == add)
        return 0;
    if (hdl->error)
        return hdl->error;
    int ret = 0;
    mutex_guard g(add->lock);
    for (v4d2_ctrl_ref* ref : list_entries(&add->ctrl_refs, &v4d2_ctrl_ref::node)) {
        v4d2_ctrl* ctrl = ref->ctrl;
        if (ctrl->is_private || ctrl->type == V4D2_CTRL_TYPE_CTRL_CLASS)
            continue;
        if (filter && !filter(ctrl))
            continue;
        ret = handler_new_ref(hdl, ctrl);
        if (ret)
            break;
    }
    return ret;
}
EXPORT_SYMBOL(v4d2_ctrl_add_handler);

bool v4d2_ctrl_radio_filter(const v4d2_ctrl* ctrl)
{
    if (V4D2_CTRL_ID2CLASS(ctrl->id) == V4D2_CTRL_CLASS_FM_TX)
        return true;
    return ctrl->id >= V4D2_CID_AUDIO_VOLUME && ctrl->id <= V4D2_CID_AUDIO_LOUDNESS;
}
EXPORT_SYMBOL(v4d2_ctrl_radio_filter);

void v4d2_ctrl_cluster(unsigned ncontrols, v4d2_ctrl** controls)
{
    bool has_volatiles = false;
    for (unsigned i = 0; i < ncontrols; i++) {
        if (controls[i]) {
            controls[i]->cluster = controls;
            controls[i]->ncontrols = ncontrols;
            if (controls[i]->flags & V4D2_CTRL_FLAG_VOLATILE)
                has_volatiles = true;
        }
    }
    controls[0]->has_volatiles = has_volatiles;
}
EXPORT_SYMBOL(v4d2_ctrl_cluster);

void v4d2_ctrl_auto_cluster(unsigned ncontrols, v4d2_ctrl** controls, u8 manual_val, bool set_volatile)
{
    v4d2_ctrl* master = controls[0];
    WARN_ON(ncontrols <= 1);
    WARN_ON(manual_val < master->minimum || manual_val > master->maximum);
    WARN_ON(set_volatile && !(master->ops && master->ops->g_volatile_ctrl));
    v4d2_ctrl_cluster(ncontrols, controls);
    master->is_auto = true;
    master->has_volatiles = set_volatile;
    master->manual_mode_value = manual_val;
    master->flags |= V4D2_CTRL_FLAG_UPDATE;
    u32 flag = 0;
    if (!is_cur_manual(master))
        flag = V4D2_CTRL_FLAG_INACTIVE | (set_volatile ? V4D2_CTRL_FLAG_VOLATILE : 0);
    for (unsigned i = 1; i < ncontrols; i++)
        if (controls[i])
            controls[i]->flags |= flag;
}
EXPORT_SYMBOL(v4d2_ctrl_auto_cluster);

v4d2_ctrl* v4d2_ctrl_find(v4d2_ctrl_handler* hdl, u32 id)
{
    v4d2_ctrl_ref* ref = find_ref_lock(hdl, id);
    return ref ? ref->ctrl : nullptr;
}
EXPORT_SYMBOL(v4d2_ctrl_find);

void v4d2_ctrl_activate(v4d2_ctrl* ctrl, bool active)
{
    if (!ctrl)
        return;
    bool old;
    if (!active)
        old = test_and_set_bit(4, &ctrl->flags);
    else
        old = test_and_clear_bit(4, &ctrl->flags);
    if (old != !active)
        send_event(nullptr, ctrl, V4D2_EVENT_CTRL_CH_FLAGS);
}
EXPORT_SYMBOL(v4d2_ctrl_activate);

void v4d2_ctrl_grab(v4d2_ctrl* ctrl, bool grabbed)
{
    if (!ctrl)
        return;
    mutex_guard g(ctrl->handler->lock);
    bool old;
    if (grabbed)
        old = test_and_set_bit(1, &ctrl->flags);
    else
        old = test_and_clear_bit(1, &ctrl->flags);
    if (old != grabbed)
        send_event(nullptr, ctrl, V4D2_EVENT_CTRL_CH_FLAGS);
}
EXPORT_SYMBOL(v4d2_ctrl_grab);

void v4d2_ctrl_notify(v4d2_ctrl* ctrl, v4d2_ctrl_notify_fnc notify, void* priv)
{
    if (!ctrl)
        return;
    if (!notify) {
        ctrl->call_notify = 0;
        return;
    }
    if (WARN_ON(ctrl->handler->notify && ctrl->handler->notify != notify))
        return;
    ctrl->handler->notify = notify;
    ctrl->handler->notify_priv = priv;
    ctrl->call_notify = 1;
}
EXPORT_SYMBOL(v4d2_ctrl_notify);

}  // extern "C"

namespace {

// Caller holds the master's handler lock.
int try_or_set_cluster(v4d2_fh* fh, v4d2_ctrl* master, bool set, u32 ch_flags)
{
    for (unsigned i = 0; i < master->ncontrols; i++) {
        v4d2_ctrl* ctrl = master->cluster[i];
        if (!ctrl)
            continue;
        if (!ctrl->is_new) {
            cur_to_new(ctrl);
            continue;
        }
        if (set && (ctrl->flags & V4D2_CTRL_FLAG_GRABBED))
            return -EBUSY;
    }
    int ret = master->ops && master->ops->try_ctrl ? master->ops->try_ctrl(master) : 0;
    if (ret || !set || !cluster_changed(master))
        return ret;
    ret = master->ops && master->ops->s_ctrl ? master->ops->s_ctrl(master) : 0;
    if (ret)
        return ret;
    bool update_flag = is_cur_manual(master) != is_new_manual(master);
    for (unsigned i = 0; i < master->ncontrols; i++)
        new_to_cur(fh, master->cluster[i],
                   ch_flags | ((update_flag && i > 0) ? V4D2_EVENT_CTRL_CH_FLAGS : 0));
    return 0;
}

void update_from_auto_cluster(v4d2_ctrl* master)
{
    for (unsigned i = 0; i < master->ncontrols; i++)
        cur_to_new(master->cluster[i]);
    if (!master->ops || !master->ops->g_volatile_ctrl || !master->ops->g_volatile_ctrl(master))
        for (unsigned i = 1; i < master->ncontrols; i++)
            if (master->cluster[i])
                master->cluster[i]->is_new = 1;
}

int set_ctrl(v4d2_fh* fh, v4d2_ctrl* ctrl, s32 val, u32 ch_flags)
{
    v4d2_ctrl* master = ctrl->cluster[0];
    if (ctrl->type == V4D2_CTRL_TYPE_STRING)
        return -EINVAL;
    for (unsigned i = 0; i < master->ncontrols; i++)
        if (master->cluster[i])
            master->cluster[i]->is_new = 0;
    // The automatic values read now become the first manual ones.
    if (master->is_auto && master->has_volatiles && ctrl == master && !is_cur_manual(master) &&
        val == master->manual_mode_value)
        update_from_auto_cluster(master);
    ctrl->val.val = val;
    ctrl->is_new = 1;
    return try_or_set_cluster(fh, master, true, ch_flags);
}

int set_ctrl_lock(v4d2_fh* fh, v4d2_ctrl* ctrl, s32* val)
{
    v4d2_ctrl_value v = {};
    v.val = *val;
    int ret = validate_new(ctrl, &v);
    if (ret)
        return ret;
    // A control whose id was taken by another has no cluster.
    if (!ctrl->cluster)
        return -EINVAL;
    mutex_guard g(ctrl->cluster[0]->handler->lock);
    ret = set_ctrl(fh, ctrl, v.val, 0);
    if (!ret)
        *val = ctrl->cur.val;
    return ret;
}

int get_ctrl(v4d2_ctrl* ctrl, v4d2_ext_control* c)
{
    // A control whose id was taken by another has no cluster: it stands alone.
    v4d2_ctrl* master = ctrl->cluster ? ctrl->cluster[0] : ctrl;
    if (ctrl->flags & V4D2_CTRL_FLAG_WRITE_ONLY)
        return -EACCES;
    mutex_guard g(master->handler->lock);
    int ret = 0;
    if (ctrl->flags & V4D2_CTRL_FLAG_VOLATILE) {
        for (unsigned i = 0; i < master->ncontrols; i++)
            cur_to_new(master->cluster[i]);
        if (master->ops && master->ops->g_volatile_ctrl)
            ret = master->ops->g_volatile_ctrl(master);
        if (!ret)
            c->value64 = ctrl->val.val64;
    } else {
        c->value64 = ctrl->cur.val64;
    }
    return ret;
}

int prepare_ext_ctrls(v4d2_ctrl_handler* hdl, v4d2_ext_controls* cs, v4d2_ctrl_helper* helpers)
{
    bool have_clusters = false;
    for (u32 i = 0; i < cs->count; i++) {
        v4d2_ext_control* c = &cs->controls[i];
        u32 id = c->id & V4D2_CTRL_ID_MASK;
        cs->error_idx = i;
        if (cs->ctrl_class && V4D2_CTRL_ID2CLASS(id) != cs->ctrl_class)
            return -EINVAL;
        if (id >= V4D2_CID_PRIVATE_BASE)
            return -EINVAL;
        v4d2_ctrl_ref* ref = find_ref_lock(hdl, id);
        if (!ref)
            return -EINVAL;
        v4d2_ctrl* ctrl = ref->ctrl;
        if ((ctrl->flags & V4D2_CTRL_FLAG_DISABLED) || !ctrl->cluster)
            return -EINVAL;
        if (ctrl->cluster[0]->ncontrols > 1)
            have_clusters = true;
        if (ctrl->cluster[0] != ctrl)
            ref = find_ref_lock(hdl, ctrl->cluster[0]->id);
        helpers[i].mref = ref;
        helpers[i].ctrl = ctrl;
        helpers[i].next = 0;
    }
    if (!have_clusters)
        return 0;
    mutex_guard g(hdl->lock);
    for (u32 i = 0; i < cs->count; i++)
        if (helpers[i].mref)
            helpers[i].mref->helper = nullptr;
    for (u32 i = 0; i < cs->count; i++) {
        v4d2_ctrl_ref* mref = helpers[i].mref;
        if (!mref)
            continue;
        if (mref->helper) {
            mref->helper->next = i;
            helpers[i].mref = nullptr;
        }
        mref->helper = &helpers[i];
    }
    return 0;
}

int class_check(v4d2_ctrl_handler* hdl, u32 ctrl_class)
{
    if (ctrl_class == 0)
        return list_empty(&hdl->ctrl_refs) ? -EINVAL : 0;
    return find_ref_lock(hdl, ctrl_class | 1) ? 0 : -EINVAL;
}

// Copies a caller's string into buf (maximum + 1 bytes) and terminates it;
// a string that fills the buffer without its own end is too long.
int string_from_user(const v4d2_ext_control* c, const v4d2_ctrl* ctrl, char* buf)
{
    u32 size = c->size;
    if (size == 0)
        return -ERANGE;
    if (size > (u32)ctrl->maximum + 1)
        size = ctrl->maximum + 1;
    if (copy_from_user(buf, c->string, size))
        return -EFAULT;
    char last = buf[size - 1];
    buf[size - 1] = 0;
    if (strlen(buf) == (size_t)ctrl->maximum && last)
        return -ERANGE;
    return 0;
}

// A string value is checked on a private copy, so that a refusal comes
// before any cluster of the request has been touched.
int check_user_string(const v4d2_ext_control* c, const v4d2_ctrl* ctrl)
{
    char* buf = (char*)kmalloc((size_t)ctrl->maximum + 1, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    int ret = string_from_user(c, ctrl, buf);
    if (!ret) {
        v4d2_ctrl_value v = {};
        v.string = buf;
        ret = validate_new(ctrl, &v);
    }
    kfree(buf);
    return ret;
}

int validate_ctrls(v4d2_ext_controls* cs, v4d2_ctrl_helper* helpers, bool set)
{
    for (u32 i = 0; i < cs->count; i++) {
        v4d2_ctrl* ctrl = helpers[i].ctrl;
        cs->error_idx = i;
        if (ctrl->flags & V4D2_CTRL_FLAG_READ_ONLY)
            return -EACCES;
        if (set && (ctrl->flags & V4D2_CTRL_FLAG_GRABBED))
            return -EBUSY;
        if (ctrl->type == V4D2_CTRL_TYPE_STRING) {
            int ret = check_user_string(&cs->controls[i], ctrl);
            if (ret)
                return ret;
            continue;
        }
        v4d2_ctrl_value v = {};
        if (ctrl->type == V4D2_CTRL_TYPE_INTEGER64)
            v.val64 = cs->controls[i].value64;
        else
            v.val = cs->controls[i].value;
        int ret = validate_new(ctrl, &v);
        if (ret)
            return ret;
    }
    return 0;
}

int user_to_new(v4d2_ext_control* c, v4d2_ctrl* ctrl)
{
    switch (ctrl->type) {
    case V4D2_CTRL_TYPE_INTEGER64:
        ctrl->val.val64 = c->value64;
        return 0;
    case V4D2_CTRL_TYPE_STRING: {
        int ret = string_from_user(c, ctrl, ctrl->val.string);
        if (ret)
            return ret;
        v4d2_ctrl_value v = ctrl->val;
        return validate_new(ctrl, &v);
    }
    default:
        ctrl->val.val = c->value;
        return validate_new(ctrl, &ctrl->val);
    }
}

int new_to_user(v4d2_ext_control* c, v4d2_ctrl* ctrl, bool use_cur)
{
    v4d2_ctrl_value* v = use_cur ? &ctrl->cur : &ctrl->val;
    switch (ctrl->type) {
    case V4D2_CTRL_TYPE_STRING: {
        u32 len = strlen(v->string);
        if (c->size < len + 1) {
            c->size = use_cur ? len + 1 : ctrl->maximum + 1;
            return -ENOSPC;
        }
        return copy_to_user(c->string, v->string, len + 1) ? -EFAULT : 0;
    }
    case V4D2_CTRL_TYPE_INTEGER64:
        c->value64 = v->val64;
        return 0;
    default:
        c->value = v->val;
        return 0;
    }
}

int try_set_ext_ctrls(v4d2_fh* fh, v4d2_ctrl_handler* hdl, v4d2_ext_controls* cs, bool set)
{
    cs->error_idx = cs->count;
    cs->ctrl_class = V4D2_CTRL_ID2CLASS(cs->ctrl_class);
    if (!hdl)
        return -EINVAL;
    if (cs->count == 0)
        return class_check(hdl, cs->ctrl_class);

    v4d2_ctrl_helper helper[4];
    v4d2_ctrl_helper* helpers = helper;
    if (cs->count > 4) {
        helpers = (v4d2_ctrl_helper*)kmalloc(sizeof(helper[0]) * cs->count, GFP_KERNEL);
        if (!helpers)
            return -ENOMEM;
    }
    int ret = prepare_ext_ctrls(hdl, cs, helpers);
    if (!ret)
        ret = validate_ctrls(cs, helpers, set);
    if (ret && set)
        cs->error_idx = cs->count;

    for (u32 i = 0; !ret && i < cs->count; i++) {
        if (!helpers[i].mref)
            continue;
        cs->error_idx = i;
        v4d2_ctrl* master = helpers[i].mref->ctrl;
        mutex_guard g(master->handler->lock);
        for (unsigned j = 0; j < master->ncontrols; j++)
            if (master->cluster[j])
                master->cluster[j]->is_new = 0;

        if (master->is_auto && master->has_volatiles && !is_cur_manual(master)) {
            s32 new_auto_val = master->manual_mode_value + 1;
            u32 tmp_idx = i;
            do {
                if (helpers[tmp_idx].ctrl == master)
                    new_auto_val = cs->controls[tmp_idx].value;
                tmp_idx = helpers[tmp_idx].next;
            } while (tmp_idx);
            if (new_auto_val == master->manual_mode_value)
                update_from_auto_cluster(master);
        }

        u32 idx = i;
        do {
            ret = user_to_new(&cs->controls[idx], helpers[idx].ctrl);
            if (ret)
                break;
            helpers[idx].ctrl->is_new = 1;
            idx = helpers[idx].next;
        } while (!ret && idx);
        if (!ret)
            ret = try_or_set_cluster(fh, master, set, 0);
        if (!ret) {
            idx = i;
            do {
                ret = new_to_user(&cs->controls[idx], helpers[idx].ctrl, false);
                idx = helpers[idx].next;
            } while (!ret && idx);
        }
    }
    if (cs->count > 4)
        kfree(helpers);
    return ret;
}

}  // namespace

extern "C" {

int v4d2_queryctrl(v4d2_ctrl_handler* hdl, struct v4d2_queryctrl* qc)
{
    u32 id = qc->id & V4D2_CTRL_ID_MASK;
    if (!hdl)
        return -EINVAL;
    v4d2_ctrl_ref* ref;
    {
        mutex_guard g(hdl->lock);
        ref = find_ref(hdl, id);
        if ((qc->id & V4D2_CTRL_FLAG_NEXT_CTRL) && !list_empty(&hdl->ctrl_refs)) {
            if (id >= list_entry(hdl->ctrl_refs.prev, v4d2_ctrl_ref, node)->ctrl->id) {
                ref = nullptr;
            } else if (ref) {
                ref = list_entry(ref->node.next, v4d2_ctrl_ref, node);
            } else {
                ref = nullptr;
                for (v4d2_ctrl_ref* r : list_entries(&hdl->ctrl_refs, &v4d2_ctrl_ref::node)) {
                    if (id < r->ctrl->id) {
                        ref = r;
                        break;
                    }
                }
            }
        }
    }
    if (!ref)
        return -EINVAL;
    v4d2_ctrl* ctrl = ref->ctrl;
    memset(qc, 0, sizeof(*qc));
    qc->id = id >= V4D2_CID_PRIVATE_BASE ? id : ctrl->id;
    strlcpy((char*)qc->name, ctrl->name, sizeof(qc->name));
    qc->minimum = ctrl->minimum;
    qc->maximum = ctrl->maximum;
    qc->default_value = ctrl->default_value;
    qc->step = type_is_menu(ctrl->type) ? 1 : ctrl->step;
    qc->flags = ctrl->flags;
    qc->type = ctrl->type;
    return 0;
}
EXPORT_SYMBOL(v4d2_queryctrl);

int v4d2_querymenu(v4d2_ctrl_handler* hdl, struct v4d2_querymenu* qm)
{
    v4d2_ctrl* ctrl = v4d2_ctrl_find(hdl, qm->id);
    u32 i = qm->index;
    if (!ctrl)
        return -EINVAL;
    qm->reserved = 0;
    switch (ctrl->type) {
    case V4D2_CTRL_TYPE_MENU:
        if (!ctrl->qmenu)
            return -EINVAL;
        break;
    case V4D2_CTRL_TYPE_INTEGER_MENU:
        if (!ctrl->qmenu_int)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    if ((s32)i < ctrl->minimum || (s32)i > ctrl->maximum)
        return -EINVAL;
    if (in_skip_mask(ctrl->menu_skip_mask, (s32)i))
        return -EINVAL;
    if (ctrl->type == V4D2_CTRL_TYPE_MENU) {
        if (!ctrl->qmenu[i] || ctrl->qmenu[i][0] == '\0')
            return -EINVAL;
        strlcpy((char*)qm->name, ctrl->qmenu[i], sizeof(qm->name));
    } else {
        qm->value = ctrl->qmenu_int[i];
    }
    return 0;
}
EXPORT_SYMBOL(v4d2_querymenu);

int v4d2_g_ext_ctrls(v4d2_ctrl_handler* hdl, v4d2_ext_controls* cs)
{
    cs->error_idx = cs->count;
    cs->ctrl_class = V4D2_CTRL_ID2CLASS(cs->ctrl_class);
    if (!hdl)
        return -EINVAL;
    if (cs->count == 0)
        return class_check(hdl, cs->ctrl_class);
    v4d2_ctrl_helper helper[4];
    v4d2_ctrl_helper* helpers = helper;
    if (cs->count > 4) {
        helpers = (v4d2_ctrl_helper*)kmalloc(sizeof(helper[0]) * cs->count, GFP_KERNEL);
        if (!helpers)
            return -ENOMEM;
    }
    int ret = prepare_ext_ctrls(hdl, cs, helpers);
    cs->error_idx = cs->count;
    for (u32 i = 0; !ret && i < cs->count; i++)
        if (helpers[i].ctrl->flags & V4D2_CTRL_FLAG_WRITE_ONLY)
            ret = -EACCES;
    for (u32 i = 0; !ret && i < cs->count; i++) {
        if (!helpers[i].mref)
            continue;
        v4d2_ctrl* master = helpers[i].mref->ctrl;
        cs->error_idx = i;
        mutex_guard g(master->handler->lock);
        bool use_cur = true;
        if ((master->flags & V4D2_CTRL_FLAG_VOLATILE) || (master->has_volatiles && !is_cur_manual(master))) {
            for (unsigned j = 0; j < master->ncontrols; j++)
                cur_to_new(master->cluster[j]);
            if (master->ops && master->ops->g_volatile_ctrl)
                ret = master->ops->g_volatile_ctrl(master);
            use_cur = false;
        }
        u32 idx = i;
        while (!ret) {
            ret = new_to_user(&cs->controls[idx], helpers[idx].ctrl, use_cur);
            idx = helpers[idx].next;
            if (!idx)
                break;
        }
    }
    if (cs->count > 4)
        kfree(helpers);
    return ret;
}
EXPORT_SYMBOL(v4d2_g_ext_ctrls);

int v4d2_try_ext_ctrls(v4d2_ctrl_handler* hdl, v4d2_ext_controls* cs) { return try_set_ext_ctrls(nullptr, hdl, cs, false); }
EXPORT_SYMBOL(v4d2_try_ext_ctrls);

int v4d2_s_ext_ctrls(v4d2_fh* fh, v4d2_ctrl_handler* hdl, v4d2_ext_controls* cs)
{
    return try_set_ext_ctrls(fh, hdl, cs, true);
}
EXPORT_SYMBOL(v4d2_s_ext_ctrls);

int v4d2_g_ctrl(v4d2_ctrl_handler* hdl, v4d2_control* control)
{
    v4d2_ctrl* ctrl = v4d2_ctrl_find(hdl, control->id);
    if (!ctrl || !ctrl->cluster || ctrl->type == V4D2_CTRL_TYPE_INTEGER64 || ctrl->type == V4D2_CTRL_TYPE_STRING)
        return -EINVAL;
    v4d2_ext_control c = {};
    int ret = get_ctrl(ctrl, &c);
    control->value = c.value;
    return ret;
}
EXPORT_SYMBOL(v4d2_g_ctrl);

int v4d2_s_ctrl(v4d2_fh* fh, v4d2_ctrl_handler* hdl, v4d2_control* control)
{
    v4d2_ctrl* ctrl = v4d2_ctrl_find(hdl, control->id);
    if (!ctrl || ctrl->type == V4D2_CTRL_TYPE_INTEGER64 || ctrl->type == V4D2_CTRL_TYPE_STRING)
        return -EINVAL;
    if (ctrl->flags & V4D2_CTRL_FLAG_READ_ONLY)
        return -EACCES;
    return set_ctrl_lock(fh, ctrl, &control->value);
}
EXPORT_SYMBOL(v4d2_s_ctrl);

s32 v4d2_ctrl_g_ctrl(v4d2_ctrl* ctrl)
{
    WARN_ON(ctrl->type == V4D2_CTRL_TYPE_INTEGER64 || ctrl->type == V4D2_CTRL_TYPE_STRING);
    v4d2_ext_control c = {};
    get_ctrl(ctrl, &c);
    return c.value;
}
EXPORT_SYMBOL(v4d2_ctrl_g_ctrl);

s64 v4d2_ctrl_g_ctrl_int64(v4d2_ctrl* ctrl)
{
    WARN_ON(ctrl->type != V4D2_CTRL_TYPE_INTEGER64);
    v4d2_ext_control c = {};
    get_ctrl(ctrl, &c);
    return c.value64;
}
EXPORT_SYMBOL(v4d2_ctrl_g_ctrl_int64);

int v4d2_ctrl_s_ctrl(v4d2_ctrl* ctrl, s32 val)
{
    WARN_ON(ctrl->type == V4D2_CTRL_TYPE_INTEGER64 || ctrl->type == V4D2_CTRL_TYPE_STRING);
    return set_ctrl_lock(nullptr, ctrl, &val);
}
EXPORT_SYMBOL(v4d2_ctrl_s_ctrl);

int v4d2_ctrl_s_ctrl_int64(v4d2_ctrl* ctrl, s64 val)
{
    WARN_ON(ctrl->type != V4D2_CTRL_TYPE_INTEGER64);
    mutex_guard g(ctrl->handler->lock);
    if (!ctrl->cluster)
        return -EINVAL;
    for (unsigned i = 0; i < ctrl->cluster[0]->ncontrols; i++)
        if (ctrl->cluster[0]->cluster[i])
            ctrl->cluster[0]->cluster[i]->is_new = 0;
    ctrl->val.val64 = val;
    ctrl->is_new = 1;
    return try_or_set_cluster(nullptr, ctrl->cluster[0], true, 0);
}
EXPORT_SYMBOL(v4d2_ctrl_s_ctrl_int64);

int v4d2_ctrl_modify_range(v4d2_ctrl* ctrl, s32 min, s32 max, u32 step, s32 def)
{
    switch (ctrl->type) {
    case V4D2_CTRL_TYPE_INTEGER:
    case V4D2_CTRL_TYPE_BOOLEAN:
    case V4D2_CTRL_TYPE_MENU:
    case V4D2_CTRL_TYPE_INTEGER_MENU:
    case V4D2_CTRL_TYPE_BITMASK:
        break;
    default:
        return -EINVAL;
    }
    int ret = check_range(ctrl->type, min, max, step, def);
    if (ret)
        return ret;
    mutex_guard g(ctrl->handler->lock);
    ctrl->minimum = min;
    ctrl->maximum = max;
    ctrl->step = step;
    ctrl->default_value = def;
    v4d2_ctrl_value v = ctrl->cur;
    if (validate_new(ctrl, &v))
        v.val = def;
    if (v.val != ctrl->cur.val && ctrl->cluster) {
        for (unsigned i = 0; i < ctrl->cluster[0]->ncontrols; i++)
            if (ctrl->cluster[0]->cluster[i])
                ctrl->cluster[0]->cluster[i]->is_new = 0;
        ret = set_ctrl(nullptr, ctrl, v.val, V4D2_EVENT_CTRL_CH_RANGE);
    } else {
        send_event(nullptr, ctrl, V4D2_EVENT_CTRL_CH_RANGE);
    }
    return ret;
}
EXPORT_SYMBOL(v4d2_ctrl_modify_range);

int v4d2_ctrl_handler_setup(v4d2_ctrl_handler* hdl)
{
    if (!hdl)
        return 0;
    mutex_guard g(hdl->lock);
    for (v4d2_ctrl* ctrl : list_entries(&hdl->ctrls, &v4d2_ctrl::node))
        ctrl->done = 0;
    for (v4d2_ctrl* ctrl : list_entries(&hdl->ctrls, &v4d2_ctrl::node)) {
        if (!ctrl->cluster)
            continue;
        v4d2_ctrl* master = ctrl->cluster[0];
        if (ctrl->done || ctrl->type == V4D2_CTRL_TYPE_BUTTON || (ctrl->flags & V4D2_CTRL_FLAG_READ_ONLY))
            continue;
        for (unsigned i = 0; i < master->ncontrols; i++) {
            if (master->cluster[i]) {
                cur_to_new(master->cluster[i]);
                master->cluster[i]->is_new = 1;
                master->cluster[i]->done = 1;
            }
        }
        int ret = master->ops && master->ops->s_ctrl ? master->ops->s_ctrl(master) : 0;
        if (ret)
            return ret;
    }
    return 0;
}
EXPORT_SYMBOL(v4d2_ctrl_handler_setup);

void v4d2_ctrl_handler_log_status(v4d2_ctrl_handler* hdl, const char* prefix)
{
    if (!hdl)
        return;
    if (!prefix)
        prefix = "";
    size_t len = strlen(prefix);
    const char* colon = len && prefix[len - 1] != ' ' ? ": " : "";
    mutex_guard g(hdl->lock);
    for (v4d2_ctrl* ctrl : list_entries(&hdl->ctrls, &v4d2_ctrl::node)) {
        if (ctrl->flags & (V4D2_CTRL_FLAG_DISABLED | V4D2_CTRL_FLAG_WRITE_ONLY) ||
            ctrl->type == V4D2_CTRL_TYPE_CTRL_CLASS)
            continue;
        printk(KERN_INFO "%s%s%s: ", prefix, colon, ctrl->name);
        switch (ctrl->type) {
        case V4D2_CTRL_TYPE_INTEGER:
            printk(KERN_CONT "%d", ctrl->cur.val);
            break;
        case V4D2_CTRL_TYPE_BOOLEAN:
            printk(KERN_CONT "%s", ctrl->cur.val ? "true" : "false");
            break;
        case V4D2_CTRL_TYPE_MENU:
            printk(KERN_CONT "%s", ctrl->qmenu[ctrl->cur.val]);
            break;
        case V4D2_CTRL_TYPE_INTEGER_MENU:
            printk(KERN_CONT "%lld", ctrl->qmenu_int[ctrl->cur.val]);
            break;
        case V4D2_CTRL_TYPE_BITMASK:
            printk(KERN_CONT "0x%08x", ctrl->cur.val);
            break;
        case V4D2_CTRL_TYPE_INTEGER64:
            printk(KERN_CONT "%lld", ctrl->cur.val64);
            break;
        case V4D2_CTRL_TYPE_STRING:
            printk(KERN_CONT "%s", ctrl->cur.string);
            break;
        default:
            printk(KERN_CONT "unknown type %d", ctrl->type);
            break;
        }
        if (ctrl->flags & V4D2_CTRL_FLAG_INACTIVE)
            printk(KERN_CONT " inactive");
        if (ctrl->flags & V4D2_CTRL_FLAG_GRABBED)
            printk(KERN_CONT " grabbed");
        if (ctrl->flags & V4D2_CTRL_FLAG_VOLATILE)
            printk(KERN_CONT " volatile");
        printk(KERN_CONT "\n");
    }
}
EXPORT_SYMBOL(v4d2_ctrl_handler_log_status);

}  // extern "C"

namespace {

int v4d2_ctrl_add_event(v4d2_subscribed_event* sev, unsigned elems)
{
    v4d2_ctrl* ctrl = v4d2_ctrl_find(sev->fh->ctrl_handler, sev->id);
    if (!ctrl)
        return -EINVAL;
    mutex_guard g(ctrl->handler->lock);
    list_add_tail(&sev->node, &ctrl->ev_subs);
    if (ctrl->type != V4D2_CTRL_TYPE_CTRL_CLASS && (sev->flags & V4D2_EVENT_SUB_FL_SEND_INITIAL)) {
        v4d2_event ev = {};
        u32 changes = V4D2_EVENT_CTRL_CH_FLAGS;
        if (!(ctrl->flags & V4D2_CTRL_FLAG_WRITE_ONLY))
            changes |= V4D2_EVENT_CTRL_CH_VALUE;
        fill_event(&ev, ctrl, changes);
        sev->elems = elems;
        v4d2_event_queue_fh(sev->fh, &ev);
    }
    return 0;
}

void v4d2_ctrl_del_event(v4d2_subscribed_event* sev)
{
    v4d2_ctrl* ctrl = v4d2_ctrl_find(sev->fh->ctrl_handler, sev->id);
    if (!ctrl)
        return;
    mutex_guard g(ctrl->handler->lock);
    list_del(&sev->node);
}

}  // namespace

extern "C" {

void v4d2_ctrl_replace(v4d2_event* old, const v4d2_event* new_ev)
{
    u32 old_changes = old->u.ctrl.changes;
    old->u.ctrl = new_ev->u.ctrl;
    old->u.ctrl.changes |= old_changes;
}
EXPORT_SYMBOL(v4d2_ctrl_replace);

void v4d2_ctrl_merge(const v4d2_event* old, v4d2_event* new_ev) { new_ev->u.ctrl.changes |= old->u.ctrl.changes; }
EXPORT_SYMBOL(v4d2_ctrl_merge);

const v4d2_subscribed_event_ops v4d2_ctrl_sub_ev_ops = {
    .add = v4d2_ctrl_add_event,
    .del = v4d2_ctrl_del_event,
    .replace = v4d2_ctrl_replace,
    .merge = v4d2_ctrl_merge,
};
EXPORT_SYMBOL(v4d2_ctrl_sub_ev_ops);

int v4d2_ctrl_subscribe_event(v4d2_fh* fh, const v4d2_event_subscription* sub)
{
    if (sub->type == V4D2_EVENT_CTRL)
        return v4d2_event_subscribe(fh, sub, 0, &v4d2_ctrl_sub_ev_ops);
    return -EINVAL;
}
EXPORT_SYMBOL(v4d2_ctrl_subscribe_event);

unsigned int v4d2_ctrl_poll(file* f, poll_table_struct* wait)
{
    auto* fh = (v4d2_fh*)f->f_private;
    if (v4d2_event_pending(fh))
        return POLLPRI;
    poll_wait(f, &fh->wait, wait);
    return 0;
}
EXPORT_SYMBOL(v4d2_ctrl_poll);

}  // extern "C"

// Logging and the sub-device forms of the control calls.
extern "C" {

void v4d2_ctrl_log_status(file* f, void* fh)
{
    video_device* vfd = video_devdata(f);
    auto* vfh = (v4d2_fh*)fh;
    if (test_bit(V4D2_FL_USES_V4D2_FH, &vfd->flags) && vfd->v4d2_dev && vfh)
        v4d2_ctrl_handler_log_status(vfh->ctrl_handler, vfd->v4d2_dev->name);
}
EXPORT_SYMBOL(v4d2_ctrl_log_status);

void v4d2_ctrl_subdev_log_status(v4d2_subdev* sd) { v4d2_ctrl_handler_log_status(sd->ctrl_handler, sd->name); }
EXPORT_SYMBOL(v4d2_ctrl_subdev_log_status);

int v4d2_ctrl_subdev_subscribe_event(v4d2_subdev* sd, v4d2_fh* fh, v4d2_event_subscription* sub)
{
    if (!sd->ctrl_handler)
        return -EINVAL;
    return v4d2_ctrl_subscribe_event(fh, sub);
}
EXPORT_SYMBOL(v4d2_ctrl_subdev_subscribe_event);

int v4d2_subdev_queryctrl(v4d2_subdev* sd, struct v4d2_queryctrl* qc)
{
    if (qc->id & V4D2_CTRL_FLAG_NEXT_CTRL)
        return -EINVAL;
    return v4d2_queryctrl(sd->ctrl_handler, qc);
}
EXPORT_SYMBOL(v4d2_subdev_queryctrl);

int v4d2_subdev_querymenu(v4d2_subdev* sd, struct v4d2_querymenu* qm) { return v4d2_querymenu(sd->ctrl_handler, qm); }
EXPORT_SYMBOL(v4d2_subdev_querymenu);

int v4d2_subdev_g_ctrl(v4d2_subdev* sd, v4d2_control* ctrl) { return v4d2_g_ctrl(sd->ctrl_handler, ctrl); }
EXPORT_SYMBOL(v4d2_subdev_g_ctrl);

int v4d2_subdev_s_ctrl(v4d2_subdev* sd, v4d2_control* ctrl) { return v4d2_s_ctrl(nullptr, sd->ctrl_handler, ctrl); }
EXPORT_SYMBOL(v4d2_subdev_s_ctrl);

int v4d2_subdev_g_ext_ctrls(v4d2_subdev* sd, v4d2_ext_controls* cs) { return v4d2_g_ext_ctrls(sd->ctrl_handler, cs); }
EXPORT_SYMBOL(v4d2_subdev_g_ext_ctrls);

int v4d2_subdev_try_ext_ctrls(v4d2_subdev* sd, v4d2_ext_controls* cs)
{
    return v4d2_try_ext_ctrls(sd->ctrl_handler, cs);
}
EXPORT_SYMBOL(v4d2_subdev_try_ext_ctrls);

int v4d2_subdev_s_ext_ctrls(v4d2_subdev* sd, v4d2_ext_controls* cs)
{
    return v4d2_s_ext_ctrls(nullptr, sd->ctrl_handler, cs);
}
EXPORT_SYMBOL(v4d2_subdev_s_ext_ctrls);

}  // extern "C"
