// The ATA library's table-driven pieces on detached objects: the quirk
// patterns, read/write taskfiles, transfer masks, the force parameter,
// sense translation, operation-table inheritance, descriptor tables, the
// internal-command time-out table, the error ring and its text, PIO mode
// selection, link and device iteration, command slots and host start-up.
#include <drelm/ktest.h>
#include <drelm/libata.h>
#include <drelm/scatterlist.h>
#include <drelm/string.h>

#include "../../../drivers/ata/libata.h"

namespace {

// A port with one device that no controller backs.
struct fake_port {
    ata_port ap;
    fake_port(unsigned int print_id)
    {
        // Zeroing first leaves each pointer, flag and count of the port at zero, so the tests add
        // only what the function under test reads.
        memset(&ap, 0, sizeof(ap));
        ap.print_id = print_id;
        ap.link.ap = &ap;
        ap.link.hw_sata_spd_limit = ~0u;
        // Tag 0 is a valid command tag, so the zero left by memset would read as a command in
        // flight. The poison value says the link is idle, which the deferral checks rely on.
        ap.link.active_tag = ATA_TAG_POISON;
        for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++) {
            // The library gets from a device to its port through dev->link->ap, so both back
            // pointers have to be in place before a device is handed out.
            ap.link.device[i].link = &ap.link;
            ap.link.device[i].devno = i;
            // All bits set means no limit yet, so a mask that a test finds narrowed was narrowed
            // by the call it made.
            ap.link.device[i].pio_mask = ap.link.device[i].mwdma_mask = ap.link.device[i].udma_mask = ~0ul;
        }
        ap.msg_enable = 0x89;
    }
    ata_device* dev(int n = 0) { return &ap.link.device[n]; }
};

// Stores text in IDENTIFY words the way drives do: two characters a word,
// the first in the high byte, padded with blanks.
void set_id_string(u16* id, unsigned int ofs, unsigned int len, const char* s)
{
    // The length counts characters and must be even, as each step writes one whole word. "1.0" in
    // an 8-character field becomes 0x312e, 0x3020, 0x2020, 0x2020, and text longer than the field
    // is cut off.
    for (unsigned int k = 0; k < len; k += 2) {
        // The pointer stays on the terminator once it gets there, so the rest of the field fills
        // with blanks. The two reads are separate statements because both advance s and the first
        // has to take the high byte.
        const char a = *s ? *s++ : ' ';
        const char b = *s ? *s++ : ' ';
        // The casts to unsigned char keep a character of 0x80 or more from being sign-extended
        // over the other half of the word.
        id[ofs + k / 2] = (u16)((unsigned char)a << 8 | (unsigned char)b);
    }
}

}  // namespace

// A result of 0 means a match and 1 a mismatch. The pattern has to cover the whole text, so
// "CRD-84" does not match "CRD-8480B", and case counts. A star also accepts nothing, while a
// question mark needs one character.
KTEST(ata_lib, glob_patterns)
{
    static const struct {
        const char* text;
        const char* pattern;
        int result;
    } cases[] = {
        {"abc", "a*", 0},        {"abc", "a*d", 1},          {"", "*", 0},
        {"CRD-84", "CRD-84", 0}, {"CRD-8480B", "CRD-84", 1},  {"CRD-8480B", "CRD-848[02]B", 0},
        {"SD15", "SD1[5-9]", 0}, {"SD17", "SD1[5-9]", 0},     {"SD19", "SD1[5-9]", 0},
        {"SD14", "SD1[5-9]", 1}, {"BANC1G10", "BANC*", 0},    {"x", "?", 0},
        {"", "?", 1},            {"abc", "a?c", 0},           {"abc", "ABC", 1},
    };
    for (const auto& c : cases)
        KEXPECT_EQ(glob_match(c.text, c.pattern), c.result);
}

// Each model that is tied to a firmware revision appears with a listed and an unlisted one. The
// flags are compared for equality, so an extra quirk fails the test just as a lost one does.
KTEST(ata_lib, quirk_list_by_model_and_revision)
{
    static const struct {
        const char* model;
        const char* rev;
        unsigned int horkage;
    } cases[] = {
        {"Maxtor 6Y080M0", "BANC1G10", ATA_HORKAGE_NONCQ},
        {"Maxtor 6Y080M0", "YAR41BW0", 0},
        {"ST3640623AS", "SD15", ATA_HORKAGE_NONCQ | ATA_HORKAGE_FIRMWARE_WARN},
        {"ST3640623AS", "SD14", 0},
        {"CRD-84", "1.0", ATA_HORKAGE_NODMA},
        {"CRD-8480B", "1.0", ATA_HORKAGE_NODMA},
        {"WDC AC32100H", "24.09P07", ATA_HORKAGE_NODMA},
        {"WDC AC32100H", "24.09P08", 0},
        {"Config  Disk", "x", ATA_HORKAGE_DISABLE},
        {"QSIM SATA DISK", "QS1.0", 0},
    };
    static fake_port p(1);
    for (const auto& c : cases) {
        // One device serves all the cases. This works because set_id_string pads the full field,
        // so nothing of a longer earlier name stays behind a shorter one.
        set_id_string(p.dev()->id, ATA_ID_PROD, ATA_ID_PROD_LEN, c.model);
        set_id_string(p.dev()->id, ATA_ID_FW_REV, ATA_ID_FW_REV_LEN, c.rev);
        KEXPECT_EQ(ata_dev_blacklisted(p.dev()), c.horkage);
    }
    unsigned char s[ATA_ID_PROD_LEN + 1];
    set_id_string(p.dev()->id, ATA_ID_PROD, ATA_ID_PROD_LEN, "");
    // The field now holds blanks only, and the conversion trims trailing blanks, so the result is
    // an empty string. The buffer is one byte longer than the field for the terminator.
    ata_id_c_string(p.dev()->id, s, ATA_ID_PROD, sizeof(s));
    KEXPECT_STREQ(s, "");
}

