// SCSI disk revalidation: spin the unit up, read capacity and block size,
// the provisioning, block-limits and block-characteristics pages, write
// protection, the cache mode and application-tag ownership, and tell the
// block layer what came out.
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/timer.h>
#include <drelm/log2.h>
#include <drelm/unaligned.h>
#include <drelm/string_helpers.h>
#include <drelm/printk.h>
#include <scsi/scsi.h>
#include <scsi/scsi_dbg.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>
#include "scsi_priv.h"
#include "sd.h"

namespace {

constexpr int RC16_LEN = 32;
constexpr int READ_CAPACITY_RETRIES_ON_RESET = 10;

u16 be16(const u8* p) { return u16(p[0] << 8 | p[1]); }

int sd_do_mode_sense(scsi_device* sdp, int dbd, int modepage, unsigned char* buffer, int len, scsi_mode_data* data,
                     scsi_sense_hdr* sshdr)
{
    return scsi_mode_sense(sdp, dbd, modepage, buffer, len, SD_TIMEOUT, SD_MAX_RETRIES, data, sshdr);
}

bool media_not_present(scsi_disk* sdkp, scsi_sense_hdr* sshdr)
{
    if (!scsi_sense_valid(sshdr))
        return false;
    if ((sshdr->sense_key == UNIT_ATTENTION || sshdr->sense_key == NOT_READY) && sshdr->asc == 0x3a) {
        sd_set_media_not_present(sdkp);
        return true;
    }
    return false;
}

void sd_spinup_disk(scsi_disk* sdkp)
{
    scsi_device* sdp = sdkp->lun;
    unsigned char cmd[10];
    unsigned long spintime_expire = 0;
    bool spintime = false;
    int the_result;
    scsi_sense_hdr sshdr;
    bool sense_valid = false;

    do {
        int retries = 0;
        do {
            memset(cmd, 0, sizeof(cmd));
            cmd[0] = TEST_UNIT_READY;
            the_result = scsi_execute_req(sdp, cmd, DMA_NONE, nullptr, 0, &sshdr, SD_TIMEOUT, SD_MAX_RETRIES, nullptr);
            if (media_not_present(sdkp, &sshdr))
                return;
            if (the_result)
                sense_valid = scsi_sense_valid(&sshdr);
            retries++;
        } while (retries < 3 && (!scsi_status_is_good(the_result) ||
                                 ((driver_byte(the_result) & DRIVER_SENSE) && sense_valid &&
                                  sshdr.sense_key == UNIT_ATTENTION)));

        if ((driver_byte(the_result) & DRIVER_SENSE) == 0) {
            if (!spintime && !scsi_status_is_good(the_result)) {
                sd_printk(KERN_NOTICE, sdkp, "Unit Not Ready\n");
                sd_print_result(sdkp, the_result);
            }
            break;
        }
        if (sdp->no_start_on_add)
            break;

        if (sense_valid && sshdr.sense_key == NOT_READY) {
            // Manual intervention, standby or unavailable: starting would
            // not help.
            if (sshdr.asc == 4 && (sshdr.ascq == 3 || sshdr.ascq == 0x0b || sshdr.ascq == 0x0c))
                break;
            if (!spintime) {
                sd_printk(KERN_NOTICE, sdkp, "Spinning up disk...");
                memset(cmd, 0, sizeof(cmd));
                cmd[0] = START_STOP;
                cmd[1] = 1;
                cmd[4] = sdp->start_stop_power_cond ? 0x11 : 0x01;
                scsi_execute_req(sdp, cmd, DMA_NONE, nullptr, 0, &sshdr, SD_TIMEOUT, SD_MAX_RETRIES, nullptr);
                spintime_expire = jiffies + msecs_to_jiffies(100000);
                spintime = true;
            }
            msleep(1000);
            printk(KERN_CONT ".");
        } else if (sense_valid && sshdr.sense_key == UNIT_ATTENTION && sshdr.asc == 0x28) {
            if (!spintime) {
                spintime_expire = jiffies + msecs_to_jiffies(5000);
                spintime = true;
            }
            msleep(1000);
        } else {
            if (!spintime) {
                sd_printk(KERN_NOTICE, sdkp, "Unit Not Ready\n");
                sd_print_sense_hdr(sdkp, &sshdr);
            }
            break;
        }
    } while (spintime && time_after_eq(spintime_expire, jiffies));

    if (spintime)
        printk(KERN_CONT "%s", scsi_status_is_good(the_result) ? "ready\n" : "not responding...\n");
}

void read_capacity_error(scsi_disk* sdkp, scsi_device* sdp, scsi_sense_hdr* sshdr, bool sense_valid, int result)
{
    sd_print_result(sdkp, result);
    if (driver_byte(result) & DRIVER_SENSE)
        sd_print_sense_hdr(sdkp, sshdr);
    else
        sd_printk(KERN_NOTICE, sdkp, "Sense not available.\n");
    if (sdp->removable && sense_valid && sshdr->sense_key == NOT_READY)
        sd_set_media_not_present(sdkp);
    sdkp->capacity_sectors = 0;
}

bool sd_supports_protection(const scsi_device* sdp) { return scsi_device_protection(sdp); }

int sd_read_protection_type(scsi_disk* sdkp, const unsigned char* buffer)
{
    scsi_device* sdp = sdkp->lun;
    if (!sd_supports_protection(sdp) || !(buffer[12] & 1))
        return 0;

    unsigned int type = ((buffer[12] >> 1) & 7) + 1;
    int ret = 0;
    if (sdkp->first_scan_pending || type != sdkp->protection_type) {
        if (type > 3) {
            sd_printk(KERN_ERR, sdkp, "formatted with unsupported protection type %u. Disabling disk!\n", type);
            ret = -ENODEV;
        } else if (scsi_host_dif_capable(sdp->host, type)) {
            sd_printk(KERN_NOTICE, sdkp, "Enabling DIF Type %u protection\n", type);
        } else {
            sd_printk(KERN_NOTICE, sdkp, "Disabling DIF Type %u protection\n", type);
        }
    } else if (type > 3) {
        ret = -ENODEV;
    }
    sdkp->protection_type = u8(type);
    return ret;
}

int read_capacity_16(scsi_disk* sdkp, scsi_device* sdp, unsigned char* buffer)
{
    unsigned char cmd[16];
    scsi_sense_hdr sshdr;
    bool sense_valid = false;
    int the_result;
    int retries = 3;
    int reset_retries = READ_CAPACITY_RETRIES_ON_RESET;

    do {
        memset(cmd, 0, sizeof(cmd));
        cmd[0] = SERVICE_ACTION_IN;
        cmd[1] = SAI_READ_CAPACITY_16;
        cmd[13] = RC16_LEN;
        memset(buffer, 0, RC16_LEN);
        the_result = scsi_execute_req(sdp, cmd, DMA_FROM_DEVICE, buffer, RC16_LEN, &sshdr, SD_TIMEOUT, SD_MAX_RETRIES,
                                      nullptr);
        if (media_not_present(sdkp, &sshdr))
            return -ENODEV;
        if (the_result) {
            sense_valid = scsi_sense_valid(&sshdr);
            if (sense_valid && sshdr.sense_key == ILLEGAL_REQUEST && (sshdr.asc == 0x20 || sshdr.asc == 0x24) &&
                sshdr.ascq == 0)
                return -EINVAL;
            // A reset is reported once per initiator: ask again without
            // counting it as a failure.
            if (sense_valid && sshdr.sense_key == UNIT_ATTENTION && sshdr.asc == 0x29 && sshdr.ascq == 0)
                if (--reset_retries > 0)
                    continue;
        }
        retries--;
    } while (the_result && retries);

    if (the_result) {
        sd_printk(KERN_NOTICE, sdkp, "READ CAPACITY(16) failed\n");
        read_capacity_error(sdkp, sdp, &sshdr, sense_valid, the_result);
        return -EINVAL;
    }

    unsigned int sector_size = get_unaligned_be32(&buffer[8]);
    u64 lba = get_unaligned_be64(&buffer[0]);

    if (sd_read_protection_type(sdkp, buffer) < 0) {
        sdkp->capacity_sectors = 0;
        return -ENODEV;
    }

    sdkp->physical_block_bytes = sector_size << (buffer[13] & 0xf);
    unsigned int alignment = ((buffer[14] & 0x3f) << 8 | buffer[15]) * sector_size;
    blk_queue_alignment_offset(sdp->request_queue, alignment);
    if (alignment && sdkp->first_scan_pending)
        sd_printk(KERN_NOTICE, sdkp, "physical block alignment offset: %u\n", alignment);

    if (buffer[14] & 0x80) {
        sdkp->thin_provisioning = 1;
        if (buffer[14] & 0x40)
            sdkp->unmapped_reads_zero = 1;
        sd_config_discard(sdkp, SD_LBP_WS16);
    }

    sdkp->capacity_sectors = lba + 1;
    return int(sector_size);
}

int read_capacity_10(scsi_disk* sdkp, scsi_device* sdp, unsigned char* buffer)
{
    unsigned char cmd[16];
    scsi_sense_hdr sshdr;
    bool sense_valid = false;
    int the_result;
    int retries = 3;
    int reset_retries = READ_CAPACITY_RETRIES_ON_RESET;

    do {
        memset(cmd, 0, sizeof(cmd));
        cmd[0] = READ_CAPACITY;
        memset(buffer, 0, 8);
        the_result = scsi_execute_req(sdp, cmd, DMA_FROM_DEVICE, buffer, 8, &sshdr, SD_TIMEOUT, SD_MAX_RETRIES, nullptr);
        if (media_not_present(sdkp, &sshdr))
            return -ENODEV;
        if (the_result) {
            sense_valid = scsi_sense_valid(&sshdr);
            if (sense_valid && sshdr.sense_key == UNIT_ATTENTION && sshdr.asc == 0x29 && sshdr.ascq == 0)
                if (--reset_retries > 0)
                    continue;
        }
        retries--;
    } while (the_result && retries);

    if (the_result) {
        sd_printk(KERN_NOTICE, sdkp, "READ CAPACITY failed\n");
        read_capacity_error(sdkp, sdp, &sshdr, sense_valid, the_result);
        return -EINVAL;
    }

    unsigned int sector_size = get_unaligned_be32(&buffer[4]);
    u32 lba = get_unaligned_be32(&buffer[0]);
    if (sdp->no_rc16 && lba == 0xffffffff)
        sdkp->capacity_sectors = 0;
    else
        sdkp->capacity_sectors = u64(lba) + 1;
    sdkp->physical_block_bytes = sector_size;
    return int(sector_size);
}

bool sd_try_rc16_first(scsi_device* sdp)
{
    if (sdp->host->max_cmd_len < 16)
        return false;
    if (sdp->rc10_first)
        return false;
    return sdp->scsi_level > SCSI_SPC_2 || sd_supports_protection(sdp);
}

void sd_read_capacity(scsi_disk* sdkp, unsigned char* buffer)
{
    scsi_device* sdp = sdkp->lun;
    u64 old_capacity = sdkp->capacity_sectors;
    int sector_size;

    if (sd_try_rc16_first(sdp)) {
        sector_size = sdp->no_rc16 ? -EINVAL : read_capacity_16(sdkp, sdp, buffer);
        if (sector_size == -ENODEV)
            return;
        if (sector_size < 0)
            sector_size = read_capacity_10(sdkp, sdp, buffer);
        if (sector_size < 0)
            return;
    } else {
        sector_size = read_capacity_10(sdkp, sdp, buffer);
        if (sector_size < 0)
            return;
        if (sdkp->capacity_sectors > 0xffffffffULL) {
            int old_sector_size = sector_size;
            sd_printk(KERN_NOTICE, sdkp, "Very big device. Trying to use READ CAPACITY(16).\n");
            sector_size = sdp->no_rc16 ? -EINVAL : read_capacity_16(sdkp, sdp, buffer);
            if (sector_size < 0) {
                sd_printk(KERN_NOTICE, sdkp, "Using 0xffffffff as device size\n");
                sdkp->capacity_sectors = 1 + u64(0xffffffff);
                sector_size = old_sector_size;
                goto got_data;
            }
        }
    }

    if (sdp->capacity_off_by_one || (sdp->capacity_maybe_odd && (sdkp->capacity_sectors & 1))) {
        sd_printk(KERN_INFO, sdkp, "Adjusting the sector count from its reported value: %llu\n",
                  (unsigned long long)sdkp->capacity_sectors);
        --sdkp->capacity_sectors;
    }

got_data:
    if (sector_size == 0) {
        sector_size = 512;
        sd_printk(KERN_NOTICE, sdkp, "Sector size 0 reported, assuming 512.\n");
    }
    if (sector_size != 256 && sector_size != 512 && sector_size != 1024 && sector_size != 2048 && sector_size != 4096) {
        sd_printk(KERN_NOTICE, sdkp, "Unsupported sector size %d.\n", sector_size);
        sdkp->capacity_sectors = 0;
        sector_size = 512;
    }
    blk_queue_logical_block_size(sdp->request_queue, (unsigned short)sector_size);

    // Capacity in 512-byte sectors, for the comparison and the disk.
    u64 blocks = sdkp->capacity_sectors;
    u64 sectors = sector_size == 256 ? blocks >> 1 : blocks << (ilog2(unsigned(sector_size)) - 9);
    if (sdkp->first_scan_pending || old_capacity != sectors) {
        char cap_str_2[10], cap_str_10[10];
        u64 bytes = blocks << ilog2(unsigned(sector_size));
        string_get_size(bytes, STRING_UNITS_2, cap_str_2, sizeof(cap_str_2));
        string_get_size(bytes, STRING_UNITS_10, cap_str_10, sizeof(cap_str_10));
        sd_printk(KERN_NOTICE, sdkp, "%llu %d-byte logical blocks: (%s/%s)\n", (unsigned long long)blocks, sector_size,
                  cap_str_10, cap_str_2);
        if (sdkp->physical_block_bytes != unsigned(sector_size))
            sd_printk(KERN_NOTICE, sdkp, "%u-byte physical blocks\n", sdkp->physical_block_bytes);
    }

    sdp->use_16_byte_rw = blocks > 0xffffffffULL;
    sdkp->capacity_sectors = sectors;
    blk_queue_physical_block_size(sdp->request_queue, sdkp->physical_block_bytes);
    sdp->sector_size = unsigned(sector_size);
}

void sd_read_block_provisioning(scsi_disk* sdkp)
{
    if (!sdkp->thin_provisioning)
        return;
    unsigned char* buffer = static_cast<unsigned char*>(kmalloc(8, GFP_KERNEL));
    if (buffer && !scsi_get_vpd_page(sdkp->lun, 0xb2, buffer, 8)) {
        sdkp->lbp_page_read = 1;
        sdkp->unmap_supported = (buffer[5] >> 7) & 1;
        sdkp->ws16_unmap_supported = (buffer[5] >> 6) & 1;
        sdkp->ws10_unmap_supported = (buffer[5] >> 5) & 1;
    }
    kfree(buffer);
}

void sd_read_block_limits(scsi_disk* sdkp)
{
    const int vpd_len = 64;
    unsigned int sector_sz = sdkp->lun->sector_size;
    request_queue* q = sdkp->lun->request_queue;
    unsigned char* buffer = static_cast<unsigned char*>(kmalloc(vpd_len, GFP_KERNEL));
    if (!buffer || scsi_get_vpd_page(sdkp->lun, 0xb0, buffer, vpd_len))
        goto out;

    blk_queue_io_min(q, be16(&buffer[6]) * sector_sz);
    blk_queue_io_opt(q, get_unaligned_be32(&buffer[12]) * sector_sz);

    if (buffer[3] == 0x3c) {
        sdkp->max_write_same_blocks = u32(get_unaligned_be64(&buffer[36]));
        if (!sdkp->thin_provisioning)
            goto out;
        u32 lba_count = get_unaligned_be32(&buffer[20]);
        u32 desc_count = get_unaligned_be32(&buffer[24]);
        if (lba_count && desc_count)
            sdkp->unmap_block_limit = lba_count;
        sdkp->unmap_granularity_blocks = get_unaligned_be32(&buffer[28]);
        if (buffer[32] & 0x80)
            sdkp->unmap_alignment_blocks = get_unaligned_be32(&buffer[32]) & ~(1u << 31);

        unsigned int mode;
        if (!sdkp->lbp_page_read)
            mode = sdkp->unmap_block_limit ? SD_LBP_UNMAP : SD_LBP_WS16;
        else if (sdkp->unmap_supported && sdkp->unmap_block_limit)
            mode = SD_LBP_UNMAP;
        else if (sdkp->ws16_unmap_supported)
            mode = SD_LBP_WS16;
        else if (sdkp->ws10_unmap_supported)
            mode = SD_LBP_WS10;
        else
            mode = SD_LBP_DISABLE;
        sd_config_discard(sdkp, mode);
    }
out:
    kfree(buffer);
}

void sd_read_block_characteristics(scsi_disk* sdkp)
{
    const int vpd_len = 64;
    unsigned char* buffer = static_cast<unsigned char*>(kmalloc(vpd_len, GFP_KERNEL));
    if (buffer && !scsi_get_vpd_page(sdkp->lun, 0xb1, buffer, vpd_len)) {
        if (be16(&buffer[4]) == 1)
            queue_flag_set_unlocked(QUEUE_FLAG_NONROT, sdkp->lun->request_queue);
    }
    kfree(buffer);
}

void sd_read_write_protect_flag(scsi_disk* sdkp, unsigned char* buffer)
{
    scsi_device* sdp = sdkp->lun;
    scsi_mode_data data;
    int old_wp = sdkp->write_protected;
    int res;

    set_disk_ro(sdkp->gd, 0);
    if (sdp->skip_ms_page_3f) {
        sd_printk(KERN_NOTICE, sdkp, "Assuming Write Enabled\n");
        return;
    }

    if (sdp->use_192_bytes_for_3f) {
        res = sd_do_mode_sense(sdp, 0, 0x3f, buffer, 192, &data, nullptr);
    } else {
        // Ask for the header only first: some devices choke on long answers.
        res = sd_do_mode_sense(sdp, 0, 0x3f, buffer, 4, &data, nullptr);
        if (!scsi_status_is_good(res))
            res = sd_do_mode_sense(sdp, 0, 0, buffer, 4, &data, nullptr);
        if (!scsi_status_is_good(res))
            res = sd_do_mode_sense(sdp, 0, 0x3f, buffer, 255, &data, nullptr);
    }

    if (!scsi_status_is_good(res)) {
        sd_printk(KERN_WARNING, sdkp, "Test WP failed, assume Write Enabled\n");
        return;
    }
    sdkp->write_protected = (data.device_specific & 0x80) != 0;
    set_disk_ro(sdkp->gd, sdkp->write_protected);
    if (sdkp->first_scan_pending || old_wp != sdkp->write_protected) {
        sd_printk(KERN_NOTICE, sdkp, "Write Protect is %s\n", sdkp->write_protected ? "on" : "off");
        sd_printk(KERN_DEBUG, sdkp, "Mode Sense: %02x %02x %02x %02x\n", buffer[0], buffer[1], buffer[2], buffer[3]);
    }
}

void sd_read_cache_type(scsi_disk* sdkp, unsigned char* buffer)
{
    scsi_device* sdp = sdkp->lun;
    scsi_mode_data data;
    scsi_sense_hdr sshdr;
    int old_wce = sdkp->write_cache_enabled;
    int old_rcd = sdkp->read_cache_disabled;
    int old_fua = sdkp->fua_supported;
    int first_len = 4;
    int dbd, modepage, len, res;

    if (sdkp->cache_type_temporary)
        return;

    memset(&sshdr, 0, sizeof(sshdr));
    if (sdp->skip_ms_page_8) {
        if (sdp->type == TYPE_RBC || sdp->skip_ms_page_3f)
            goto defaults;
        modepage = 0x3f;
        if (sdp->use_192_bytes_for_3f)
            first_len = 192;
        dbd = 0;
    } else if (sdp->type == TYPE_RBC) {
        modepage = 6;
        dbd = 8;
    } else {
        modepage = 8;
        dbd = 0;
    }

    res = sd_do_mode_sense(sdp, dbd, modepage, buffer, first_len, &data, &sshdr);
    if (!scsi_status_is_good(res))
        goto bad_sense;

    if (!data.header_length) {
        modepage = 6;
        first_len = 0;
        sd_printk(KERN_ERR, sdkp, "Missing header in MODE_SENSE response\n");
    }

    len = int(data.length);
    if (len < 3)
        goto bad_sense;
    if (len > SD_BUF_SIZE) {
        sd_printk(KERN_NOTICE, sdkp, "Truncating mode parameter data from %d to %d bytes\n", len, SD_BUF_SIZE);
        len = SD_BUF_SIZE;
    }
    if (modepage == 0x3f && sdp->use_192_bytes_for_3f)
        len = 192;

    if (len > first_len)
        res = sd_do_mode_sense(sdp, dbd, modepage, buffer, len, &data, &sshdr);
    if (!scsi_status_is_good(res))
        goto bad_sense;

    {
        int offset = data.header_length + data.block_descriptor_length;
        while (offset < len) {
            u8 page_code = buffer[offset] & 0x3f;
            u8 spf = buffer[offset] & 0x40;
            if (page_code == 8 || page_code == 6) {
                if (len - offset <= 2) {
                    sd_printk(KERN_ERR, sdkp, "Incomplete mode parameter data\n");
                    goto defaults;
                }
                modepage = page_code;
                goto page_found;
            }
            if (spf && len - offset > 3)
                offset += 4 + (buffer[offset + 2] << 8) + buffer[offset + 3];
            else if (!spf && len - offset > 1)
                offset += 2 + buffer[offset + 1];
            else {
                sd_printk(KERN_ERR, sdkp, "Incomplete mode parameter data\n");
                goto defaults;
            }
        }
        if (modepage == 0x3f) {
            sd_printk(KERN_ERR, sdkp, "No Caching mode page present\n");
            goto defaults;
        }
        // A page length that leads past the answer leaves no page to look at.
        if (offset >= len || (buffer[offset] & 0x3f) != modepage) {
            sd_printk(KERN_ERR, sdkp, "Got wrong page\n");
            goto defaults;
        }
    page_found:
        if (modepage == 8) {
            sdkp->write_cache_enabled = (buffer[offset + 2] & 0x04) != 0;
            sdkp->read_cache_disabled = (buffer[offset + 2] & 0x01) != 0;
        } else {
            sdkp->write_cache_enabled = (buffer[offset + 2] & 0x01) == 0;
            sdkp->read_cache_disabled = 0;
        }
        sdkp->fua_supported = (data.device_specific & 0x10) != 0;
        if (sdkp->fua_supported && !sdp->use_10_for_rw) {
            sd_printk(KERN_NOTICE, sdkp, "Uses READ/WRITE(6), disabling FUA\n");
            sdkp->fua_supported = 0;
        }
        if (sdkp->first_scan_pending || old_wce != int(sdkp->write_cache_enabled) ||
            old_rcd != int(sdkp->read_cache_disabled) || old_fua != int(sdkp->fua_supported))
            sd_printk(KERN_NOTICE, sdkp, "Write cache: %s, read cache: %s, %s\n",
                      sdkp->write_cache_enabled ? "enabled" : "disabled",
                      sdkp->read_cache_disabled ? "disabled" : "enabled",
                      sdkp->fua_supported ? "supports DPO and FUA" : "doesn't support DPO or FUA");
        return;
    }

bad_sense:
    if (scsi_sense_valid(&sshdr) && sshdr.sense_key == ILLEGAL_REQUEST && sshdr.asc == 0x24 && sshdr.ascq == 0)
        sd_printk(KERN_NOTICE, sdkp, "Cache data unavailable\n");
    else
        sd_printk(KERN_ERR, sdkp, "Asking for cache data failed\n");

defaults:
    if (sdp->write_cache_default_on) {
        sd_printk(KERN_NOTICE, sdkp, "Assuming drive cache: write back\n");
        sdkp->write_cache_enabled = 1;
    } else {
        sd_printk(KERN_ERR, sdkp, "Assuming drive cache: write through\n");
        sdkp->write_cache_enabled = 0;
    }
    sdkp->read_cache_disabled = 0;
    sdkp->fua_supported = 0;
}

void sd_read_app_tag_own(scsi_disk* sdkp, unsigned char* buffer)
{
    scsi_device* sdp = sdkp->lun;
    scsi_mode_data data;
    scsi_sense_hdr sshdr;
    const int len = 36;

    if (sdp->type != TYPE_DISK || sdkp->protection_type == 0)
        return;

    memset(&sshdr, 0, sizeof(sshdr));
    int res = scsi_mode_sense(sdp, 1, 0x0a, buffer, len, SD_TIMEOUT, SD_MAX_RETRIES, &data, &sshdr);
    if (!scsi_status_is_good(res) || !data.header_length || data.length < 6) {
        sd_printk(KERN_WARNING, sdkp, "getting Control mode page failed, assume no ATO\n");
        if (scsi_sense_valid(&sshdr))
            sd_print_sense_hdr(sdkp, &sshdr);
        return;
    }
    // The page must lie within the bytes that were asked for.
    int offset = data.header_length + data.block_descriptor_length;
    if (offset + 5 >= len || (buffer[offset] & 0x3f) != 0x0a) {
        sd_printk(KERN_ERR, sdkp, "ATO Got wrong page\n");
        return;
    }
    if (buffer[offset + 5] & 0x80)
        sdkp->app_tag_own = 1;
}

void sd_read_write_same(scsi_disk* sdkp, unsigned char* buffer)
{
    if (scsi_report_opcode(sdkp->lun, buffer, SD_BUF_SIZE, WRITE_SAME_16) > 0)
        sdkp->ws16_supported = 1;
}

}  // namespace

