// The midlayer's own services: host defaults, registration failures and
// removal; queue limits taken from the DMA device; command serial numbers,
// QUEUE FULL tracking, VPD pages and CDBs too long for the host; sense data
// in both formats and how it is printed; and the BIOS disk geometry.
#include "ramhost.h"
#include <drelm/dma-mapping.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/workqueue.h>
#include <scsi/scsi_dbg.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_ioctl.h>
#include "../klog.h"
#include "../../../drivers/scsi/scsi_priv.h"

namespace {

int nop_queuecommand(Scsi_Host*, scsi_cmnd* cmd)
{
    cmd->result = DID_NO_CONNECT << 16;
    cmd->scsi_done(cmd);
    return 0;
}

void nop_request_fn(request_queue*) {}

void nop_work(work_struct*) {}

struct [[nodiscard]] host_guard {
    kt_host h = {};
    int err = -EINVAL;
    void add() { err = kt_host_add(&h); }
    ~host_guard() { kt_host_remove(&h); }
};

}  // namespace

KTEST_STAGE(KTEST_LATE, scsi_host, defaults_registration_and_removal)
{
    // A template that leaves everything open gets the documented defaults,
    // and one that cannot queue is refused at registration.
    static scsi_host_template tmpl = {
        .name = "ktzero",
        .queuecommand = nop_queuecommand,
        .can_queue = 0,
        .this_id = -1,
        .dma_boundary = 0,
    };
    Scsi_Host* sh = scsi_host_alloc(&tmpl, 0);
    KASSERT_TRUE(sh != nullptr);
    KEXPECT_EQ(sh->max_sectors, 1024);
    KEXPECT_EQ(sh->dma_boundary, 0xffffffffu);
    KEXPECT_EQ(sh->max_host_blocked, 7u);
    KEXPECT_EQ(int(sh->active_mode), MODE_INITIATOR);
    KEXPECT_EQ(sh->max_id, 8u);
    KEXPECT_EQ(sh->max_lun, 8u);
    KEXPECT_EQ(sh->max_cmd_len, 12);
    KEXPECT_EQ(sh->dma_channel, 0xff);
    KEXPECT_EQ(int(sh->shost_state), int(SHOST_CREATED));
    u64 mark = klog_mark();
    KEXPECT_EQ(scsi_add_host(sh, nullptr), -EINVAL);
    KEXPECT_TRUE(klog_has(mark, "ktzero: can_queue = 0 no longer supported"));
    // No transport asked for a work queue.
    work_struct w;
    INIT_WORK(&w, nop_work);
    mark = klog_mark();
    KEXPECT_EQ(scsi_queue_work(sh, &w), -EINVAL);
    KEXPECT_TRUE(klog_has(mark, "ERROR: Scsi host 'ktzero' attempted to queue scsi-work"));
    scsi_host_put(sh);

    // The DMA device's parameters limit the queues' segments and learn the
    // host's segment boundary.
    static device_dma_parameters parms = {.max_segment_size = 16384, .segment_boundary_mask = 0xffffffff};
    static device dma_dev;
    dma_dev.dma_parms = &parms;
    static scsi_host_template tmpl2 = {
        .name = "ktdma",
        .queuecommand = nop_queuecommand,
        .can_queue = 1,
        .this_id = -1,
        .sg_tablesize = 16,
        .dma_boundary = 0xffff,
    };
    sh = scsi_host_alloc(&tmpl2, 0);
    KASSERT_TRUE(sh != nullptr);
    KASSERT_EQ(scsi_add_host_with_dma(sh, nullptr, &dma_dev), 0);
    KEXPECT_EQ(int(sh->shost_state), int(SHOST_RUNNING));
    request_queue* q = __scsi_alloc_queue(sh, nop_request_fn);
    KASSERT_TRUE(q != nullptr);
    KEXPECT_EQ(queue_max_segment_size(q), 16384u);
    KEXPECT_EQ(queue_max_segments(q), 16);
    KEXPECT_EQ(parms.segment_boundary_mask, 0xffffUL);
    blk_cleanup_queue(q);

    unsigned short hostnum = (unsigned short)sh->host_no;
    Scsi_Host* found = scsi_host_lookup(hostnum);
    KEXPECT_TRUE(found == sh);
    if (found)
        scsi_host_put(found);
    KEXPECT_TRUE(scsi_host_lookup(0xfff0) == nullptr);

    // Removal ends in "deleted"; a second removal changes nothing and a
    // deleted host is not found any more.
    scsi_remove_host(sh);
    KEXPECT_EQ(int(sh->shost_state), int(SHOST_DEL));
    scsi_remove_host(sh);
    KEXPECT_EQ(int(sh->shost_state), int(SHOST_DEL));
    KEXPECT_TRUE(scsi_host_lookup(hostnum) == nullptr);
    scsi_host_put(sh);
}