// The device flags choose the command form: LBA48, 28-bit LBA, PIO, NCQ or, with no flag set, CHS.
// The taskfile is zeroed before each build so that its flags and registers come from that call
// alone.
KTEST(ata_lib, read_write_taskfiles)
{
    static fake_port p(1);
    ata_device* dev = p.dev();
    ata_taskfile tf;

    // 0x0ffffeff + 256 is not below 0x0fffffff: the LBA48 form.
    dev->flags = ATA_DFLAG_LBA | ATA_DFLAG_LBA48;
    memset(&tf, 0, sizeof(tf));
    KEXPECT_EQ(ata_build_rw_tf(&tf, dev, 0x0ffffeff, 256, ATA_TFLAG_WRITE, 0), 0);
    KEXPECT_TRUE(tf.flags & ATA_TFLAG_LBA48);
    // 256 sectors are 0x100: the high-order count register takes 1 and the low one 0.
    KEXPECT_EQ(tf.hob_nsect, 1);
    KEXPECT_EQ(tf.nsect, 0);
    KEXPECT_EQ(tf.command, ATA_CMD_WRITE_EXT);
    KEXPECT_EQ(tf.protocol, ATA_PROT_DMA);

    dev->flags = ATA_DFLAG_LBA;
    memset(&tf, 0, sizeof(tf));
    // The request that needed the 48-bit form above has no form left on a drive without LBA48, so
    // it is refused rather than cut short.
    KEXPECT_EQ(ata_build_rw_tf(&tf, dev, 0x0ffffeff, 256, ATA_TFLAG_WRITE, 0), -ERANGE);

    // FUA exists only in the 48-bit commands, near the disk's start too.
    dev->flags = ATA_DFLAG_LBA | ATA_DFLAG_LBA48;
    memset(&tf, 0, sizeof(tf));
    KEXPECT_EQ(ata_build_rw_tf(&tf, dev, 2048, 8, ATA_TFLAG_WRITE | ATA_TFLAG_FUA, 0), 0);
    KEXPECT_EQ(tf.command, ATA_CMD_WRITE_FUA_EXT);
    KEXPECT_TRUE(tf.flags & ATA_TFLAG_LBA48);
    // Block 2048 is 0x800, so the low address byte is 0 and the middle one 8.
    KEXPECT_EQ(tf.lbam, 8);

    // FUA by PIO exists only as WRITE MULTIPLE FUA EXT.
    dev->flags = ATA_DFLAG_LBA | ATA_DFLAG_LBA48 | ATA_DFLAG_PIO;
    dev->multi_count = 0;
    memset(&tf, 0, sizeof(tf));
    // With multi_count at 0 the drive has no multiple mode to use, so no PIO command can carry
    // FUA. Setting the count to 16 below makes the same request valid.
    KEXPECT_EQ(ata_build_rw_tf(&tf, dev, 0x10000000, 8, ATA_TFLAG_WRITE | ATA_TFLAG_FUA, 0), -EINVAL);
    dev->multi_count = 16;
    memset(&tf, 0, sizeof(tf));
    KEXPECT_EQ(ata_build_rw_tf(&tf, dev, 0x10000000, 8, ATA_TFLAG_WRITE | ATA_TFLAG_FUA, 0), 0);
    KEXPECT_EQ(tf.command, 0xce);

    // NCQ carries the count in the feature registers and the tag in nsect;
    // the internal tag goes as ordinary DMA.
    dev->flags = ATA_DFLAG_LBA | ATA_DFLAG_LBA48 | ATA_DFLAG_NCQ;
    memset(&tf, 0, sizeof(tf));
    KEXPECT_EQ(ata_build_rw_tf(&tf, dev, 100, 65536, 0, 5), 0);
    KEXPECT_EQ(tf.protocol, ATA_PROT_NCQ);
    // 65536 is 0x10000, whose low 16 bits are zero. Both feature registers therefore hold 0, which
    // NCQ reads as the full 65536 sectors.
    KEXPECT_EQ(tf.feature, 0);
    KEXPECT_EQ(tf.hob_feature, 0);
    // The tag sits in bits 3 to 7 of the count register, so tag 5 appears as 40.
    KEXPECT_EQ(tf.nsect, 5 << 3);
    memset(&tf, 0, sizeof(tf));
    KEXPECT_EQ(ata_build_rw_tf(&tf, dev, 100, 8, 0, ATA_TAG_INTERNAL), 0);
    KEXPECT_EQ(tf.protocol, ATA_PROT_DMA);

    // CHS: cylinder 1024 of a 16-head, 63-sector drive, and one past 65535.
    dev->flags = 0;
    dev->multi_count = 0;
    dev->heads = 16;
    dev->sectors = 63;
    memset(&tf, 0, sizeof(tf));
    // 1032192 is 1024 * 16 * 63, the first sector of cylinder 1024. Sectors count from 1 in CHS,
    // hence lbal of 1, and the cylinder is split over lbam (0) and lbah (4).
    KEXPECT_EQ(ata_build_rw_tf(&tf, dev, 1032192, 1, 0, 0), 0);
    KEXPECT_EQ(tf.lbam | tf.lbah << 8, 1024);
    KEXPECT_EQ(tf.lbal, 1);
    // Reading the block back from the registers uses the same heads and sectors, so it has to
    // return the number that went in.
    KEXPECT_EQ(ata_tf_read_block(&tf, dev), 1032192ull);
    memset(&tf, 0, sizeof(tf));
    // This block lies on cylinder 65536, which needs 17 bits while the two cylinder registers hold
    // 16.
    KEXPECT_EQ(ata_build_rw_tf(&tf, dev, 65536ull * 16 * 63, 1, 0, 0), -ERANGE);

    u8 fis[20];
    memset(&tf, 0, sizeof(tf));
    ata_tf_to_fis(&tf, 5, 0, fis);
    KEXPECT_EQ(fis[0], 0x27);
    // The low four bits carry the multiplier port, here 5. Bit 7 marks a command update and stays
    // clear because the third argument is 0; with 1 the byte would be 0x85.
    KEXPECT_EQ(fis[1], 0x05);
}

