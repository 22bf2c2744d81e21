// A RAM-backed test disk: a request-based queue whose request function
// copies between bios and a buffer, recording every request it was handed.
#pragma once

#include <drelm/blkdev.h>
#include <drelm/elevator.h>
#include <drelm/fs.h>
#include <drelm/ktest.h>

struct ramdisk_req_log {
    sector_t sector;
    unsigned int sectors;
    unsigned int flags;
};

struct ramdisk {
    static constexpr unsigned int max_log = 64;

    request_queue* q;
    gendisk* disk;
    // The disk's bytes: all of them, or with ramdisk_create_sparse only
    // the first flat_sectors, the rest in pages allocated at their first
    // write (pages[k] holds bytes k * PAGE_SIZE on), reading as zeros
    // until then.
    char* data;
    sector_t nr_sectors;
    sector_t flat_sectors;
    char** pages;
    // While set, the request function leaves requests on the queue.
    bool hold;
    // While set, requests starting at park_sector are taken but left
    // unfinished until ramdisk_finish_parked.
    bool park;
    sector_t park_sector;
    unsigned int nr_parked;
    request* parked[8];
    // Requests starting at fail_sector end with fail_error when it is set.
    sector_t fail_sector;
    int fail_error;
    // Requests that touch [fail_from, fail_to) fail with an I/O error;
    // only reads do while fail_reads_only is set, as with a bad sector
    // that a rewrite repairs.
    sector_t fail_from, fail_to;
    bool fail_reads_only;
    // Requests with any of these flags (REQ_WRITE_SAME ...) fail with an
    // I/O error.
    unsigned int fail_flags;
    // Requests handed to the driver, and calls of its open and release.
    unsigned int nr_requests;
    unsigned int driver_opens, driver_releases;
    unsigned int nr_log;
    ramdisk_req_log log[max_log];
    // The disk's operations, which a test may change.
    block_device_operations fops;
    // The block device a bio is aimed at: the whole disk.
    block_device bdev;
    inode bd_inode;
    hd_struct* part;
};

// Creates the queue with the given scheduler and the buffer; the disk
// record is made but not registered unless register_disk is set.
int ramdisk_create(ramdisk* rd, sector_t nr_sectors, bool register_disk, const char* name = "ktram0",
                   const char* sched = "noop", int minors = 16);
void ramdisk_destroy(ramdisk* rd);

// As ramdisk_create (unregistered, noop), with only the first flat
// sectors (a whole number of pages) in data: a disk of many megabytes
// costs what is written to it.
int ramdisk_create_sparse(ramdisk* rd, sector_t nr_sectors, sector_t flat, const char* name);

// The 512 bytes of a sector, made (zeros) when a sparse disk has no page
// for it yet: null only when that page cannot be had.
char* ramdisk_sector(ramdisk* rd, sector_t sector);

// The disk's real block device, opened with the mode (and claimed when it
// has FMODE_EXCL with the holder); null on failure.
block_device* ramdisk_open(ramdisk* rd, fmode_t mode, void* holder = nullptr);

// Registers a disk created unregistered, once the test has set it up.
void ramdisk_register(ramdisk* rd);

// Drops what the whole disk's page cache holds, after the test changed
// the disk's data behind it.
void ramdisk_drop_cache(ramdisk* rd);

// Ends the parked requests with the error (their data is moved first
// when it is 0).
void ramdisk_finish_parked(ramdisk* rd, int error);

// Builds a bio over a kernel buffer (one vector per page touched).
bio* ramdisk_bio(ramdisk* rd, sector_t sector, void* buf, unsigned int len);

// Submits a bio and waits for its completion; returns its error.
int ramdisk_submit_wait(ramdisk* rd, int rw, sector_t sector, void* buf, unsigned int len);

// Completion record for bios built by the fixture.
struct ramdisk_bio_done {
    volatile int done;
    int error;
};
void ramdisk_bio_end(bio* b, int error);
