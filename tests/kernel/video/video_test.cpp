// The video-capture core inside the kernel: node numbers and minors running
// out, requested numbers, per-parent indexes, priorities, event rings with
// merging, media-device names, and the controls framework's build errors,
// standard fills, range changes, notification and hardware set-up.
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/media/v4d2-ctrls.h>
#include <drelm/media/v4d2-device.h>
#include <drelm/media/v4d2-fh.h>
#include <drelm/media/v4d2-ioctl.h>
#include <drelm/platform_device.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// Drives the video core through its in-kernel calls and checks the results and the fields it
// leaves behind. The node tests build devices with new_node and park many of them in a shared
// array that unregister_all empties again; unregistering drops a reference, and the last one ends
// in count_release, which counts and frees. The other tests use objects on their own stack, so
// each takes them down before it returns. Callbacks report through file-wide counters.
int released;
void count_release(video_device* vdev)
{
    released++;
    kfree(vdev);
}

// Returns a zeroed node, or null when memory is short. The caller owns it until registration
// succeeds; from then on the release callback frees it, so it must not also be passed to kfree.
video_device* new_node(device* parent = nullptr)
{
    auto* vdev = (video_device*)kzalloc(sizeof(video_device), GFP_KERNEL);
    if (vdev) {
        vdev->release = count_release;
        vdev->parent = parent;
        strlcpy(vdev->name, "ktest", sizeof(vdev->name));
    }
    return vdev;
}

// Shared by the tests, with room for the 256 nodes the largest one needs. Slots are null while
// unused.
video_device* nodes[260];

// Null slots are skipped, so a test may remove single nodes first or leave gaps, and clearing each
// slot keeps a second call from touching freed nodes.
void unregister_all(int n)
{
    for (int i = 0; i < n; i++) {
        if (nodes[i])
            video_unregister_device(nodes[i]);
        nodes[i] = nullptr;
    }
}

}  // namespace

KTEST_STAGE(KTEST_LATE, video, numbers_and_minors_run_out)
{
    int n;
    for (n = 0; n < 256; n++) {
        nodes[n] = new_node();
        KASSERT_EQ(__video_register_device(nodes[n], VFL_TYPE_VBI, -1, 1, nullptr), 0);
    }
    // Numbers are handed out upwards from 0, so the 256th node gets 255 and the type is full.
    KEXPECT_EQ(nodes[255]->num, 255);
    // This node fails to register each time it is tried, so it stays with the test, is reused for
    // the later attempts and is freed by hand at the end.
    video_device* extra = new_node();
    KEXPECT_EQ(__video_register_device(extra, VFL_TYPE_VBI, -1, 1, nullptr), -ENFILE);
    KEXPECT_EQ(extra->minor, -1);
    // Reset just before the teardown, so that the count covers these 256 nodes alone.
    released = 0;
    unregister_all(256);
    KEXPECT_EQ(released, 256);

    // Mixed types run out of minors instead.
    for (n = 0; n < 256; n++) {
        nodes[n] = new_node();
        // Odd n is radio and even n is grabber, 128 of each. Neither type is near its 256 numbers,
        // nor is VBI, so the next failure can come only from the minors they share.
        KASSERT_EQ(__video_register_device(nodes[n], n & 1 ? VFL_TYPE_RADIO : VFL_TYPE_GRABBER, -1, 1, nullptr), 0);
    }
    KEXPECT_EQ(__video_register_device(extra, VFL_TYPE_VBI, -1, 1, nullptr), -ENFILE);
    unregister_all(256);
    // Minors are free again at this point, so the error is for the type itself.
    KEXPECT_EQ(__video_register_device(extra, 4, -1, 1, nullptr), -EINVAL);
    kfree(extra);
}