KTEST(ata_lib, transfer_masks)
{
    // The combined mask keeps UDMA modes from bit 12 up, so 0x3f000 is UDMA0 to UDMA5, and the
    // highest set bit gives the mode. The reverse call returns that mode together with the slower
    // ones of its type.
    KEXPECT_EQ(ata_xfer_mask2mode(0x3f000), XFER_UDMA_5);
    KEXPECT_EQ(ata_xfer_mask2mode(0), 0xff);
    KEXPECT_EQ(ata_xfer_mode2mask(XFER_UDMA_5), 0x3f000ul);
    KEXPECT_EQ(ata_xfer_mode2shift(XFER_MW_DMA_2), (int)ATA_SHIFT_MWDMA);
    // 0x30 belongs to none of the transfer types, which is reported as -1, because 0 is itself a
    // valid shift.
    KEXPECT_EQ(ata_xfer_mode2shift(0x30), -1);
    // The mask holds PIO modes as well as UDMA0 to UDMA5. The highest bit decides the name, so the
    // PIO bits do not show.
    KEXPECT_STREQ(ata_mode_string(0x3f07f), "UDMA/100");
    KEXPECT_STREQ(ata_mode_string(0), "<n/a>");

    static fake_port p(1);
    ata_device* dev = p.dev();
    dev->pio_mask = ATA_PIO4;
    dev->mwdma_mask = 0;
    dev->udma_mask = ATA_UDMA5;
    // One step down removes just the top UDMA bit and leaves PIO alone.
    KEXPECT_EQ(ata_down_xfermask_limit(dev, ATA_DNXFER_DMA), 0);
    KEXPECT_EQ(dev->udma_mask, (unsigned long)ATA_UDMA4);
    KEXPECT_EQ(dev->pio_mask, (unsigned long)ATA_PIO4);
    dev->udma_mask = ATA_UDMA0;
    // UDMA0 is the last DMA mode here, and a step that would leave no DMA mode is refused.
    KEXPECT_EQ(ata_down_xfermask_limit(dev, ATA_DNXFER_DMA), -ENOENT);
    // Forcing PIO0 clears the DMA masks as well as the faster PIO modes. After it a further PIO
    // step has nowhere to go and returns -ENOENT.
    KEXPECT_EQ(ata_down_xfermask_limit(dev, ATA_DNXFER_FORCE_PIO0 | ATA_DNXFER_QUIET), 0);
    KEXPECT_EQ(dev->pio_mask, 1ul);
    KEXPECT_EQ(dev->udma_mask, 0ul);
    KEXPECT_EQ(ata_down_xfermask_limit(dev, ATA_DNXFER_PIO), -ENOENT);

    const ata_timing* t = ata_timing_find_mode(XFER_MW_DMA_2);
    KEXPECT_TRUE(t && t->cycle == 120);
    // The cycle time is in nanoseconds. 30 ns is exactly UDMA4, and UDMA5 with its 20 ns would be
    // faster than asked.
    KEXPECT_EQ(ata_timing_cycle2mode(ATA_SHIFT_UDMA, 30), XFER_UDMA_4);
}

