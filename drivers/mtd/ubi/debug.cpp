// UBI's diagnostics: the offending header, record or flash region printed
// field by field into the log before an error is reported.
#include "ubi.h"

#include <drelm/errno.h>
#include <drelm/hexdump.h>
#include <drelm/kernel.h>
#include <drelm/pid.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <asm/traps.h>

namespace {

void hexdump(const void* buf, size_t len)
{
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, buf, len, true);
}

// The name when it is well formed, else its first five bytes.
void dump_name(const char* name, int name_len)
{
    if (name_len <= UBI_VOL_NAME_MAX && (int)strnlen(name, name_len + 1) == name_len)
        printk(KERN_ERR "\tname            %s\n", name);
    else
        printk(KERN_ERR "\t1st 5 characters of name: %c%c%c%c%c\n", name[0], name[1], name[2], name[3],
               name[4]);
}

}  // namespace

void ubi_assert_failed(const char* func, unsigned int line)
{
    printk(KERN_CRIT "UBI assert failed in %s at %u (pid %d)\n", func, line, task_pid_nr(current));
    dump_stack();
}

void ubi_dump_flash(ubi_device* ubi, int pnum, int offset, int len)
{
    size_t read;
    void* buf = vmalloc(len);
    if (!buf)
        return;
    u64 addr = (u64)pnum * ubi->peb_size + offset;
    int err = mtd_read(ubi->mtd, addr, len, &read, static_cast<u8*>(buf));
    if (err && err != -EUCLEAN) {
        ubi_err("error %d while reading %d bytes from PEB %d:%d, read %zd bytes", err, len, pnum, offset,
                read);
        goto out;
    }
    ubi_msg("dumping %d bytes of data from PEB %d, offset %d", len, pnum, offset);
    hexdump(buf, len);
out:
    vfree(buf);
}

void ubi_dump_ec_hdr(const ubi_ec_hdr* ec_hdr)
{
    printk(KERN_ERR "Erase counter header dump:\n");
    printk(KERN_ERR "\tmagic          %#08x\n", be32_to_cpu(ec_hdr->magic));
    printk(KERN_ERR "\tversion        %d\n", (int)ec_hdr->version);
    printk(KERN_ERR "\tec             %llu\n", (unsigned long long)be64_to_cpu(ec_hdr->ec));
    printk(KERN_ERR "\tvid_hdr_offset %d\n", (int)be32_to_cpu(ec_hdr->vid_hdr_offset));
    printk(KERN_ERR "\tdata_offset    %d\n", (int)be32_to_cpu(ec_hdr->data_offset));
    printk(KERN_ERR "\timage_seq      %d\n", (int)be32_to_cpu(ec_hdr->image_seq));
    printk(KERN_ERR "\thdr_crc        %#08x\n", be32_to_cpu(ec_hdr->hdr_crc));
    printk(KERN_ERR "erase counter header hexdump:\n");
    hexdump(ec_hdr, UBI_EC_HDR_SIZE);
}

void ubi_dump_vid_hdr(const ubi_vid_hdr* vid_hdr)
{
    printk(KERN_ERR "Volume identifier header dump:\n");
    printk(KERN_ERR "\tmagic     %08x\n", be32_to_cpu(vid_hdr->magic));
    printk(KERN_ERR "\tversion   %d\n", (int)vid_hdr->version);
    printk(KERN_ERR "\tvol_type  %d\n", (int)vid_hdr->vol_type);
    printk(KERN_ERR "\tcopy_flag %d\n", (int)vid_hdr->copy_flag);
    printk(KERN_ERR "\tcompat    %d\n", (int)vid_hdr->compat);
    printk(KERN_ERR "\tvol_id    %d\n", (int)be32_to_cpu(vid_hdr->vol_id));
    printk(KERN_ERR "\tlnum      %d\n", (int)be32_to_cpu(vid_hdr->lnum));
    printk(KERN_ERR "\tdata_size %d\n", (int)be32_to_cpu(vid_hdr->data_size));
    printk(KERN_ERR "\tused_ebs  %d\n", (int)be32_to_cpu(vid_hdr->used_ebs));
    printk(KERN_ERR "\tdata_pad  %d\n", (int)be32_to_cpu(vid_hdr->data_pad));
    printk(KERN_ERR "\tsqnum     %llu\n", (unsigned long long)be64_to_cpu(vid_hdr->sqnum));
    printk(KERN_ERR "\thdr_crc   %08x\n", be32_to_cpu(vid_hdr->hdr_crc));
    printk(KERN_ERR "Volume identifier header hexdump:\n");
    hexdump(vid_hdr, UBI_VID_HDR_SIZE);
}