KTEST_STAGE(KTEST_LATE, video, requested_numbers_and_indexes)
{
    // Indexes are counted per parent device, so the nodes need a real one to share.
    platform_device* parent = platform_device_register_simple("ktest-video", -1, nullptr, 0);
    KASSERT_FALSE(IS_ERR(parent));
    for (int i = 0; i < 5; i++) {
        nodes[i] = new_node(&parent->dev);
        KASSERT_EQ(__video_register_device(nodes[i], VFL_TYPE_GRABBER, -1, 0, nullptr), 0);
        KEXPECT_EQ(nodes[i]->index, i);
    }
    // Frees number 1 and index 1 together; the two checks that follow expect different things of
    // them.
    video_unregister_device(nodes[1]);
    nodes[1] = nullptr;
    // Number 3 is taken: the next free one above it.
    video_device* want3 = new_node(&parent->dev);
    KASSERT_EQ(__video_register_device(want3, VFL_TYPE_GRABBER, 3, 0, nullptr), 0);
    // Numbers 3 and 4 are held by nodes[3] and nodes[4], so the search upwards stops at 5. The
    // index ignores the requested number and takes the lowest gap, 1.
    KEXPECT_EQ(want3->num, 5);
    KEXPECT_EQ(want3->index, 1);
    KEXPECT_STREQ(dev_name(&want3->dev), "video5");
    // Nothing free at or above 255: the lowest free one.
    video_device* want255 = new_node();
    // This node takes 255 first, so the second request for 255 finds nothing above and wraps round
    // to 1, the gap left earlier. Slot 5 stays null.
    nodes[6] = new_node();
    KASSERT_EQ(__video_register_device(nodes[6], VFL_TYPE_GRABBER, 255, 0, nullptr), 0);
    KEXPECT_EQ(nodes[6]->num, 255);
    KASSERT_EQ(__video_register_device(want255, VFL_TYPE_GRABBER, 255, 0, nullptr), 0);
    KEXPECT_EQ(want255->num, 1);
    // It has no parent, so it does not count among the parent's nodes and its index is 0.
    KEXPECT_EQ(want255->index, 0);
    video_unregister_device(want3);
    video_unregister_device(want255);
    unregister_all(7);

    // A node still referenced after unregistration no longer holds its
    // index; its number stays taken until it is released.
    video_device* gone = new_node(&parent->dev);
    KASSERT_EQ(__video_register_device(gone, VFL_TYPE_GRABBER, -1, 0, nullptr), 0);
    KEXPECT_EQ(gone->index, 0);
    // The extra reference keeps the memory alive past unregistration, so that gone->num can still
    // be read below.
    get_device(&gone->dev);
    video_unregister_device(gone);
    video_device* next = new_node(&parent->dev);
    KASSERT_EQ(__video_register_device(next, VFL_TYPE_GRABBER, -1, 0, nullptr), 0);
    KEXPECT_EQ(next->index, 0);
    KEXPECT_NE(next->num, gone->num);
    // Drops the last reference and frees the node; gone must not be used after this.
    put_device(&gone->dev);
    video_unregister_device(next);
    platform_device_unregister(parent);
}

KTEST_STAGE(KTEST_LATE, video, priorities)
{
    v4d2_prio_state state;
    v4d2_prio_init(&state);
    v4d2_priority a = V4D2_PRIORITY_UNSET, b = V4D2_PRIORITY_UNSET;
    KEXPECT_EQ(v4d2_prio_max(&state), V4D2_PRIORITY_UNSET);
    v4d2_prio_open(&state, &a);
    v4d2_prio_open(&state, &b);
    // Opening turns an unset priority into the interactive default.
    KEXPECT_EQ(a, V4D2_PRIORITY_INTERACTIVE);
    KEXPECT_EQ(v4d2_prio_change(&state, &b, V4D2_PRIORITY_RECORD), 0);
    // The check compares the caller's level with the highest one open: b now records, so the
    // interactive a is refused while b itself passes.
    KEXPECT_EQ(v4d2_prio_check(&state, a), -EBUSY);
    KEXPECT_EQ(v4d2_prio_check(&state, b), 0);
    KEXPECT_EQ(v4d2_prio_change(&state, &b, (v4d2_priority)0), -EINVAL);
    // Takes b's current level out of the count. The refused change just before left b at RECORD,
    // so the right level is removed and the maximum falls back to a's.
    v4d2_prio_close(&state, b);
    KEXPECT_EQ(v4d2_prio_check(&state, a), 0);
    KEXPECT_EQ(v4d2_prio_max(&state), V4D2_PRIORITY_INTERACTIVE);
}