KTEST_STAGE(KTEST_LATE, ata_lib, force_parameter)
{
    static fake_port p1(1), p2(2), p3(3);
    // Several entries in the middle are malformed: a port or device that is no number, a bare
    // "udma" and an unknown "pio9". They must not end the parsing, which the two entries for port
    // 3 behind them show by still taking effect.
    ata_parse_force_param("1:noncq,2.00:udma4, x:udma5 ,1.a:udma5,udma,pio9,3:1.5,3:nosrst");
    ata_force_horkage(p1.dev());
    KEXPECT_EQ(p1.dev()->horkage, (unsigned)ATA_HORKAGE_NONCQ);
    ata_force_horkage(p2.dev());
    KEXPECT_EQ(p2.dev()->horkage, 0u);
    p2.dev()->udma_mask = ~0ul;
    ata_force_xfermask(p2.dev());
    // A forced mode leaves a single bit instead of lowering the ceiling, so UDMA4 gives bit 4
    // alone.
    KEXPECT_EQ(p2.dev()->udma_mask, 1ul << 4);
    // Device 0 answers to .15 on the host link too; device 1 of port 2 is
    // left alone.
    p2.dev(1)->udma_mask = ~0ul;
    ata_force_xfermask(p2.dev(1));
    KEXPECT_EQ(p2.dev(1)->udma_mask, ~0ul);
    ata_force_link_limits(&p3.ap.link);
    // The limit is a bit mask of link speeds, and "1.5" leaves only the lowest bit.
    KEXPECT_EQ(p3.ap.link.hw_sata_spd_limit, 1u);
    KEXPECT_TRUE(p3.ap.link.flags & ATA_LFLAG_NO_SRST);

    // The later of two entries for the same port wins; quirk entries apply
    // in order.
    ata_parse_force_param("1:udma5,1:udma2,1:noncq,1:ncq");
    p1.dev()->udma_mask = ~0ul;
    p1.dev()->horkage = 0;
    ata_force_xfermask(p1.dev());
    KEXPECT_EQ(p1.dev()->udma_mask, 1ul << 2);
    ata_force_horkage(p1.dev());
    // The first quirk entry sets the no-NCQ flag and the second clears it again. In the opposite
    // order the flag would remain.
    KEXPECT_EQ(p1.dev()->horkage, 0u);
    ata_parse_force_param("");
}

KTEST(ata_lib, sense_translation)
{
    static const struct {
        // The status and error registers go in, the sense key and its two additional codes come
        // out. Error 0x04 gives additional code 0x00 with status 0x51 but 0x47 with 0xd0: there
        // the busy bit 0x80 is set, and the error register does not count while the drive is busy.
        u8 status, error;
        u8 sk, asc, ascq;
    } cases[] = {
        {0x51, 0x84, 0x0b, 0x47, 0x00}, {0x51, 0x04, 0x0b, 0x00, 0x00}, {0x51, 0x40, 0x03, 0x11, 0x04},
        {0x51, 0x51, 0x03, 0x13, 0x00}, {0x51, 0x20, 0x0b, 0x00, 0x00}, {0xd0, 0x04, 0x0b, 0x47, 0x00},
        {0x59, 0x00, 0x0b, 0x47, 0x00}, {0x55, 0x00, 0x01, 0x11, 0x00},
    };
    for (const auto& c : cases) {
        // None of the expected values is 0xff, so an output the translation leaves unwritten shows
        // up as a failure.
        u8 sk = 0xff, asc = 0xff, ascq = 0xff;
        ata_to_sense_error(1, c.status, c.error, &sk, &asc, &ascq, 0);
        KEXPECT_EQ(sk, c.sk);
        KEXPECT_EQ(asc, c.asc);
        KEXPECT_EQ(ascq, c.ascq);
    }
}

namespace {
// These functions are compared by address and not called. This one goes into the freeze slot, in
// spite of its name.
void parent_softreset_marker(ata_port*) {}
int parent_soft(ata_link*, unsigned int*, unsigned long) { return 0; }
int parent_hard(ata_link*, unsigned int*, unsigned long) { return 0; }
}  // namespace

KTEST(ata_lib, operation_table_inheritance)
{
    static ata_port_operations parent = {};
    parent.softreset = parent_soft;
    parent.hardreset = parent_hard;
    parent.freeze = parent_softreset_marker;
    static ata_port_operations child = {};
    // An empty slot is filled from the parent, so a child that wants no method needs this marker.
    // Finalizing turns the marker into a null pointer.
    child.softreset = (ata_reset_fn_t)ATA_OP_NULL;
    child.inherits = &parent;
    ata_finalize_port_ops(&child);
    KEXPECT_TRUE(child.softreset == nullptr);
    KEXPECT_TRUE(child.hardreset == parent_hard);
    KEXPECT_TRUE(child.freeze == parent_softreset_marker);
    KEXPECT_TRUE(child.inherits == nullptr);
    // The first call cleared inherits, which makes the second one do nothing. If the link were
    // kept, softreset, now null, would look unset and pick up parent_soft.
    ata_finalize_port_ops(&child);
    KEXPECT_TRUE(child.hardreset == parent_hard && child.softreset == nullptr);

    // The library's own tables: the BMDMA table reaches the base table.
    static ata_port_operations bm = {};
    bm.inherits = &ata_bmdma_port_ops;
    ata_finalize_port_ops(&bm);
    // The three methods checked come from three levels of the chain: the BMDMA table, the SFF
    // table beneath it and the base table.
    KEXPECT_TRUE(bm.qc_prep == ata_bmdma_qc_prep);
    KEXPECT_TRUE(bm.softreset == ata_sff_softreset);
    KEXPECT_TRUE(bm.sched_eh == ata_std_sched_eh);
}