extern "C" int sd_revalidate_disk(gendisk* disk)
{
    scsi_disk* sdkp = scsi_disk_of(disk);
    scsi_device* sdp = sdkp->lun;

    if (!scsi_device_online(sdp))
        return 0;

    unsigned char* buffer = static_cast<unsigned char*>(kmalloc(SD_BUF_SIZE, GFP_KERNEL));
    if (!buffer) {
        sd_printk(KERN_WARNING, sdkp, "%s: Memory allocation failure.\n", __func__);
        return 0;
    }

    sd_spinup_disk(sdkp);

    if (sdkp->has_media) {
        sd_read_capacity(sdkp, buffer);
        if (sdp->scsi_level > SCSI_SPC_2 && !sdp->skip_vpd) {
            sd_read_block_provisioning(sdkp);
            sd_read_block_limits(sdkp);
            sd_read_block_characteristics(sdkp);
        }
        sd_read_write_protect_flag(sdkp, buffer);
        sd_read_cache_type(sdkp, buffer);
        sd_read_app_tag_own(sdkp, buffer);
        sd_read_write_same(sdkp, buffer);
    }

    sdkp->first_scan_pending = 0;

    unsigned int flush = 0;
    if (sdkp->write_cache_enabled) {
        flush |= REQ_FLUSH;
        if (sdkp->fua_supported)
            flush |= REQ_FUA;
    }
    blk_queue_flush(sdp->request_queue, flush);

    set_capacity(disk, sdkp->capacity_sectors);
    sd_config_write_same(sdkp);
    kfree(buffer);
    return 0;
}