namespace {
int merges;
// Runs when a full ring has to drop its oldest event. The dropped value is added to data[1] of the
// event that becomes the oldest, so a reader can tell what was lost.
void merge_count(const v4d2_event* old, v4d2_event* new_ev)
{
    merges++;
    new_ev->u.data[1] += old->u.data[0];
}
const v4d2_subscribed_event_ops merging = {.merge = merge_count};
}  // namespace

KTEST_STAGE(KTEST_LATE, video, event_rings)
{
    video_device* vdev = new_node();
    KASSERT_EQ(__video_register_device(vdev, VFL_TYPE_GRABBER, -1, 0, nullptr), 0);
    // The handle lives on this stack and is linked to the device by the add, so it has to be
    // removed and torn down before the return.
    v4d2_fh fh;
    v4d2_fh_init(&fh, vdev);
    v4d2_fh_add(&fh);
    KEXPECT_EQ(v4d2_fh_is_singular(&fh), 1);
    v4d2_event_subscription sub = {V4D2_EVENT_PRIVATE_START, 7, 0, {}};
    KEXPECT_EQ(v4d2_event_subscribe(&fh, &sub, 2, &merging), 0);
    // The ring holds two. Events 1 and 2 fill it; queueing 3 drops 1 and merges it into 2, leaving
    // {2, 1} and {3, 0} in data[0] and data[1].
    for (u8 i = 1; i <= 3; i++) {
        v4d2_event ev = {};
        ev.type = V4D2_EVENT_PRIVATE_START;
        ev.id = 7;
        ev.u.data[0] = i;
        v4d2_event_queue(vdev, &ev);
    }
    // An event of a type nobody subscribed to is dropped.
    v4d2_event other = {};
    other.type = V4D2_EVENT_EOS;
    v4d2_event_queue(vdev, &other);
    KEXPECT_EQ(v4d2_event_pending(&fh), 2);
    KEXPECT_EQ(merges, 1);
    v4d2_event out;
    // The last argument makes the call non-blocking, so the third dequeue returns -ENOENT on the
    // empty queue instead of waiting.
    KEXPECT_EQ(v4d2_event_dequeue(&fh, &out, 1), 0);
    KEXPECT_EQ(out.u.data[0], 2);
    KEXPECT_EQ(out.u.data[1], 1);
    // Counts what is left after this event is taken out.
    KEXPECT_EQ(out.pending, 1u);
    // Sequence numbers start at 0 and are given at queueing, so the dropped event used up 0 and
    // leaves a visible gap.
    KEXPECT_EQ(out.sequence, 1u);
    KEXPECT_EQ(v4d2_event_dequeue(&fh, &out, 1), 0);
    KEXPECT_EQ(out.u.data[0], 3);
    KEXPECT_EQ(out.pending, 0u);
    KEXPECT_EQ(v4d2_event_dequeue(&fh, &out, 1), -ENOENT);
    v4d2_fh_del(&fh);
    v4d2_fh_exit(&fh);
    KEXPECT_FALSE(fh.vdev);
    video_unregister_device(vdev);
}

KTEST_STAGE(KTEST_LATE, video, device_names)
{
    atomic_t instance = {};
    v4d2_device a = {}, b = {};
    KEXPECT_EQ(v4d2_device_set_name(&a, "card", &instance), 0);
    KEXPECT_STREQ(a.name, "card0");
    // The return value is the instance number used, and the counter moves on even for the same
    // device.
    KEXPECT_EQ(v4d2_device_set_name(&a, "card", &instance), 1);
    KEXPECT_STREQ(a.name, "card1");
    atomic_t other = {};
    KEXPECT_EQ(v4d2_device_set_name(&b, "tuner2", &other), 0);
    // A base name ending in a digit gets a dash, so that the instance is not read as part of it.
    KEXPECT_STREQ(b.name, "tuner2-0");
    KEXPECT_EQ(v4d2_device_register(nullptr, nullptr), -EINVAL);
}

