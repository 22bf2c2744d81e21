// A SCSI test host that answers commands from memory: one channel, up to
// four targets with one or more logical units each (the units of a target
// share its configuration and medium), disks or CD-ROM drives whose medium
// is a kernel buffer.  Tests shape each unit's answers (capacity,
// block size, pages, write protection, cache) and inject failures: sense
// data, host errors, commands that never complete, refused resets.
#pragma once

#include <drelm/types.h>
#include <drelm/blkdev.h>
#include <drelm/genhd.h>
#include <drelm/ktest.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_host.h>

struct kt_unit_cfg {
    bool present;
    u8 type;            // peripheral device type
    u8 version;         // INQUIRY byte 2 (5 = SPC-3)
    bool removable;
    bool medium;        // a medium is loaded (removable units)
    u32 block_size;
    u64 blocks;         // capacity in logical blocks
    u8 phys_exp;        // log2 of logical blocks per physical block
    bool write_protect;
    bool wce;           // write cache enabled in the caching page
    bool dpofua;        // DPO/FUA bit of the mode header
    bool thin;          // LBPME in READ CAPACITY(16)
    bool lbprz;
    bool vpd;           // answers the block-limits/characteristics pages
    u32 max_ws_blocks;  // block-limits page
    u32 max_unmap_blocks;
    bool no_rc16;       // READ CAPACITY(16) refused as an invalid opcode
    u64 rc10_last_lba;  // when non-zero, READ CAPACITY(10) reports this
    bool refuse_write_same;
    u8 protect_byte12;  // byte 12 of READ CAPACITY(16)
    u8 inq_byte5;
    // CD-ROM units: the capabilities page, and a disc of cd_tracks tracks
    // (bit i of cd_audio_mask makes track i + 1 an audio track).
    bool mmc_caps;
    u8 cd_tracks;
    u8 cd_audio_mask;
    bool new_media_event;  // GET EVENT reports new media once
    // Logical units the target answers (0 means 1), listed by REPORT LUNS.
    u8 luns;
    // INQUIRY: a model of its own (default "RAM DISK" or "RAM CDROM"),
    // bytes offered beyond the first 36, and a refusal of any INQUIRY
    // asking for more than 36 bytes.
    const char* model;
    u8 inq_extra;
    bool long_inquiry_fails;
};

// One recorded command.
struct kt_cdb {
    u8 cdb[16];
    u8 len;
    u8 target;
};

// A failure injected into the next commands that match.
enum class kt_fault : u8 { none, sense, host_error, hang };
struct kt_injection {
    kt_fault kind;
    int opcode;     // -1: any command
    int count;      // how many matching commands fail
    u8 key, asc, ascq;
    bool has_info;
    u64 info;       // information field (bad LBA) of fixed sense
    u8 host_byte;
    int target;     // -1: any target
};

struct kt_host {
    static constexpr int max_units = 4;
    static constexpr int max_log = 64;
    Scsi_Host* shost;
    kt_unit_cfg unit[max_units];
    u8* data[max_units];
    kt_injection inject;
    // Counters of the recovery hooks, and answers they give.
    int aborts, device_resets, bus_resets, host_resets;
    int abort_answer, device_reset_answer, bus_reset_answer, host_reset_answer;
    // Commands seen, in order.
    int nr_log;
    kt_cdb log[max_log];
    // Commands that were swallowed (never completed) and not yet aborted.
    int hung;
    // Unit attention due on the next command of each unit (0 = none).
    u8 pending_ua_asc[max_units];
    // Host settings made before the scan: LUNs per target (0 means 1) and
    // scanning targets from the highest id down.
    unsigned int max_lun;
    bool reverse_ordering;
    // A test's own answers, tried before the model's (under the host's
    // lock): the number of bytes put in buf (at most len) for a command it
    // answers, or -1 to leave the command to the model.
    int (*answer)(kt_host* h, int target, const u8* cdb, u8* buf, unsigned int len);
    // Called as a unit is removed (the host's slave_destroy), with the
    // host's scan mutex held.
    void (*unit_removed)(kt_host* h, scsi_device* sdev);
    // The data the last command carried to a device, as far as it fits.
    u8 out[64];
    unsigned int out_len;
};

// A default disk: SPC-3, 512-byte blocks.
kt_unit_cfg kt_disk(u64 blocks, u32 block_size = 512);
// A CD-ROM drive holding a one-track data disc of 2048-byte blocks.
kt_unit_cfg kt_cdrom(u64 blocks);

// Registers a host with the units configured in h->unit (data buffers are
// allocated) and scans it; waits for the disk probes.  0 or an error.
int kt_host_add(kt_host* h);
void kt_host_remove(kt_host* h);

scsi_device* kt_sdev(kt_host* h, int target, unsigned int lun = 0);
// The disk the sd driver attached to a unit, or null.
gendisk* kt_disk_of(kt_host* h, int target);

// Synchronous block I/O through the disk's queue (512-byte sectors).
int kt_rw(gendisk* disk, int rw, sector_t sector, void* buf, unsigned int len, unsigned int flags = 0);

// Looks for a recorded command with the opcode (from index from); -1.
int kt_find_cdb(kt_host* h, u8 opcode, int from = 0);
void kt_clear_log(kt_host* h);