KTEST_STAGE(KTEST_LATE, scsi_core, commands_and_device_services)
{
    // Serial numbers skip 0 when the counter wraps.
    Scsi_Host fake = {};
    scsi_cmnd c = {};
    fake.cmd_serial_number = 0xffffffffu;
    scsi_cmd_get_serial(&fake, &c);
    KEXPECT_EQ(c.serial_number, 0xffffffffu);
    scsi_cmd_get_serial(&fake, &c);
    KEXPECT_EQ(c.serial_number, 1u);

    struct {
        unsigned int type;
        const char* name;
    } const types[] = {
        {0, "Direct-Access    "}, {5, "CD-ROM           "}, {11, "ASC IT8          "},
        {14, "Direct-Access-RBC"}, {18, "Automation/Drive "}, {19, "Unknown          "},
        {30, "Well-known LUN   "}, {31, "No Device        "}, {200, "Unknown          "},
    };
    for (const auto& t : types)
        KEXPECT_STREQ(scsi_device_type(t.type), t.name);

    host_guard g;
    g.h.unit[0] = kt_disk(256);
    g.add();
    KASSERT_EQ(g.err, 0);
    scsi_device* sdev = kt_sdev(&g.h, 0);
    KASSERT_TRUE(sdev != nullptr);

    // QUEUE FULL: one event per 16-tick window; the eleventh at the same
    // small depth drops the device to untagged at the host's default.
    int old_depth = sdev->queue_depth;
    sdev->last_queue_full_depth = 0;
    sdev->last_queue_full_time = jiffies - 16;
    KEXPECT_EQ(scsi_track_queue_full(sdev, 4), 0);
    KEXPECT_EQ(scsi_track_queue_full(sdev, 4), 0);
    KEXPECT_EQ(sdev->last_queue_full_count, 1u);
    int ret = 0;
    for (int i = 0; i < 10; i++) {
        sdev->last_queue_full_time = jiffies - 16;
        ret = scsi_track_queue_full(sdev, 4);
    }
    KEXPECT_EQ(ret, -1);
    KEXPECT_EQ(sdev->queue_depth, int(g.h.shost->cmd_per_lun));
    KEXPECT_EQ(sdev->simple_tags, 0u);
    scsi_adjust_queue_depth(sdev, 0, old_depth);

    // A page missing from the supported list is refused without asking
    // for it.
    unsigned char* buf = static_cast<unsigned char*>(kzalloc(512, GFP_KERNEL));
    KASSERT_TRUE(buf != nullptr);
    kt_clear_log(&g.h);
    KEXPECT_EQ(scsi_get_vpd_page(sdev, 0xb2, buf, 64), -EINVAL);
    KEXPECT_EQ(kt_find_cdb(&g.h, INQUIRY), 0);
    KEXPECT_EQ(kt_find_cdb(&g.h, INQUIRY, 1), -1);
    KEXPECT_EQ(scsi_get_vpd_page(sdev, 0xb0, buf, 64), 0);
    KEXPECT_EQ(buf[1], 0xb0);

    // A CDB longer than the host takes never reaches it.
    g.h.shost->max_cmd_len = 12;
    kt_clear_log(&g.h);
    unsigned char cdb[16] = {READ_16};
    cdb[13] = 1;
    int result = scsi_execute_req(sdev, cdb, DMA_FROM_DEVICE, buf, 512, nullptr, 10 * HZ, 0, nullptr);
    KEXPECT_EQ(host_byte(result), DID_ABORT);
    KEXPECT_EQ(kt_find_cdb(&g.h, READ_16), -1);
    g.h.shost->max_cmd_len = 16;
    result = scsi_execute_req(sdev, cdb, DMA_FROM_DEVICE, buf, 512, nullptr, 10 * HZ, 0, nullptr);
    KEXPECT_EQ(result, 0);
    KEXPECT_EQ(kt_find_cdb(&g.h, READ_16), 0);

    kfree(buf);
    scsi_device_put(sdev);
}