namespace {
// s_ctrl_calls counts calls to the hardware callback, which reports success each time. notified
// adds up the private pointer taken as a number, so with 7 registered, a total of 7 means exactly
// one notification.
int s_ctrl_calls, notified;
int count_s_ctrl(v4d2_ctrl*) { return ++s_ctrl_calls, 0; }
const v4d2_ctrl_ops counting = {.s_ctrl = count_s_ctrl};
void notify(v4d2_ctrl*, void* priv) { notified += (int)(long)priv; }
}  // namespace

KTEST_STAGE(KTEST_LATE, video, controls_build_and_ranges)
{
    KEXPECT_FALSE(v4d2_ctrl_get_name(0x980904));
    KEXPECT_STREQ(v4d2_ctrl_get_name(0x990a96), "MPEG4 Profile");
    KEXPECT_STREQ(v4d2_ctrl_get_menu(0x990a96)[4], "Advanced Coding Efficency");
    // Both ids share one menu array, hence the comparison of pointers rather than text.
    KEXPECT_TRUE(v4d2_ctrl_get_menu(0x990970) == v4d2_ctrl_get_menu(0x990971));

    v4d2_ctrl_handler hdl;
    KASSERT_EQ(v4d2_ctrl_handler_init(&hdl, 8), 0);
    // The range passed in is deliberately wrong for a switch: the standard fill overrides maximum
    // 5 and step 2 with 1 and 1.
    v4d2_ctrl* mute = v4d2_ctrl_new_std(&hdl, &counting, 0x980909, 0, 5, 2, 1);
    KASSERT_TRUE(mute);
    KEXPECT_EQ(mute->type, V4D2_CTRL_TYPE_BOOLEAN);
    KEXPECT_EQ(mute->maximum, 1);
    KEXPECT_EQ(mute->step, 1u);
    // Likewise the range 3 to 9 is discarded here, and the control comes back write-only with
    // maximum 0.
    v4d2_ctrl* pan = v4d2_ctrl_new_std(&hdl, &counting, 0x9a0906, 3, 9, 2, 4);
    KASSERT_TRUE(pan);
    KEXPECT_EQ(pan->flags, (unsigned long)V4D2_CTRL_FLAG_WRITE_ONLY);
    KEXPECT_EQ(pan->maximum, 0);
    v4d2_ctrl* plf = v4d2_ctrl_new_std_menu(&hdl, &counting, 0x980918, 3, 0, 1);
    KASSERT_TRUE(plf);
    KEXPECT_STREQ(plf->qmenu[3], "Auto");
    v4d2_ctrl* bright = v4d2_ctrl_new_std(&hdl, &counting, V4D2_CID_BRIGHTNESS, 0, 255, 10, 128);
    KASSERT_TRUE(bright);
    // A second control with a taken id is not reachable and has no cluster.
    v4d2_ctrl* dup = v4d2_ctrl_new_std(&hdl, &counting, V4D2_CID_BRIGHTNESS, 0, 10, 1, 5);
    KASSERT_TRUE(dup);
    KEXPECT_TRUE(v4d2_ctrl_find(&hdl, V4D2_CID_BRIGHTNESS) == bright);
    KEXPECT_FALSE(dup->cluster);
    KEXPECT_EQ(v4d2_ctrl_s_ctrl(dup, 3), -EINVAL);
    KEXPECT_EQ(v4d2_ctrl_g_ctrl(dup), 5);
    // A duplicate is not a build error, so the handler can go on taking controls.
    KEXPECT_EQ(hdl.error, 0);

    // Pushing the current values to the hardware: once per cluster,
    // buttons and read-only controls left out.
    v4d2_ctrl* cluster[2] = {bright, mute};
    v4d2_ctrl_cluster(2, cluster);
    // Two calls are expected: one for the pair bright and mute, one for plf. pan is a button, and
    // dup has no cluster and is passed over.
    s_ctrl_calls = 0;
    KEXPECT_EQ(v4d2_ctrl_handler_setup(&hdl), 0);
    KEXPECT_EQ(s_ctrl_calls, 2);

    // A range change brings the value into the new range.
    KEXPECT_EQ(v4d2_ctrl_modify_range(bright, 0, 100, 5, 50), 0);
    // The value was the default 128, above the new maximum, so it is clamped to 100.
    KEXPECT_EQ(bright->cur.val, 100);
    KEXPECT_EQ(bright->default_value, 50);
    // These three refusals have different causes: an integer with step 0, a button, which has no
    // range, and a menu, where the step argument is a skip mask and 0x2 hides the default item 1.
    KEXPECT_EQ(v4d2_ctrl_modify_range(bright, 0, 100, 0, 50), -ERANGE);
    KEXPECT_EQ(v4d2_ctrl_modify_range(pan, 0, 1, 1, 0), -EINVAL);
    KEXPECT_EQ(v4d2_ctrl_modify_range(plf, 0, 3, 0x2, 1), -EINVAL);
    // Registered after the range change, so that change is not counted.
    v4d2_ctrl_notify(bright, notify, (void*)7);
    KEXPECT_EQ(v4d2_ctrl_s_ctrl(bright, 62), 0);
    // With step 5, 62 is rounded to the nearest multiple, 60. That differs from 100, so one
    // notification is sent; writing 60 again changes nothing and sends none.
    KEXPECT_EQ(v4d2_ctrl_g_ctrl(bright), 60);
    KEXPECT_EQ(notified, 7);
    KEXPECT_EQ(v4d2_ctrl_s_ctrl(bright, 60), 0);
    KEXPECT_EQ(notified, 7);

    // Build errors are sticky.
    KEXPECT_FALSE(v4d2_ctrl_new_std(&hdl, nullptr, 0x980918, 0, 3, 1, 0));
    KEXPECT_EQ(hdl.error, -EINVAL);
    // These arguments are valid on their own; the call fails because the handler already carries
    // an error.
    KEXPECT_FALSE(v4d2_ctrl_new_std(&hdl, nullptr, V4D2_CID_CONTRAST, 0, 10, 1, 0));
    KEXPECT_EQ(hdl.error, -EINVAL);
    v4d2_ctrl_handler_free(&hdl);

    struct {
        u32 id;
        s32 min, max;
        u32 step;
        s32 def;
        int error;
    } const refused[] = {
        {V4D2_CID_CONTRAST, 0, 10, 0, 5, -ERANGE},   // no step
        {V4D2_CID_CONTRAST, 10, 0, 1, 5, -ERANGE},   // minimum above maximum
        {V4D2_CID_CONTRAST, 0, 10, 1, 11, -ERANGE},  // default outside
        {0x08000001, 0, 10, 1, 0, -ERANGE},          // old private range
        {0x00a10901, 0, 10, 1, 0, -ERANGE},          // a class without a class control
    };
    for (const auto& r : refused) {
        // Each row gets its own handler, since an error left by one row would make the next fail
        // for the wrong reason.
        KASSERT_EQ(v4d2_ctrl_handler_init(&hdl, 1), 0);
        v4d2_ctrl_config cfg = {};
        cfg.id = r.id;
        cfg.name = "ktest";
        cfg.type = V4D2_CTRL_TYPE_INTEGER;
        cfg.min = r.min;
        cfg.max = r.max;
        cfg.step = r.step;
        cfg.def = r.def;
        KEXPECT_FALSE(v4d2_ctrl_new_custom(&hdl, &cfg, nullptr));
        KEXPECT_EQ(hdl.error, r.error);
        v4d2_ctrl_handler_free(&hdl);
    }
    // Menus: a skip mask holding the default, and items for a list that
    // already has standard ones.
    KASSERT_EQ(v4d2_ctrl_handler_init(&hdl, 1), 0);
    // Mask 0x2 is bit 1, which hides item 1, the default.
    KEXPECT_FALSE(v4d2_ctrl_new_std_menu(&hdl, nullptr, 0x980918, 3, 0x2, 1));
    KEXPECT_EQ(hdl.error, -EINVAL);
    v4d2_ctrl_handler_free(&hdl);
    static const char* const items[] = {"a", "b", nullptr};
    KASSERT_EQ(v4d2_ctrl_handler_init(&hdl, 1), 0);
    KEXPECT_FALSE(v4d2_ctrl_new_std_menu_items(&hdl, nullptr, 0x980918, 1, 0, 0, items));
    KEXPECT_EQ(hdl.error, -EINVAL);
    v4d2_ctrl_handler_free(&hdl);
    KASSERT_EQ(v4d2_ctrl_handler_init(&hdl, 1), 0);
    // This id has no standard items, so the same list is accepted; maximum 1 fits its two entries.
    KEXPECT_TRUE(v4d2_ctrl_new_std_menu_items(&hdl, nullptr, 0x9f0903, 1, 0, 0, items));
    v4d2_ctrl_handler_free(&hdl);

    // Items from 32 up are never in the 32-bit skip mask.
    static const s64 values[41] = {};
    KASSERT_EQ(v4d2_ctrl_handler_init(&hdl, 1), 0);
    v4d2_ctrl_config im = {};
    im.id = 0x00981003;
    im.name = "ktest integer menu";
    im.type = V4D2_CTRL_TYPE_INTEGER_MENU;
    // Items run from 0 to 40, which is why the value table has 41 entries.
    im.max = 40;
    im.def = 33;
    // Bits 1 and 2 are picked to collide with 33 and 34 modulo 32. A mask test that wrapped its
    // shift would refuse both the default 33 and the value 34 set below, while item 2 really is
    // skipped.
    im.menu_skip_mask = 0x6;
    im.qmenu_int = values;
    v4d2_ctrl* wide = v4d2_ctrl_new_custom(&hdl, &im, nullptr);
    KASSERT_TRUE(wide);
    KEXPECT_EQ(v4d2_ctrl_s_ctrl(wide, 34), 0);
    KEXPECT_EQ(v4d2_ctrl_g_ctrl(wide), 34);
    KEXPECT_EQ(v4d2_ctrl_s_ctrl(wide, 2), -EINVAL);
    KEXPECT_EQ(v4d2_ctrl_g_ctrl(wide), 34);
    v4d2_ctrl_handler_free(&hdl);
}