KTEST(ata_lib, descriptor_tables)
{
    static fake_port p(1);
    // The largest case fills four entries, and the check behind the last one reads a fifth.
    static ata_bmdma_prd prd[8];
    p.ap.bmdma_prd = prd;
    static const struct {
        bool dumb;
        u32 addr, len;
        int entries;
        // These are the low 16 bits of flags_len, where 0 stands for a full 64 KiB. 0x20000 bytes
        // make two such entries, or four of 0x8000 for controllers that cannot take the 0. 0x1000
        // bytes at 0xf800 cross a 64 KiB boundary and split into 0x800 and 0x800.
        u32 counts[4];
    } cases[] = {
        {false, 0x10000, 0x20000, 2, {0, 0}},
        {true, 0x10000, 0x20000, 4, {0x8000, 0x8000, 0x8000, 0x8000}},
        {false, 0xf800, 0x1000, 2, {0x800, 0x800}},
    };
    for (const auto& c : cases) {
        scatterlist sg;
        memset(&sg, 0, sizeof(sg));
        sg_init_table(&sg, 1);
        // Nothing maps this list for DMA, so the bus address is written by hand.
        sg.dma_address = c.addr;
        sg.length = c.len;
        ata_queued_cmd* qc = &p.ap.qcmd[0];
        // The table is cleared for each case; otherwise entries of the longer case before would be
        // found behind the end of a shorter one.
        memset(prd, 0, sizeof(prd));
        qc->ap = &p.ap;
        qc->sg = &sg;
        qc->n_elem = 1;
        // Without this flag the command counts as having no DMA data and the prep functions leave
        // the table alone.
        qc->flags = ATA_QCFLAG_DMAMAP;
        if (c.dumb)
            ata_bmdma_dumb_qc_prep(qc);
        else
            ata_bmdma_qc_prep(qc);
        for (int k = 0; k < c.entries; k++) {
            KEXPECT_EQ(prd[k].flags_len & 0xffff, c.counts[k]);
            // The end mark has to be on the last entry and nowhere before it, since the controller
            // stops at the first one it meets.
            KEXPECT_EQ(!!(prd[k].flags_len & ATA_PRD_EOT), k == c.entries - 1);
        }
        KEXPECT_EQ(prd[c.entries].flags_len, 0u);
        KEXPECT_EQ(prd[0].addr, c.addr);
    }
}

KTEST(ata_lib, internal_command_timeouts)
{
    static fake_port p(1);
    static const struct {
        u8 command;
        unsigned long ms[4];  // first try, after one, two and three time-outs
    } cases[] = {
        {ATA_CMD_ID_ATA, {5000, 10000, 30000, 30000}},
        {ATA_CMD_ID_ATAPI, {5000, 10000, 30000, 30000}},
        {ATA_CMD_READ_NATIVE_MAX_EXT, {5000, 10000, 10000, 10000}},
        {ATA_CMD_SET_MAX, {5000, 10000, 10000, 10000}},
        {ATA_CMD_SET_FEATURES, {5000, 10000, 10000, 10000}},
        {ATA_CMD_INIT_DEV_PARAMS, {5000, 10000, 10000, 10000}},
        {ATA_CMD_FLUSH, {15000, 15000, 30000, 30000}},
        {ATA_CMD_FLUSH_EXT, {15000, 15000, 30000, 30000}},
        {ATA_CMD_READ, {5000, 5000, 5000, 5000}},
    };
    ata_eh_context* ehc = &p.ap.link.eh_context;
    for (const auto& c : cases) {
        // The library remembers for each device how far a command has moved through its time-outs.
        // Zeroing that puts each command back at its first value.
        memset(ehc->cmd_timeout_idx, 0, sizeof(ehc->cmd_timeout_idx));
        for (unsigned long ms : c.ms) {
            KEXPECT_EQ(ata_internal_cmd_timeout(p.dev(), c.command), ms);
            // Reporting a time-out moves on to the next value, and at the end of the row the last
            // one repeats. IDENTIFY goes 5000, 10000, 30000, 30000; READ has no row and stays at
            // 5000.
            ata_internal_cmd_timed_out(p.dev(), c.command);
        }
    }

    // The two IDENTIFY commands share a row; other rows and the other
    // device keep their own place.
    memset(ehc->cmd_timeout_idx, 0, sizeof(ehc->cmd_timeout_idx));
    ata_internal_cmd_timed_out(p.dev(), ATA_CMD_ID_ATA);
    ata_internal_cmd_timed_out(p.dev(), ATA_CMD_ID_ATA);
    KEXPECT_EQ(ata_internal_cmd_timeout(p.dev(), ATA_CMD_ID_ATAPI), 30000ul);
    KEXPECT_EQ(ata_internal_cmd_timeout(p.dev(), ATA_CMD_FLUSH_EXT), 15000ul);
    KEXPECT_EQ(ata_internal_cmd_timeout(p.dev(1), ATA_CMD_ID_ATA), 5000ul);
}

namespace {
// A return of 0 lets the walk go on, and any other value ends it.
int count_entry(ata_ering_entry*, void* arg)
{
    ++*(int*)arg;
    return 0;
}
int count_young(ata_ering_entry* ent, void* arg)
{
    // The walk goes from newest to oldest, so everything behind the first old entry is old too and
    // the scan can stop there.
    if (ent->eflags & ATA_EFLAG_OLD_ER)
        return -1;
    ++*(int*)arg;
    return 0;
}
}  // namespace

