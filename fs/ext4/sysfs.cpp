// /sys/fs/ext4/<device>/: the per-volume tunables and counters, and the
// feature files of /sys/fs/ext4/features/.
#include <drelm/capability.h>
#include <drelm/genhd.h>
#include <drelm/kernel.h>
#include <drelm/log2.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>

#include "ext4.h"
#include "super.h"

namespace {

struct ext4_attr {
    attribute attr;
    ssize_t (*show)(ext4_attr* a, ext4_incore_super* sbi, char* buf);
    ssize_t (*store)(ext4_attr* a, ext4_incore_super* sbi, const char* buf, size_t count);
    int offset;
};

// An unsigned number in base 0 between optional spaces; nothing else.
int parse_strtoul(const char* buf, unsigned long max, unsigned long* value)
{
    char* endp;
    const char* start = skip_spaces(buf);

    // A blank write is no number: it must not zero the tunable.
    unsigned long v = simple_strtoul(start, &endp, 0);
    if (endp == start)
        return -EINVAL;
    endp = skip_spaces(endp);
    if (*endp || v > max)
        return -EINVAL;
    *value = v;
    return 0;
}

u64 sectors_written_since_mount(ext4_incore_super* sbi)
{
    super_block* sb = sbi->s_sb;
    return part_stat_read(sb->s_bdev->bd_part, sectors[1]) - sbi->s_sectors_written_start;
}

ssize_t delayed_allocation_blocks_show(ext4_attr*, ext4_incore_super* sbi, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%llu\n",
                    (unsigned long long)EXT4_C2B(sbi, percpu_counter_sum(&sbi->s_dirtyclusters_counter)));
}

ssize_t session_write_kbytes_show(ext4_attr*, ext4_incore_super* sbi, char* buf)
{
    if (!sbi->s_sb->s_bdev->bd_part)
        return snprintf(buf, PAGE_SIZE, "0\n");
    return snprintf(buf, PAGE_SIZE, "%lu\n", (unsigned long)(sectors_written_since_mount(sbi) >> 1));
}

ssize_t lifetime_write_kbytes_show(ext4_attr*, ext4_incore_super* sbi, char* buf)
{
    if (!sbi->s_sb->s_bdev->bd_part)
        return snprintf(buf, PAGE_SIZE, "0\n");
    return snprintf(buf, PAGE_SIZE, "%llu\n",
                    (unsigned long long)(sbi->s_kbytes_written + (sectors_written_since_mount(sbi) >> 1)));
}

ssize_t inode_readahead_blks_store(ext4_attr*, ext4_incore_super* sbi, const char* buf, size_t count)
{
    unsigned long t;

    if (parse_strtoul(buf, 0x40000000, &t))
        return -EINVAL;
    if (t && !is_power_of_2(t))
        return -EINVAL;
    sbi->s_inode_readahead_blks = t;
    return count;
}

unsigned int* sbi_field(ext4_attr* a, ext4_incore_super* sbi) { return (unsigned int*)(((char*)sbi) + a->offset); }

ssize_t sbi_ui_show(ext4_attr* a, ext4_incore_super* sbi, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%u\n", *sbi_field(a, sbi));
}

ssize_t sbi_ui_store(ext4_attr* a, ext4_incore_super* sbi, const char* buf, size_t count)
{
    unsigned long t;

    if (parse_strtoul(buf, 0xffffffff, &t))
        return -EINVAL;
    *sbi_field(a, sbi) = t;
    return count;
}

ssize_t trigger_test_error(ext4_attr*, ext4_incore_super* sbi, const char* buf, size_t count)
{
    int len = count;

    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (len && buf[len - 1] == '\n')
        len--;
    if (len)
        ext4_error(sbi->s_sb, "%.*s", len, buf);
    return count;
}

#define SBI_OFFSET(field) ((int)__builtin_offsetof(ext4_incore_super, field))

ext4_attr ext4_attr_delayed_allocation_blocks = {{"delayed_allocation_blocks", 0444}, delayed_allocation_blocks_show, nullptr, 0};
ext4_attr ext4_attr_session_write_kbytes = {{"session_write_kbytes", 0444}, session_write_kbytes_show, nullptr, 0};
ext4_attr ext4_attr_lifetime_write_kbytes = {{"lifetime_write_kbytes", 0444}, lifetime_write_kbytes_show, nullptr, 0};
ext4_attr ext4_attr_inode_readahead_blks = {{"inode_readahead_blks", 0644}, sbi_ui_show, inode_readahead_blks_store,
                                            SBI_OFFSET(s_inode_readahead_blks)};
ext4_attr ext4_attr_inode_goal = {{"inode_goal", 0644}, sbi_ui_show, sbi_ui_store, SBI_OFFSET(s_inode_goal)};
ext4_attr ext4_attr_mb_stats = {{"mb_stats", 0644}, sbi_ui_show, sbi_ui_store, SBI_OFFSET(s_mb_stats)};
ext4_attr ext4_attr_mb_max_to_scan = {{"mb_max_to_scan", 0644}, sbi_ui_show, sbi_ui_store, SBI_OFFSET(s_mb_max_to_scan)};
ext4_attr ext4_attr_mb_min_to_scan = {{"mb_min_to_scan", 0644}, sbi_ui_show, sbi_ui_store, SBI_OFFSET(s_mb_min_to_scan)};
ext4_attr ext4_attr_mb_order2_req = {{"mb_order2_req", 0644}, sbi_ui_show, sbi_ui_store, SBI_OFFSET(s_mb_order2_reqs)};
ext4_attr ext4_attr_mb_stream_req = {{"mb_stream_req", 0644}, sbi_ui_show, sbi_ui_store, SBI_OFFSET(s_mb_stream_request)};
ext4_attr ext4_attr_mb_group_prealloc = {{"mb_group_prealloc", 0644}, sbi_ui_show, sbi_ui_store,
                                         SBI_OFFSET(s_mb_group_prealloc)};