KTEST_STAGE(KTEST_LATE, video, merged_handlers)
{
    v4d2_ctrl_handler main_hdl, sub_hdl;
    KASSERT_EQ(v4d2_ctrl_handler_init(&main_hdl, 4), 0);
    KASSERT_EQ(v4d2_ctrl_handler_init(&sub_hdl, 4), 0);
    v4d2_ctrl_new_std(&sub_hdl, nullptr, V4D2_CID_AUDIO_VOLUME, 0, 100, 1, 50);
    v4d2_ctrl_new_std(&sub_hdl, nullptr, V4D2_CID_BRIGHTNESS, 0, 100, 1, 50);
    v4d2_ctrl_config priv = {};
    priv.id = 0x00981005;
    priv.name = "private";
    priv.type = V4D2_CTRL_TYPE_INTEGER;
    priv.max = 1;
    priv.step = 1;
    // Keeps the control out of other handlers, even when no filter is given.
    priv.is_private = 1;
    v4d2_ctrl_new_custom(&sub_hdl, &priv, nullptr);
    KEXPECT_EQ(v4d2_ctrl_add_handler(&main_hdl, &sub_hdl, v4d2_ctrl_radio_filter), 0);
    KEXPECT_TRUE(v4d2_ctrl_find(&main_hdl, V4D2_CID_AUDIO_VOLUME));
    KEXPECT_FALSE(v4d2_ctrl_find(&main_hdl, V4D2_CID_BRIGHTNESS));
    // The second merge meets the volume control already added by the first, and that is no error.
    KEXPECT_EQ(v4d2_ctrl_add_handler(&main_hdl, &sub_hdl, nullptr), 0);
    KEXPECT_TRUE(v4d2_ctrl_find(&main_hdl, V4D2_CID_BRIGHTNESS));
    KEXPECT_FALSE(v4d2_ctrl_find(&main_hdl, 0x00981005));
    // Values set through the merged handler land in the owner's control.
    v4d2_control c = {V4D2_CID_BRIGHTNESS, 70};
    KEXPECT_EQ(v4d2_s_ctrl(nullptr, &main_hdl, &c), 0);
    KEXPECT_EQ(v4d2_ctrl_g_ctrl(v4d2_ctrl_find(&sub_hdl, V4D2_CID_BRIGHTNESS)), 70);
    // The merged handler refers to controls owned by sub_hdl, so it goes first.
    v4d2_ctrl_handler_free(&main_hdl);
    v4d2_ctrl_handler_free(&sub_hdl);
}