KTEST(ata_lib, error_ring)
{
    static ata_ering ring;
    memset(&ring, 0, sizeof(ring));
    int n = 0;
    ata_ering_map(&ring, count_entry, &n);
    KEXPECT_EQ(n, 0);

    // An empty mask records nothing; the scan stops at the first empty entry.
    ata_ering_record(&ring, 0, 0);
    ata_ering_record(&ring, ATA_EFLAG_IS_IO, AC_ERR_DEV);
    ata_ering_record(&ring, 0, AC_ERR_TIMEOUT);
    KEXPECT_EQ(ata_ering_top(&ring)->err_mask, (unsigned)AC_ERR_TIMEOUT);
    n = 0;
    ata_ering_map(&ring, count_entry, &n);
    KEXPECT_EQ(n, 2);

    // A full ring is walked once, newest first.
    for (int k = 0; k < 40; k++)
        ata_ering_record(&ring, 0, AC_ERR_ATA_BUS);
    n = 0;
    ata_ering_map(&ring, count_entry, &n);
    // Forty records are more than the ring holds, so the oldest were overwritten. With no empty
    // entry left to stop at, the walk has to end after one round.
    KEXPECT_EQ(n, ATA_ERING_SIZE);

    // Clearing keeps the entries but marks them old for every later scan.
    ata_ering_clear(&ring);
    ata_ering_record(&ring, 0, AC_ERR_HSM);
    n = 0;
    ata_ering_map(&ring, count_young, &n);
    KEXPECT_EQ(n, 1);
}

KTEST(ata_lib, error_ring_text)
{
    static ata_ering ring;
    memset(&ring, 0, sizeof(ring));
    ata_ering_record(&ring, 0, AC_ERR_TIMEOUT);
    // The recorded time is overwritten so that the text can be predicted. HZ / 4 is an integer
    // division, so the expected .250000000 needs an HZ divisible by four.
    ata_ering_top(&ring)->timestamp = 1 * HZ + HZ / 4;
    ata_ering_record(&ring, ATA_EFLAG_IS_IO, AC_ERR_DEV | AC_ERR_ATA_BUS);
    ata_ering_top(&ring)->timestamp = 61 * HZ + HZ / 2;
    static char buf[256];
    const ssize_t n = ata_ering_show(&ring, buf);
    // The newer entry comes first, and two error bits in one mask are joined by a comma.
    KEXPECT_STREQ(buf, "[   61.500000000]DeviceError, BusError\n[    1.250000000]Timeout\n");
    // The returned length leaves out the terminator.
    KEXPECT_EQ(n, (ssize_t)strlen(buf));
}

namespace {
u8 programmed_pio_mode;
// The port's set_piomode hook runs before the SET FEATURES command, so the chosen mode is caught
// here even though the whole call then fails.
void record_piomode(ata_port*, ata_device* dev) { programmed_pio_mode = dev->pio_mode; }
}  // namespace

// The PIO mode chosen for a PIO4 drive: a port without IORDY may go up to
// PIO2 only when the drive's IORDY-less cycle time allows it. The port is
// frozen, so the SET FEATURES that follows fails at once.
KTEST(ata_lib, pio_mode_without_iordy)
{
    static const struct {
        unsigned long port_flags;
        // Bit 1 of word 53 says that word 67, the cycle time without IORDY in nanoseconds, is
        // valid. 240 or less allows PIO2, while 241, a time of 0 or an invalid word 67 leaves
        // PIO1. Without the port flag the drive keeps its PIO4.
        u16 word53, word67, word51;
        u8 mode;
    } cases[] = {
        {ATA_FLAG_NO_IORDY, 2, 240, 0, XFER_PIO_2},
        {ATA_FLAG_NO_IORDY, 2, 120, 0, XFER_PIO_2},
        {ATA_FLAG_NO_IORDY, 2, 241, 0, XFER_PIO_1},
        {ATA_FLAG_NO_IORDY, 2, 0, 0, XFER_PIO_1},
        {ATA_FLAG_NO_IORDY, 0, 0, 4 << 8, XFER_PIO_1},
        {0, 2, 240, 0, XFER_PIO_4},
    };
    static ata_host host;
    static ata_port_operations ops;
    static fake_port p(7);
    memset(&host, 0, sizeof(host));
    spin_lock_init(&host.lock);
    ops = {};
    ops.set_piomode = record_piomode;
    p.ap.host = &host;
    p.ap.lock = &host.lock;
    p.ap.ops = &ops;
    p.ap.pflags = ATA_PFLAG_FROZEN;
    p.ap.pio_mask = ATA_PIO4;
    ata_device* dev = p.dev();
    dev->class_ = ATA_DEV_ATA;
    for (const auto& c : cases) {
        p.ap.flags = c.port_flags;
        memset(dev->id, 0, sizeof(dev->id));
        dev->id[ATA_ID_CAPABILITY] = 1 << 11;
        dev->id[ATA_ID_FIELD_VALID] = c.word53;
        dev->id[ATA_ID_PIO_MODES] = 3;
        dev->id[ATA_ID_EIDE_PIO] = c.word67;
        dev->id[ATA_ID_OLD_PIO_MODES] = c.word51;
        // Setting the mode narrows these masks from the IDENTIFY data, so each case has to start
        // again with all bits set.
        dev->pio_mask = dev->mwdma_mask = dev->udma_mask = ~0ul;
        // Cleared so that a hook that is not called cannot pass with the mode of the case before.
        programmed_pio_mode = 0;
        ata_device* failed = nullptr;
        KEXPECT_EQ(ata_do_set_mode(&p.ap.link, &failed), -EIO);
        KEXPECT_TRUE(failed == dev);
        KEXPECT_EQ(programmed_pio_mode, c.mode);
    }
}