ext4_attr ext4_attr_max_writeback_mb_bump = {{"max_writeback_mb_bump", 0644}, sbi_ui_show, sbi_ui_store,
                                             SBI_OFFSET(s_max_writeback_mb_bump)};
ext4_attr ext4_attr_extent_max_zeroout_kb = {{"extent_max_zeroout_kb", 0644}, sbi_ui_show, sbi_ui_store,
                                             SBI_OFFSET(s_extent_max_zeroout_kb)};
ext4_attr ext4_attr_trigger_fs_error = {{"trigger_fs_error", 0200}, nullptr, trigger_test_error, 0};

attribute* ext4_attrs[] = {
    &ext4_attr_delayed_allocation_blocks.attr,
    &ext4_attr_session_write_kbytes.attr,
    &ext4_attr_lifetime_write_kbytes.attr,
    &ext4_attr_inode_readahead_blks.attr,
    &ext4_attr_inode_goal.attr,
    &ext4_attr_mb_stats.attr,
    &ext4_attr_mb_max_to_scan.attr,
    &ext4_attr_mb_min_to_scan.attr,
    &ext4_attr_mb_order2_req.attr,
    &ext4_attr_mb_stream_req.attr,
    &ext4_attr_mb_group_prealloc.attr,
    &ext4_attr_max_writeback_mb_bump.attr,
    &ext4_attr_extent_max_zeroout_kb.attr,
    &ext4_attr_trigger_fs_error.attr,
    nullptr,
};

// The feature files read as empty: their presence is the message.
ssize_t feature_show(ext4_attr*, ext4_incore_super*, char*) { return 0; }

ext4_attr ext4_attr_lazy_itable_init = {{"lazy_itable_init", 0444}, feature_show, nullptr, 0};
ext4_attr ext4_attr_batched_discard = {{"batched_discard", 0444}, feature_show, nullptr, 0};
ext4_attr ext4_attr_meta_bg_resize = {{"meta_bg_resize", 0444}, feature_show, nullptr, 0};

attribute* ext4_feat_attrs[] = {
    &ext4_attr_lazy_itable_init.attr,
    &ext4_attr_batched_discard.attr,
    &ext4_attr_meta_bg_resize.attr,
    nullptr,
};

ext4_attr* to_ext4_attr(attribute* a) { return container_of(a, ext4_attr, attr); }

ssize_t ext4_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    ext4_incore_super* sbi = container_of(kobj, ext4_incore_super, s_kobj);
    ext4_attr* a = to_ext4_attr(attr);
    return a->show ? a->show(a, sbi, buf) : 0;
}

ssize_t ext4_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t len)
{
    ext4_incore_super* sbi = container_of(kobj, ext4_incore_super, s_kobj);
    ext4_attr* a = to_ext4_attr(attr);
    return a->store ? a->store(a, sbi, buf, len) : 0;
}

void ext4_sb_release(kobject* kobj)
{
    ext4_incore_super* sbi = container_of(kobj, ext4_incore_super, s_kobj);
    complete(&sbi->s_kobj_unregister);
}

const sysfs_ops ext4_attr_ops = {
    .show = ext4_attr_show,
    .store = ext4_attr_store,
    .namespace_ = nullptr,
};

kobj_type ext4_ktype = {
    .release = ext4_sb_release,
    .sysfs_ops = &ext4_attr_ops,
    .default_attrs = ext4_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

ssize_t ext4_feat_show(kobject*, attribute* attr, char* buf)
{
    ext4_attr* a = to_ext4_attr(attr);
    return a->show ? a->show(a, nullptr, buf) : 0;
}

ssize_t ext4_feat_store(kobject*, attribute*, const char*, size_t) { return 0; }

void ext4_feat_release(kobject* kobj)
{
    ext4_features* feat = container_of(kobj, ext4_features, f_kobj);
    complete(&feat->f_kobj_unregister);
}

const sysfs_ops ext4_feat_ops = {
    .show = ext4_feat_show,
    .store = ext4_feat_store,
    .namespace_ = nullptr,
};

}  // namespace

kobj_type ext4_feat_ktype = {
    .release = ext4_feat_release,
    .sysfs_ops = &ext4_feat_ops,
    .default_attrs = ext4_feat_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

int ext4_register_sysfs(super_block* sb)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    int err;

    sbi->s_kobj.kset = ext4_kset;
    init_completion(&sbi->s_kobj_unregister);
    err = kobject_init_and_add(&sbi->s_kobj, &ext4_ktype, nullptr, "%s", sb->s_id);
    if (err) {
        // The record must not go away while the kobject could still be
        // reached; its release is what says so.
        kobject_put(&sbi->s_kobj);
        wait_for_completion(&sbi->s_kobj_unregister);
        sbi->s_kobj.state_initialized = 0;
    }
    return err;
}

void ext4_unregister_sysfs(super_block* sb)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    if (sbi->s_kobj.state_initialized)
        kobject_del(&sbi->s_kobj);
}