KTEST_STAGE(KTEST_LATE, scsi_sense, normalise_find_and_print)
{
    struct {
        const char* what;
        u8 sense[18];
        int len;
        bool valid;
        u8 code, key, asc, ascq;
    } const cases[] = {
        {"fixed, length 4: no ASC", {0x70, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0x11, 0x22}, 18, true, 0x70, 3, 0, 0},
        {"fixed, length 5: ASC only", {0x70, 0, 3, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0x11, 0x22}, 18, true, 0x70, 3, 0x11, 0},
        {"fixed, full", {0x70, 0, 3, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x22}, 18, true, 0x70, 3, 0x11, 0x22},
        {"fixed, short buffer", {0x70, 0, 3, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x22}, 13, true, 0x70, 3, 0x11, 0},
        {"valid bit set", {0xf0, 0, 6, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29}, 18, true, 0x70, 6, 0x29, 0},
        {"deferred", {0x71, 0, 4}, 18, true, 0x71, 4, 0, 0},
        {"descriptor", {0x72, 6, 0x29, 1}, 8, true, 0x72, 6, 0x29, 1},
        {"not sense", {0x00, 0, 3}, 18, false, 0, 0, 0, 0},
        {"empty", {0x70}, 0, false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        scsi_sense_hdr h;
        memset(&h, 0xee, sizeof(h));
        bool valid = scsi_normalize_sense(c.sense, c.len, &h);
        KEXPECT_EQ(valid, c.valid);
        if (!valid || valid != c.valid)
            continue;
        if (h.response_code != c.code || h.sense_key != c.key || h.asc != c.asc || h.ascq != c.ascq)
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: code %x key %x asc %x ascq %x", c.what, h.response_code, h.sense_key, h.asc, h.ascq);
    }

    // The information field: 32 bits unsigned in fixed sense, 64 bits in
    // the information descriptor.
    const u8 fixed[18] = {0xf0, 0, 3, 0x80, 0, 0, 0x10, 10};
    u64 info = 0;
    KEXPECT_EQ(scsi_get_sense_info_fld(fixed, 18, &info), 1);
    KEXPECT_EQ(info, 0x80000010ull);
    const u8 no_valid_bit[18] = {0x70, 0, 3, 0x80, 0, 0, 0x10, 10};
    KEXPECT_EQ(scsi_get_sense_info_fld(no_valid_bit, 18, &info), 0);
    KEXPECT_EQ(scsi_get_sense_info_fld(fixed, 6, &info), 0);
    // A descriptor of type 5 first, then the information descriptor.
    const u8 desc[28] = {0x72, 3, 0x11, 0, 0, 0, 0, 20, 5, 4, 1, 2, 3, 4, 0, 0x0a, 0x80, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    KEXPECT_EQ(scsi_get_sense_info_fld(desc, 28, &info), 1);
    KEXPECT_EQ(info, 0x0102030405060708ull);
    KEXPECT_TRUE(scsi_sense_desc_find(desc, 28, 5) == &desc[8]);
    KEXPECT_TRUE(scsi_sense_desc_find(desc, 28, 7) == nullptr);
    KEXPECT_TRUE(scsi_sense_desc_find(fixed, 18, 0) == nullptr);
    // A descriptor that starts on the last byte is judged by its type.
    const u8 tail[11] = {0x73, 3, 0, 0, 0, 0, 0, 3, 9, 0, 6};
    KEXPECT_TRUE(scsi_sense_desc_find(tail, 11, 6) == &tail[10]);

    u8 built[18] = {};
    scsi_build_sense_buffer(0, built, MEDIUM_ERROR, 0x11, 0x04);
    KEXPECT_EQ(built[0], 0x70);
    KEXPECT_EQ(built[7], 0x0a);
    KEXPECT_EQ(built[12], 0x11);

    u64 mark = klog_mark();
    printk(KERN_INFO "ktsense: ");
    scsi_show_extd_sense(0x81, 0x02);
    printk(KERN_INFO "ktsense: ");
    scsi_show_extd_sense(0x11, 0x85);
    const unsigned char varlen[16] = {VARIABLE_LENGTH_CMD, 0, 0, 0, 0, 0, 0, 1};
    printk(KERN_INFO "ktcdb: ");
    __scsi_print_command(varlen);
    __scsi_print_sense("ktfmk", fixed, 18);
    KEXPECT_TRUE(klog_has(mark, "ktsense: <<vendor>> ASC=0x81 ASCQ=0x2"));
    KEXPECT_TRUE(klog_has(mark, "ktsense: ASC=0x11 <<vendor>> ASCQ=0x85"));
    KEXPECT_TRUE(klog_has(mark, "ktcdb: short opcode=0x7f command, len=9 ext_len=0 7f 00 00 00 00 00 00 01 00"));
    KEXPECT_TRUE(klog_has(mark, "ktfmk: Sense Key : 0x3 [current] "));
    KEXPECT_TRUE(klog_has(mark, "Info fld=0x80000010"));
}

namespace {

// Sector 0 bytes from offset 0x1be: up to four entries and the signature.
struct ptable {
    u8 b[66] = {};
    ptable() { b[64] = 0x55, b[65] = 0xaa; }
    void entry(int i, unsigned int start_cyl, unsigned int end_cyl, u8 end_head, u8 end_sector, u32 first,
               u32 count)
    {
        u8* e = &b[16 * i];
        e[1] = 1;
        e[2] = u8(1 | (start_cyl >> 2 & 0xc0));
        e[3] = u8(start_cyl);
        e[4] = 0x83;
        e[5] = end_head;
        e[6] = u8(end_sector | (end_cyl >> 2 & 0xc0));
        e[7] = u8(end_cyl);
        memcpy(&e[8], &first, 4);
        memcpy(&e[12], &count, 4);
    }
};

}  // namespace

KTEST_STAGE(KTEST_LATE, scsi_geometry, partition_table_and_capacity)
{
    unsigned int cyls = 0, heads = 0, secs = 0;
    const sector_t cyl = 255 * 63;

    // One partition ending at cylinder 1023 on a disk that ends on a
    // cylinder boundary further out: the table's 255 heads and 63 sectors.
    ptable t;
    t.entry(0, 0, 1023, 254, 63, 63, u32(2000 * cyl - 63));
    KEXPECT_EQ(scsi_partsize(t.b, 2000 * cyl, &cyls, &heads, &secs), 0);
    KEXPECT_EQ(heads, 255u);
    KEXPECT_EQ(secs, 63u);
    KEXPECT_EQ(cyls, 2000u);
    // A disk of more than 2^32 sectors keeps all of its cylinders.
    KEXPECT_EQ(scsi_partsize(t.b, 300000 * cyl, &cyls, &heads, &secs), 0);
    KEXPECT_EQ(cyls, 300000u);

    // The entry with the largest start cylinder decides.
    ptable two;
    two.entry(0, 0, 9, 15, 32, 32, 10 * 16 * 32 - 32);
    two.entry(1, 10, 19, 31, 63, 10 * 16 * 32, 10 * 32 * 63);
    KEXPECT_EQ(scsi_partsize(two.b, 20 * 32 * 63, &cyls, &heads, &secs), -1);
    ptable two_ok;
    two_ok.entry(0, 0, 9, 31, 63, 63, 10 * 32 * 63 - 63);
    two_ok.entry(1, 10, 19, 31, 63, 10 * 32 * 63, 10 * 32 * 63);
    KEXPECT_EQ(scsi_partsize(two_ok.b, 20 * 32 * 63, &cyls, &heads, &secs), 0);
    KEXPECT_EQ(heads, 32u);
    KEXPECT_EQ(cyls, 20u);

    ptable unsigned_table = t;
    unsigned_table.b[65] = 0;
    KEXPECT_EQ(scsi_partsize(unsigned_table.b, 2000 * cyl, &cyls, &heads, &secs), -1);
    ptable no_sector = t;
    no_sector.b[6] &= 0xc0;
    KEXPECT_EQ(scsi_partsize(no_sector.b, 2000 * cyl, &cyls, &heads, &secs), -1);
    KEXPECT_EQ(scsi_partsize(ptable().b, 2000 * cyl, &cyls, &heads, &secs), -1);

    // Without a partition table the capacity alone decides.
    host_guard g;
    g.h.unit[0] = kt_disk(64);
    g.add();
    KASSERT_EQ(g.err, 0);
    gendisk* disk = kt_disk_of(&g.h, 0);
    KASSERT_TRUE(disk != nullptr);
    block_device* bdev = bdget_disk(disk, 0);
    KASSERT_TRUE(bdev != nullptr);
    KASSERT_EQ(blkdev_get(bdev, FMODE_READ, nullptr), 0);
    struct {
        sector_t capacity;
        int heads, sectors, cylinders;
    } const sizes[] = {
        {2097152, 34, 61, 1011},
        {63488, 1, 62, 1024},
        {20000000, 64, 32, 9765},
        {sector_t(1) << 32, 255, 63, 65535},
        {(sector_t(1) << 32) + 12345, 255, 63, 65535},
    };
    for (const auto& s : sizes) {
        int geo[3] = {0x40, 0x20, int(s.capacity >> 11)};
        KEXPECT_EQ(scsicam_bios_param(bdev, s.capacity, geo), 0);
        if (geo[0] != s.heads || geo[1] != s.sectors || geo[2] != s.cylinders)
            ktest_fail(__ktest, __FILE__, __LINE__, "%llu sectors: %d/%d/%d", (unsigned long long)s.capacity, geo[0], geo[1], geo[2]);
    }
    blkdev_put(bdev, FMODE_READ);
}