KTEST(ata_lib, link_and_device_iteration)
{
    static fake_port p(2);
    static ata_link slave, pmp[3];
    ata_port* ap = &p.ap;
    // Collects the links in the order the iterator yields them. The limit of 8 is the size of
    // seen, so an iterator that never ends cannot write past the array.
    auto walk = [&](ata_link_iter_mode mode, ata_link** out) {
        int n = 0;
        for (ata_link* l = ata_link_next(nullptr, ap, mode); l && n < 8; l = ata_link_next(l, ap, mode))
            out[n++] = l;
        return n;
    };
    ata_link* seen[8];

    // A slave link is visited by PMP_FIRST and HOST_FIRST, never by EDGE.
    ap->slave_link = &slave;
    slave.ap = ap;
    slave.pmp = 1;
    KEXPECT_EQ(walk(ATA_LITER_EDGE, seen), 1);
    KEXPECT_TRUE(seen[0] == &ap->link);
    KEXPECT_EQ(walk(ATA_LITER_PMP_FIRST, seen), 2);
    KEXPECT_TRUE(seen[0] == &ap->link && seen[1] == &slave);
    // The slave link is removed before the fan-out links go in, so the next walks count the
    // multiplier's links and the host link only.
    ap->slave_link = nullptr;

    // Fan-out links come before the host link in PMP_FIRST, after it in
    // HOST_FIRST, and alone in EDGE.
    ap->pmp_link = pmp;
    ap->nr_pmp_links = 3;
    for (int i = 0; i < 3; i++) {
        pmp[i].ap = ap;
        pmp[i].pmp = i;
    }
    KEXPECT_EQ(walk(ATA_LITER_PMP_FIRST, seen), 4);
    KEXPECT_TRUE(seen[0] == &pmp[0] && seen[1] == &pmp[1] && seen[2] == &pmp[2] && seen[3] == &ap->link);
    KEXPECT_EQ(walk(ATA_LITER_HOST_FIRST, seen), 4);
    KEXPECT_TRUE(seen[0] == &ap->link && seen[3] == &pmp[2]);
    KEXPECT_EQ(walk(ATA_LITER_EDGE, seen), 3);
    ap->pmp_link = nullptr;
    ap->nr_pmp_links = 0;

    // Unsupported devices are not enabled; the second slot exists only on a
    // slave-capable port.
    p.dev(0)->class_ = p.dev(1)->class_ = ATA_DEV_ATA_UNSUP;
    KEXPECT_TRUE(ata_dev_next(nullptr, &ap->link, ATA_DITER_ENABLED) == nullptr);
    // The reverse walk starts at the last slot. Without the slave flag the link has one slot, so
    // it starts at device 0; with the flag set below it starts at device 1.
    KEXPECT_TRUE(ata_dev_next(nullptr, &ap->link, ATA_DITER_ALL_REVERSE) == p.dev(0));
    ap->flags = ATA_FLAG_SLAVE_POSS;
    p.dev(1)->class_ = ATA_DEV_ATAPI;
    KEXPECT_TRUE(ata_dev_next(nullptr, &ap->link, ATA_DITER_ENABLED) == p.dev(1));
    KEXPECT_TRUE(ata_dev_next(nullptr, &ap->link, ATA_DITER_ALL_REVERSE) == p.dev(1));
    // A pair is reported only if the other device is enabled. Device 1 is an ATAPI device and
    // qualifies, whereas device 0 is still unsupported, so the opposite question gives null.
    KEXPECT_TRUE(ata_dev_pair(p.dev(0)) == p.dev(1));
    KEXPECT_TRUE(ata_dev_pair(p.dev(1)) == nullptr);
    ap->flags = 0;
    p.dev(0)->class_ = p.dev(1)->class_ = ATA_DEV_UNKNOWN;
}

namespace {
int completions;
void count_completion(ata_queued_cmd*) { completions++; }
}  // namespace

