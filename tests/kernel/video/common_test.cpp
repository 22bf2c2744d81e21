// The shared video routines (monitor-timing detection, aspect ratios,
// image alignment, nearest sizes, presets, control-query helpers and chip
// matching) and sub-device nodes with their small request set, on a
// media-device record with I2C and plain sub-devices.
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/i2c.h>
#include <drelm/ktest.h>
#include <drelm/media/v4d2-common.h>
#include <drelm/media/v4d2-ctrls.h>
#include <drelm/media/v4d2-ioctl.h>
#include <drelm/poll.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/syscalls.h>
#include "../fs/fs_test_util.h"
#include "../klog.h"

namespace {

// Feeds the detectors a frame's total lines, line rate in Hz, vsync length and sync polarities,
// and checks the timings they derive. One v4d2_dv_timings is reused throughout, and the last GTF
// result is the base for the matching checks at the end.
KTEST(v4d2_common, monitor_timings)
{
    v4d2_dv_timings t;
    // Vsync 7 stands only for heights 1024 and 768.
    KEXPECT_FALSE(v4d2_detect_cvt(1000, 60000, 7, V4D2_DV_VSYNC_POS_POL, &t));
    // Vsync 3 belongs to GTF, so the CVT detector refuses it. In the next call the vsync is valid
    // but both polarity bits are set, which selects neither normal nor reduced blanking.
    KEXPECT_FALSE(v4d2_detect_cvt(1000, 60000, 3, V4D2_DV_VSYNC_POS_POL, &t));
    KEXPECT_FALSE(v4d2_detect_cvt(1000, 60000, 4, 3, &t));
    // A low line rate: the blank would be under 20 % of the width, so it
    // becomes a fifth of it rounded up to 8.
    KASSERT_TRUE(v4d2_detect_cvt(500, 20000, 4, V4D2_DV_VSYNC_POS_POL, &t));
    // Vsync 4 stands for 4:3, so the 486 active lines give 486 * 4 / 3 = 648 pixels.
    KEXPECT_EQ(t.bt.height, 486u);
    KEXPECT_EQ(t.bt.width, 648u);
    KEXPECT_EQ(t.bt.hfrontporch + t.bt.hsync + t.bt.hbackporch, 136u);
    // The whole line is 648 + 136 = 784 pixels. CVT gives the sync 8 % of it, 62 pixels, cut down
    // to a multiple of 8.
    KEXPECT_EQ(t.bt.hsync, 56u);
    KEXPECT_EQ(t.bt.vfrontporch, 3u);
    KEXPECT_EQ(t.bt.vbackporch, 500u - 486 - 3 - 4);
    // 784 pixels at 20000 lines a second make 15680000 Hz, cut down to CVT's clock step of 250000
    // Hz.
    KEXPECT_EQ(t.bt.pixelclock, 15500000ull);
    KEXPECT_EQ(t.bt.standards, (u32)V4D2_DV_BT_STD_CVT);
    // Reduced blanking: fixed horizontal porches.
    KASSERT_TRUE(v4d2_detect_cvt(1111, 66587, 5, V4D2_DV_HSYNC_POS_POL, &t));
    KEXPECT_EQ(t.bt.hfrontporch, 48u);
    KEXPECT_EQ(t.bt.hsync, 32u);
    KEXPECT_EQ(t.bt.hbackporch, 80u);
    KEXPECT_EQ(t.bt.flags, (u32)V4D2_DV_FL_REDUCED_BLANKING);
    // The multiplication and division bind before the mask, so this is the 16:9 width for vsync 5,
    // cut to a multiple of 8. It is checked against the height found, not against a fixed number.
    KEXPECT_EQ(t.bt.width, t.bt.height * 16 / 9 & ~7u);

    // GTF: vsync 3 only; widths from the aspect ratio, 16:9 when unknown.
    KEXPECT_FALSE(v4d2_detect_gtf(806, 48363, 4, V4D2_DV_VSYNC_POS_POL, {4, 3}, &t));
    KASSERT_TRUE(v4d2_detect_gtf(806, 48363, 3, V4D2_DV_VSYNC_POS_POL, {4, 3}, &t));
    // Unlike the CVT width above, this one is expected without being cut to a multiple of 8.
    KEXPECT_EQ(t.bt.width, t.bt.height * 4 / 3);
    KEXPECT_EQ(t.bt.vfrontporch, 1u);
    KEXPECT_EQ(t.bt.standards, (u32)V4D2_DV_BT_STD_GTF);
    KEXPECT_EQ((t.bt.hfrontporch + t.bt.hsync + t.bt.hbackporch) % 16, 0u);
    // The porches are unsigned, so one computed below zero would show up as a huge number; the
    // upper bound catches that.
    KEXPECT_TRUE(t.bt.hfrontporch < 1000 && t.bt.hbackporch > 0);
    // A zero numerator makes the ratio unknown. The positive hsync, in place of vsync, is what
    // selects reduced blanking here as it does for CVT.
    KASSERT_TRUE(v4d2_detect_gtf(806, 48363, 3, V4D2_DV_HSYNC_POS_POL, {0, 3}, &t));
    KEXPECT_EQ(t.bt.width, t.bt.height * 16 / 9);
    KEXPECT_EQ(t.bt.flags, (u32)V4D2_DV_FL_REDUCED_BLANKING);

    // Matching compares what a measurement can see.
    v4d2_dv_timings u = t;
    // The hsync difference is passed over, and the clock may differ by the tolerance itself: 1000
    // Hz apart matches at 1000 but not at 999.
    u.bt.hsync += 8;
    u.bt.pixelclock += 1000;
    KEXPECT_TRUE(v4d_match_dv_timings(&t, &u, 1000));
    KEXPECT_FALSE(v4d_match_dv_timings(&t, &u, 999));
    // One line of vsync is enough to refuse the match, although the clock is still within the
    // tolerance.
    u.bt.vsync++;
    KEXPECT_FALSE(v4d_match_dv_timings(&t, &u, 1000));
}

KTEST(v4d2_common, aspect_ratios)
{
    struct row { u8 hor, vert; u32 num, den; };
    // Two non-zero values are a size and give the ratio as it stands, 52/29. A single value v
    // means (v + 99) / 100, so 40 gives 139/100, while 79, 34 and 68 give the exact ratios 16/9,
    // 4/3 and 15/9. A value in the second place gives the ratio turned upright.
    constexpr row rows[] = {{0, 0, 16, 9}, {0, 79, 9, 16}, {79, 0, 16, 9}, {34, 0, 4, 3}, {0, 34, 3, 4},
                            {68, 0, 15, 9}, {40, 0, 139, 100}, {0, 40, 100, 139}, {52, 29, 52, 29}};
    for (const row& r : rows) {
        v4d2_fract f = v4d2_calc_aspect_ratio(r.hor, r.vert);
        if (f.numerator != r.num || f.denominator != r.den)
            ktest_fail(__ktest, __FILE__, __LINE__, "(%u, %u): %u/%u", r.hor, r.vert, f.numerator, f.denominator);
    }
}

KTEST(v4d2_common, sizes_and_presets)
{
    // The alignments are powers of two: 4 means multiples of 16, so 641 becomes 640.
    u32 w = 641, h = 480;
    v4d_bound_align_image(&w, 32, 2048, 4, &h, 32, 2048, 0, 0);
    KEXPECT_EQ(w, 640u);
    KEXPECT_EQ(h, 480u);
    w = 10, h = 5000;
    // Limits and alignment hold together: 10 is raised to the minimum of 32, and 5000 drops to
    // 2047 and then to 2044, the largest multiple of 4 within the limit.
    v4d_bound_align_image(&w, 32, 2048, 4, &h, 32, 2047, 2, 0);
    KEXPECT_EQ(w, 32u);
    KEXPECT_EQ(h, 2044u);
    // The size must take 2^salign bytes of alignment between the two.
    w = 321, h = 241;
    // Both sizes start odd, with no factor of two. The check adds up the trailing zero bits of the
    // two results, since either side may supply them; the minimum of 16 keeps the arguments of
    // __builtin_ctz from being zero.
    v4d_bound_align_image(&w, 16, 720, 0, &h, 16, 576, 0, 8);
    KEXPECT_GE(__builtin_ctz(w) + __builtin_ctz(h), 8);

    const v4d2_frmsize_discrete sizes[] = {{160, 120}, {320, 240}, {640, 480}, {320, 240}};
    v4d2_discrete_probe probe = {sizes, 4};
    // 320x240 is in the list twice, and the first of the equals must be returned. A request beyond
    // all the sizes gets the largest.
    KEXPECT_EQ(v4d2_find_nearest_format(&probe, 300, 250), &sizes[1]);
    KEXPECT_EQ(v4d2_find_nearest_format(&probe, 1000, 1000), &sizes[2]);
    // The count decides, not the pointer: with no sizes to look at the result is null, as it is
    // for a null probe.
    v4d2_discrete_probe empty = {sizes, 0};
    KEXPECT_EQ(v4d2_find_nearest_format(&empty, 1, 1), (const v4d2_frmsize_discrete*)nullptr);
    KEXPECT_EQ(v4d2_find_nearest_format(nullptr, 1, 1), (const v4d2_frmsize_discrete*)nullptr);

    v4d2_dv_enum_preset info = {};
    KEXPECT_EQ(v4d_fill_dv_preset_info(19, &info), -EINVAL);
    KEXPECT_EQ(v4d_fill_dv_preset_info(1, nullptr), -EINVAL);
    KEXPECT_EQ(v4d_fill_dv_preset_info(9, &info), 0);
    KEXPECT_EQ(info.width, 1920u);
    KEXPECT_STREQ((char*)info.name, "1080i@29.97");

    // The address list is closed by I2C_CLIENT_END, here at index 5; a type without a list gives
    // null.
    const unsigned short* tvd = v4d2_i2c_tuner_addrs(ADDRS_TV_WITH_DEMOD);
    KEXPECT_EQ(tvd[0], 0x60);
    KEXPECT_EQ(tvd[5], I2C_CLIENT_END);
    KEXPECT_EQ(v4d2_i2c_tuner_addrs((v4d2_i2c_tuner_type)4), (const unsigned short*)nullptr);
}

KTEST(v4d2_common, control_helpers)
{
    // The ids ascend within a list and from list to list. A zero ends each list and a null pointer
    // ends the array of lists.
    constexpr u32 user[] = {0x980900, 0x980901, 0x980910, 0};
    constexpr u32 mpeg[] = {0x990900, 0x990901, 0};
    const u32* const classes[] = {user, mpeg, nullptr};
    struct row { u32 id, want; };
    // With the top bit set, the answer is the first id above the given one, crossing into the next
    // class if need be: after 0x980910 comes 0x990900. Without it, the id itself is returned if it
    // is listed. Zero means there is none.
    constexpr row rows[] = {
        {0x80000000 | 0x980900, 0x980901}, {0x80000000 | 0x980910, 0x990900}, {0x80000000 | 0x990901, 0},
        {0x80000000 | 0x970000, 0x980900}, {0x980901, 0x980901},            {0x980902, 0},
        {0x9a0900, 0},
    };
    for (const row& r : rows)
        if (v4d2_ctrl_next(classes, r.id) != r.want)
            ktest_fail(__ktest, __FILE__, __LINE__, "next %#x: %#x", r.id, v4d2_ctrl_next(classes, r.id));

    struct v4d2_queryctrl q = {};
    q.type = V4D2_CTRL_TYPE_MENU;
    q.minimum = 0;
    q.maximum = 3;
    const char* const items[] = {"a", "", "c", nullptr};
    v4d2_ext_control c = {};
    struct check { u32 flags; u32 type; s32 value; int want; };
    // Flags are judged before the value: 0 would be in range, yet a disabled control gives -EINVAL
    // and a grabbed one -EBUSY. Being within 0 to 3 is not enough for a menu, where 1 and 3 are
    // refused and 2 passes. A button takes any value, even 99.
    const check checks[] = {
        {V4D2_CTRL_FLAG_DISABLED, V4D2_CTRL_TYPE_MENU, 0, -EINVAL}, {V4D2_CTRL_FLAG_GRABBED, V4D2_CTRL_TYPE_MENU, 0, -EBUSY},
        {0, V4D2_CTRL_TYPE_MENU, 4, -ERANGE},  {0, V4D2_CTRL_TYPE_MENU, 1, -EINVAL},
        {0, V4D2_CTRL_TYPE_MENU, 3, -EINVAL},  {0, V4D2_CTRL_TYPE_MENU, 2, 0},
        {0, V4D2_CTRL_TYPE_BUTTON, 99, 0},     {0, V4D2_CTRL_TYPE_BITMASK, 3, 0},
    };
    for (const check& k : checks) {
        q.flags = k.flags;
        q.type = k.type;
        c.value = k.value;
        if (v4d2_ctrl_check(&c, &q, items) != k.want)
            ktest_fail(__ktest, __FILE__, __LINE__, "check type %u value %d", k.type, k.value);
    }
    // For a bitmask the maximum is the set of allowed bits; 0x10 lies outside 0x0f.
    q.type = V4D2_CTRL_TYPE_BITMASK;
    q.maximum = 0x0f;
    c.value = 0x10;
    KEXPECT_EQ(v4d2_ctrl_check(&c, &q, nullptr), -ERANGE);

    q = {};
    q.id = V4D2_CID_BRIGHTNESS;
    KEXPECT_EQ(v4d2_ctrl_query_fill(&q, 0, 255, 1, 128), 0);
    KEXPECT_STREQ((char*)q.name, "Brightness");
    KEXPECT_EQ(q.maximum, 255);
    KEXPECT_EQ(q.default_value, 128);
    // The name comes from the id, so an id without a known name cannot be filled in.
    q.id = 0x98ffff;
    KEXPECT_EQ(v4d2_ctrl_query_fill(&q, 0, 1, 1, 0), -EINVAL);

    struct v4d2_querymenu m = {};
    m.id = 0x980918;
    m.index = 3;
    // Without an item list the texts built in for this control are used; index 3 is the last of
    // them.
    KEXPECT_EQ(v4d2_ctrl_query_menu(&m, nullptr, nullptr), 0);
    KEXPECT_STREQ((char*)m.name, "Auto");
    m.index = 4;
    KEXPECT_EQ(v4d2_ctrl_query_menu(&m, nullptr, nullptr), -EINVAL);
    m.index = 1;
    KEXPECT_EQ(v4d2_ctrl_query_menu(&m, nullptr, items), -EINVAL);
    // A query's range also limits the menu: index 1 is below the minimum of 2.
    struct v4d2_queryctrl range = {};
    range.minimum = 2;
    range.maximum = 3;
    m.index = 1;
    KEXPECT_EQ(v4d2_ctrl_query_menu(&m, &range, nullptr), -EINVAL);
    // The list of permitted indexes ends with 0xffffffff. Index 2 is in it; index 1 is not and is
    // refused.
    const u32 valid[] = {0, 2, 0xffffffff};
    m.index = 2;
    KEXPECT_EQ(v4d2_ctrl_query_menu_valid_items(&m, valid), 0);
    KEXPECT_STREQ((char*)m.name, "60 Hz");
    m.index = 1;
    KEXPECT_EQ(v4d2_ctrl_query_menu_valid_items(&m, valid), -EINVAL);
}

KTEST(v4d2_common, chip_matching)
{
    static i2c_driver drv;
    // Static objects keep their contents between runs, so both are cleared before use.
    drv = {};
    drv.driver.name = "ktchip'";
    static i2c_client client;
    client = {};
    client.driver = &drv;
    client.addr = 0x42;
    v4d2_dbg_chip_ident chip = {};
    // The cast relies on the match being at the very start of the chip record, so writes through
    // it fill in the record's own match.
    auto* match = (v4d2_dbg_match*)&chip;
    match->type = V4D2_CHIP_MATCH_I2C_DRIVER;
    strcpy(match->name, "ktchip");
    KEXPECT_TRUE(v4d2_chip_match_i2c_client(&client, match));
    // The comparison runs over the driver's name without its closing apostrophe. "ktchip-rev2"
    // begins with those six letters and matches; "ktchi" is too short.
    strcpy(match->name, "ktchip-rev2");
    KEXPECT_TRUE(v4d2_chip_match_i2c_client(&client, match));
    strcpy(match->name, "ktchi");
    KEXPECT_FALSE(v4d2_chip_match_i2c_client(&client, match));
    KEXPECT_FALSE(v4d2_chip_match_i2c_client(nullptr, match));
    match->type = V4D2_CHIP_MATCH_I2C_ADDR;
    match->addr = 0x42;
    KEXPECT_TRUE(v4d2_chip_match_i2c_client(&client, match));
    match->type = 7;
    KEXPECT_FALSE(v4d2_chip_match_i2c_client(&client, match));

    chip = {};
    // Clearing the chip record wiped the match inside it too, so type and address are set again.
    match->type = V4D2_CHIP_MATCH_I2C_ADDR;
    match->addr = 0x42;
    v4d2_chip_ident_i2c_client(&client, &chip, 7115, 0x10);
    KEXPECT_EQ(chip.ident, 7115u);
    KEXPECT_EQ(chip.revision, 0x10u);
    // The record already holds an answer, so a second one for the same match turns it into ident 1
    // with revision 0 instead of overwriting it.
    v4d2_chip_ident_i2c_client(&client, &chip, 7115, 0x10);
    KEXPECT_EQ(chip.ident, 1u);
    KEXPECT_EQ(chip.revision, 0u);

    v4d2_dbg_match host = {};
    KEXPECT_TRUE(v4d2_chip_match_host(&host));
    host.addr = 1;
    KEXPECT_FALSE(v4d2_chip_match_host(&host));
}

// ---- Sub-device nodes ----

int private_calls;
// The core group's hook for requests the node does not handle itself. -ENOIOCTLCMD marks a request
// as unknown, which the caller of the system call sees as -ENOTTY.
long sd_ioctl(v4d2_subdev*, unsigned int cmd, void* arg)
{
    private_calls++;
    // The request number encodes a four-byte argument passed both ways, hence the single u32
    // stored through arg.
    if (cmd == 0xc00456c0u) {
        *(u32*)arg = 0x5d;
        return 0;
    }
    return -ENOIOCTLCMD;
}
int sd_log(v4d2_subdev* sd)
{
    printk(KERN_INFO "%s: all is well\n", sd->name);
    return 0;
}
// Opens now held on the node. sd_open counts just those it grants and sd_close takes them back, so
// the count returns to zero once the granted files are closed; a third open at the same time gets
// -EBUSY.
int opens;
int sd_open(v4d2_subdev*, v4d2_fh*)
{
    if (opens == 2)
        return -EBUSY;
    opens++;
    return 0;
}
int sd_close(v4d2_subdev*, v4d2_fh*) { return opens--, 0; }

// With no subscribe_event hook, a subscription through the node is expected to fail with -ENOTTY.
const v4d2_subdev_core_ops core_ops = {.g_chip_ident = nullptr, .log_status = sd_log, .driver_slots = {},
                                       .ioctl = sd_ioctl, .register_slots = {}, .subscribe_event = nullptr,
                                       .unsubscribe_event = nullptr};
const v4d2_subdev_ops sd_ops = {.core = &core_ops};
const v4d2_subdev_internal_ops sd_internal = {.registered = nullptr, .unregistered = nullptr, .open = sd_open,
                                              .close = sd_close};

// An I2C sub-device driver: probe makes the client a sub-device.
v4d2_subdev i2c_sd;
// Binds the one global i2c_sd to the client, so this driver can serve a single client at a time.
// The node test recognises the sub-device by this address.
int sdchip_probe(i2c_client* client, const i2c_device_id*)
{
    v4d2_i2c_subdev_init(&i2c_sd, client, &sd_ops);
    return 0;
}
int sdchip_remove(i2c_client*) { return 0; }
// The name must equal the type string given to v4d2_i2c_new_subdev, as that is how the driver is
// found; the empty entry ends the table.
const i2c_device_id sdchip_ids[] = {{"ktsdchip", 0}, {}};
i2c_driver sdchip_driver = {.probe = sdchip_probe, .remove = sdchip_remove, .driver = {.name = "ktsdchip"},
                            .id_table = sdchip_ids};

// Returning num reports all messages as transferred, though nothing is moved.
int chip_xfer(i2c_adapter*, i2c_msg*, int num) { return num; }
u32 chip_func(i2c_adapter*) { return 1; }
const i2c_algorithm chip_algo = {.master_xfer = chip_xfer, .smbus_xfer = nullptr, .functionality = chip_func};

long open_node(video_device* vdev, const char* path)
{
    // Removes a node left by an earlier run, which would make sys_mknod fail; that there may be
    // none is no error. The result is a descriptor or a negative error from either call.
    sys_unlink(path);
    long err = sys_mknod(path, S_IFCHR | 0600, new_encode_dev(vdev->dev.devt));
    return err ? err : sys_open(path, O_RDWR, 0);
}

KTEST_STAGE(KTEST_LATE, v4d2_subdev, nodes_and_requests)
{
    // Held for the whole test, because the system calls below are given addresses of kernel
    // variables.
    kernel_ds_guard ds;
    static v4d2_device v4d2_dev;
    v4d2_dev = {};
    strcpy(v4d2_dev.name, "ktsubdev");
    KASSERT_EQ(v4d2_device_register(nullptr, &v4d2_dev), 0);

    static v4d2_ctrl_handler hdl;
    v4d2_ctrl_handler_init(&hdl, 1);
    v4d2_ctrl_new_std(&hdl, nullptr, V4D2_CID_BRIGHTNESS, 0, 100, 1, 40);
    static v4d2_subdev sd;
    v4d2_subdev_init(&sd, &sd_ops);
    strcpy(sd.name, "kt-sd");
    // The flag asks for a device node and has to be set before v4d2_device_register_subdev_nodes
    // runs. i2c_sd does not get it and stays without a node.
    sd.flags |= V4D2_SUBDEV_FL_HAS_DEVNODE;
    sd.ctrl_handler = &hdl;
    sd.internal_ops = &sd_internal;
    KASSERT_EQ(v4d2_device_register_subdev(&v4d2_dev, &sd), 0);

    // An I2C sub-device made on a bus by its type name.
    static i2c_adapter adap;
    adap = {};
    adap.algo = &chip_algo;
    strcpy(adap.name, "kt subdev bus");
    KASSERT_EQ(i2c_add_adapter(&adap), 0);
    KASSERT_EQ(i2c_register_driver(nullptr, &sdchip_driver), 0);
    // Creates a client at 0x42, which runs sdchip_probe; the sub-device returned must be the one
    // that probe set up.
    v4d2_subdev* isd = v4d2_i2c_new_subdev(&v4d2_dev, &adap, "ktsdchip", 0x42, nullptr);
    KASSERT_EQ(isd, &i2c_sd);
    char want[32];
    // The name is made of driver, bus number and four-digit hexadecimal address, such as "ktsdchip
    // 3-0042" on bus 3.
    snprintf(want, sizeof(want), "ktsdchip %d-0042", adap.nr);
    KEXPECT_STREQ(isd->name, want);
    KEXPECT_EQ(v4d2_i2c_subdev_addr(isd), 0x42);
    KEXPECT_EQ(v4d2_i2c_new_subdev(&v4d2_dev, &adap, "no-such-chip", 0x43, nullptr), (v4d2_subdev*)nullptr);

    KASSERT_EQ(v4d2_device_register_subdev_nodes(&v4d2_dev), 0);
    KASSERT_TRUE(sd.subdev_node != nullptr);
    KEXPECT_EQ(i2c_sd.subdev_node, (video_device*)nullptr);
    KEXPECT_TRUE(!strncmp(dev_name(&sd.subdev_node->dev), "v4d-subdev", 10));

    long fd = open_node(sd.subdev_node, "/kt-subdev");
    KASSERT_TRUE(fd >= 0);
    // Controls reach the sub-device's handler.
    v4d2_control ctrl = {V4D2_CID_BRIGHTNESS, 0};
    // 40 is the control's default, as nothing has set it yet. Before the second read the field is
    // zeroed, so the 77 must come from the handler.
    KEXPECT_EQ(sys_ioctl(fd, VIDIOC_G_CTRL, (unsigned long)&ctrl), 0);
    KEXPECT_EQ(ctrl.value, 40);
    ctrl.value = 77;
    KEXPECT_EQ(sys_ioctl(fd, VIDIOC_S_CTRL, (unsigned long)&ctrl), 0);
    ctrl.value = 0;
    KEXPECT_EQ(sys_ioctl(fd, VIDIOC_G_CTRL, (unsigned long)&ctrl), 0);
    KEXPECT_EQ(ctrl.value, 77);
    // No events on this sub-device.
    static v4d2_event ev;
    KEXPECT_EQ(sys_ioctl(fd, VIDIOC_DQEVENT, (unsigned long)&ev), -ENOTTY);
    pollfd p = {(int)fd, POLLIN | POLLPRI, 0};
    timespec zero = {};
    // The zero time-out makes this a check without waiting. POLLERR is reported although it was
    // not asked for, and counts as one ready descriptor.
    KEXPECT_EQ(do_sys_poll(&p, 1, &zero), 1);
    KEXPECT_EQ(p.revents, POLLERR);
    static v4d2_event_subscription sub;
    KEXPECT_EQ(sys_ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, (unsigned long)&sub), -ENOTTY);
    // Private requests go to the core group's ioctl hook.
    u32 value = 0;
    KEXPECT_EQ(sys_ioctl(fd, 0xc00456c0u, (unsigned long)&value), 0);
    KEXPECT_EQ(value, 0x5du);
    KEXPECT_EQ(sys_ioctl(fd, 0xc00456c1u, (unsigned long)&value), -ENOTTY);
    // The mark is taken before the request so that older messages cannot satisfy the searches. The
    // sub-device's own line is printed by sd_log.
    u64 mark = klog_mark();
    KEXPECT_EQ(sys_ioctl(fd, VIDIOC_LOG_STATUS, 0), 0);
    KEXPECT_TRUE(klog_has(mark, "kt-sd: =================  START STATUS  ================="));
    KEXPECT_TRUE(klog_has(mark, "kt-sd: all is well"));
    KEXPECT_TRUE(klog_has(mark, "kt-sd: ==================  END STATUS  =================="));
    // The sub-device's open hook may refuse.
    long fd2 = sys_open("/kt-subdev", O_RDWR, 0);
    KEXPECT_TRUE(fd2 >= 0);
    // fd and fd2 hold the two opens that sd_open allows; the refused third must leave the count at
    // 2.
    KEXPECT_EQ(sys_open("/kt-subdev", O_RDWR, 0), -EBUSY);
    KEXPECT_EQ(opens, 2);
    sys_close(fd2);
    sys_close(fd);
    // The count may be read only after both close hooks have run, so pending file work is let
    // finish first.
    fs_settle();
    KEXPECT_EQ(opens, 0);
    sys_unlink("/kt-subdev");

    // Unregistering takes the node away and clears the pointer to it. The control handler is freed
    // last, since sd still refers to it while it is registered.
    v4d2_device_unregister(&v4d2_dev);
    KEXPECT_EQ(sd.subdev_node, (video_device*)nullptr);
    i2c_del_driver(&sdchip_driver);
    i2c_del_adapter(&adap);
    v4d2_ctrl_handler_free(&hdl);
}

}  // namespace