void ubi_dump_vol_info(const ubi_volume* vol)
{
    printk(KERN_ERR "Volume information dump:\n");
    printk(KERN_ERR "\tvol_id          %d\n", vol->vol_id);
    printk(KERN_ERR "\treserved_pebs   %d\n", vol->reserved_pebs);
    printk(KERN_ERR "\talignment       %d\n", vol->alignment);
    printk(KERN_ERR "\tdata_pad        %d\n", vol->data_pad);
    printk(KERN_ERR "\tvol_type        %d\n", vol->vol_type);
    printk(KERN_ERR "\tname_len        %d\n", vol->name_len);
    printk(KERN_ERR "\tusable_leb_size %d\n", vol->usable_leb_size);
    printk(KERN_ERR "\tused_ebs        %d\n", vol->used_ebs);
    printk(KERN_ERR "\tused_bytes      %lld\n", vol->used_bytes);
    printk(KERN_ERR "\tlast_eb_bytes   %d\n", vol->last_eb_bytes);
    printk(KERN_ERR "\tcorrupted       %d\n", (int)vol->corrupted);
    printk(KERN_ERR "\tupd_marker      %d\n", (int)vol->upd_marker);
    dump_name(vol->name, vol->name_len);
}

void ubi_dump_vtbl_record(const ubi_vtbl_record* r, int idx)
{
    int name_len = be16_to_cpu(r->name_len);

    printk(KERN_ERR "Volume table record %d dump:\n", idx);
    printk(KERN_ERR "\treserved_pebs   %d\n", (int)be32_to_cpu(r->reserved_pebs));
    printk(KERN_ERR "\talignment       %d\n", (int)be32_to_cpu(r->alignment));
    printk(KERN_ERR "\tdata_pad        %d\n", (int)be32_to_cpu(r->data_pad));
    printk(KERN_ERR "\tvol_type        %d\n", (int)r->vol_type);
    printk(KERN_ERR "\tupd_marker      %d\n", (int)r->upd_marker);
    printk(KERN_ERR "\tname_len        %d\n", name_len);
    if (r->name[0] == '\0') {
        printk(KERN_ERR "\tname            NULL\n");
        return;
    }
    dump_name(r->name, name_len);
    printk(KERN_ERR "\tcrc             %#08x\n", be32_to_cpu(r->crc));
}

void ubi_dump_av(const ubi_ainf_volume* av)
{
    printk(KERN_ERR "Volume attaching information dump:\n");
    printk(KERN_ERR "\tvol_id         %d\n", av->vol_id);
    printk(KERN_ERR "\thighest_lnum   %d\n", av->highest_lnum);
    printk(KERN_ERR "\tleb_count      %d\n", av->leb_count);
    printk(KERN_ERR "\tcompat         %d\n", av->compat);
    printk(KERN_ERR "\tvol_type       %d\n", av->vol_type);
    printk(KERN_ERR "\tused_ebs       %d\n", av->used_ebs);
    printk(KERN_ERR "\tlast_data_size %d\n", av->last_data_size);
    printk(KERN_ERR "\tdata_pad       %d\n", av->data_pad);
}

void ubi_dump_aeb(const ubi_ainf_peb* aeb, int type)
{
    printk(KERN_ERR "eraseblock attaching information dump:\n");
    printk(KERN_ERR "\tec       %d\n", aeb->ec);
    printk(KERN_ERR "\tpnum     %d\n", aeb->pnum);
    if (type == 0) {
        printk(KERN_ERR "\tlnum     %d\n", aeb->lnum);
        printk(KERN_ERR "\tscrub    %d\n", (int)aeb->scrub);
        printk(KERN_ERR "\tsqnum    %llu\n", aeb->sqnum);
    }
}

void ubi_dump_mkvol_req(const ubi_mkvol_req* req)
{
    char nm[17];

    printk(KERN_ERR "Volume creation request dump:\n");
    printk(KERN_ERR "\tvol_id    %d\n", req->vol_id);
    printk(KERN_ERR "\talignment %d\n", req->alignment);
    printk(KERN_ERR "\tbytes     %lld\n", (long long)req->bytes);
    printk(KERN_ERR "\tvol_type  %d\n", req->vol_type);
    printk(KERN_ERR "\tname_len  %d\n", req->name_len);

    memcpy(nm, req->name, 16);
    nm[16] = '\0';
    printk(KERN_ERR "\t1st 16 characters of name: %s\n", nm);
}