KTEST(ata_lib, command_slots_and_bitmap_completion)
{
    static ata_port_operations ops;
    static fake_port p(3);
    ata_port* ap = &p.ap;
    ops = {};
    ap->ops = &ops;

    // Slot 31 is never handed out to ordinary commands.
    ap->qc_allocated = 0x7fffffff;
    KEXPECT_TRUE(ata_qc_new_init(p.dev()) == nullptr);
    ap->qc_allocated = 0x7ffffffd;
    ata_queued_cmd* qc = ata_qc_new_init(p.dev());
    KEXPECT_TRUE(qc && qc->tag == 1);
    ata_qc_free(qc);
    KEXPECT_EQ(ap->qc_allocated, 0x7ffffffdul);
    ap->pflags = ATA_PFLAG_FROZEN;
    KEXPECT_TRUE(ata_qc_new_init(p.dev()) == nullptr);
    ap->pflags = 0;
    ap->qc_allocated = 0;

    // Deferral: NCQ waits for a non-NCQ command, non-NCQ waits for anything.
    static ata_queued_cmd probe;
    probe.dev = p.dev();
    probe.tf.protocol = ATA_PROT_NCQ;
    KEXPECT_EQ(ata_std_qc_defer(&probe), 0);
    // A tag in active_tag means a non-NCQ command is running, while bits in sactive stand for NCQ
    // commands. A further NCQ command may join the latter but not the former.
    ap->link.active_tag = 4;
    KEXPECT_EQ(ata_std_qc_defer(&probe), ATA_DEFER_LINK);
    ap->link.active_tag = ATA_TAG_POISON;
    ap->link.sactive = 1;
    KEXPECT_EQ(ata_std_qc_defer(&probe), 0);
    probe.tf.protocol = ATA_PROT_DMA;
    KEXPECT_EQ(ata_std_qc_defer(&probe), ATA_DEFER_LINK);

    // Two NCQ tags in flight; the controller reports tag 0 done.
    for (unsigned int tag : {0u, 2u}) {
        ata_queued_cmd* q = &ap->qcmd[tag];
        memset(q, 0, sizeof(*q));
        q->ap = ap;
        q->dev = p.dev();
        q->tag = tag;
        q->tf.protocol = ATA_PROT_NCQ;
        q->flags = ATA_QCFLAG_ACTIVE;
        q->complete_fn = count_completion;
    }
    // Tags 0 and 2 give the mask 0x5. Port mask, link mask and the count of active links have to
    // agree, because completion takes the tag out of both masks and lowers the count when the link
    // runs empty.
    ap->qc_active = 0x5;
    ap->link.sactive = 0x5;
    ap->nr_active_links = 1;
    completions = 0;
    // The argument is the set of tags still active, not the finished ones. 0x5 against 0x4 differs
    // in bit 0, so one command completes and the link stays active because of tag 2.
    KEXPECT_EQ(ata_qc_complete_multiple(ap, 0x4), 1);
    KEXPECT_EQ(completions, 1);
    KEXPECT_EQ(ap->qc_active, 0x4u);
    KEXPECT_EQ(ap->link.sactive, 0x4u);
    KEXPECT_EQ(ap->nr_active_links, 1);
    // A tag that turns up active without being issued completes nothing.
    KEXPECT_EQ(ata_qc_complete_multiple(ap, 0xc), -EINVAL);
    KEXPECT_EQ(completions, 1);
    KEXPECT_EQ(ata_qc_complete_multiple(ap, 0), 1);
    KEXPECT_EQ(ap->link.sactive, 0u);
    KEXPECT_EQ(ap->nr_active_links, 0);
}

namespace {
// Indexed by port number; the tests below allocate three ports. start_result decides which port's
// start fails.
int port_starts, port_stops[3], start_result[3];
int counting_port_start(ata_port* ap)
{
    port_starts++;
    return start_result[ap->port_no];
}
void counting_port_stop(ata_port* ap) { port_stops[ap->port_no]++; }
}  // namespace

KTEST_STAGE(KTEST_LATE, ata_lib, host_allocation_and_start)
{
    static device dev;
    device_initialize(&dev);
    dev_set_name(&dev, "kt-ata-host");
    static ata_port_operations ops;
    ops = {};
    ops.port_start = counting_port_start;
    ops.port_stop = counting_port_stop;
    static const ata_port_info real = {.flags = ATA_FLAG_SATA, .udma_mask = ATA_UDMA6, .port_ops = &ops};

    // A NULL template repeats the last one; the host takes the first real
    // table even behind a dummy port.
    const ata_port_info* ppi[] = {&ata_dummy_port_info, &real, nullptr};
    ata_host* host = ata_host_alloc_pinfo(&dev, ppi, 3);
    KASSERT_TRUE(host != nullptr);
    KEXPECT_TRUE(host->ops == &ops);
    KEXPECT_TRUE(host->ports[0]->ops == &ata_dummy_port_ops);
    KEXPECT_TRUE(host->ports[2]->ops == &ops && (host->ports[2]->flags & ATA_FLAG_SATA));
    KEXPECT_EQ(host->ports[2]->udma_mask, (unsigned)ATA_UDMA6);
    // Allocation gives no print id yet, and -1 marks that.
    KEXPECT_EQ((int)host->ports[1]->print_id, -1);
    // A new port is frozen, so it takes no commands before it has been started.
    KEXPECT_TRUE(host->ports[1]->pflags & ATA_PFLAG_FROZEN);

    // Starting twice starts each port once; the ports stop when the device
    // lets go of its resources.
    port_starts = 0;
    memset(port_stops, 0, sizeof(port_stops));
    memset(start_result, 0, sizeof(start_result));
    KEXPECT_EQ(ata_host_start(host), 0);
    KEXPECT_EQ(ata_host_start(host), 0);
    // Two and not three: port 0 uses the dummy table, whose operations do not lead to the counting
    // hooks.
    KEXPECT_EQ(port_starts, 2);
    KEXPECT_TRUE(host->flags & ATA_HOST_STARTED);
    devres_release_all(&dev);
    KEXPECT_TRUE(dev_get_drvdata(&dev) == nullptr);
    KEXPECT_TRUE(port_stops[0] == 0 && port_stops[1] == 1 && port_stops[2] == 1);

    // A port that fails to start stops the ports started before it only.
    const ata_port_info* one[] = {&real, nullptr};
    host = ata_host_alloc_pinfo(&dev, one, 3);
    KASSERT_TRUE(host != nullptr);
    memset(port_stops, 0, sizeof(port_stops));
    // Port 1 fails, so port 0 has to be stopped again and port 2 is never reached.
    start_result[1] = -EIO;
    KEXPECT_EQ(ata_host_start(host), -EIO);
    KEXPECT_FALSE(host->flags & ATA_HOST_STARTED);
    KEXPECT_TRUE(port_stops[0] == 1 && port_stops[1] == 0 && port_stops[2] == 0);
    devres_release_all(&dev);
    // Still 1 after the release: the failed start has already stopped port 0, and it must not be
    // stopped a second time.
    KEXPECT_TRUE(port_stops[0] == 1);
    start_result[1] = 0;
}
