// A RAM-backed flash device for tests: NAND-like pages with out-of-band
// bytes, programs that only clear bits, whole-block erases, and faults on
// demand: corrected or uncorrectable reads, failing programs and erases,
// bad blocks, and a power cut after the Nth program or erase.
#pragma once

#include <drelm/ktest.h>
#include <drelm/mtd/mtd.h>

struct ramflash_geometry {
    u32 eb_size;
    u32 page_size;  // 1 gives a NOR-like device without out-of-band bytes
    u32 oob_size;
    u32 nr_blocks;
    u32 ecc_strength;  // 0: no ECC, reads never report bitflips
    int subpage_shift;
    u8 type;  // MTD_TYPE_NAND unless set
    bool no_bad_blocks;  // no block_isbad / block_markbad slots
};

struct ramflash_fault {
    // READ_ECC delivers the data with -EBADMSG, READ_ECC_SHORT stops the
    // read at the start of the page.
    enum kind_t : u8 { NONE, READ_FLIPS, READ_ECC, READ_ECC_SHORT, WRITE_FAIL, ERASE_FAIL } kind;
    u32 where;  // page for reads and writes, block for erases
    int flips;  // READ_FLIPS: bitflips reported per read
    int count;  // how many more times it fires; < 0 forever
};

struct ramflash {
    static constexpr int max_faults = 16;

    mtd_info mtd;
    ramflash_geometry geo;
    char name[24];
    u8* data;
    u8* oob;
    u8* bad;  // per block: factory or marked bad
    u32 pages_per_eb;
    u32 nr_pages;
    ramflash_fault faults[max_faults];
    nand_ecclayout layout;

    // Power cut: programs and erases left before the cut; < 0 never. The
    // operation that meets 0 is done halfway and every later one fails.
    long ops_left;
    bool cut;

    // The next this many programs (erases) fail, wherever they are.
    int fail_next_writes;
    int fail_next_erases;
    // While set, erase requests are refused with this error at once.
    int erase_error;

    // Counters.
    u32 reads, writes, erases, markbads;
};

// Creates the device (not registered); nullptr without memory. The record
// is large: it lives on the heap, never on a kernel stack.
ramflash* ramflash_new(const ramflash_geometry& geo, const char* name = "ramflash");
void ramflash_free(ramflash* rf);

// Faults.
void ramflash_add_fault(ramflash* rf, ramflash_fault::kind_t kind, u32 where, int count, int flips = 0);
void ramflash_clear_faults(ramflash* rf);
void ramflash_set_bad(ramflash* rf, u32 block);

// Restores power after a cut: the storage keeps what the cut left.
void ramflash_power_on(ramflash* rf);

// A copy of the storage, data and out-of-band bytes, to start several runs
// (one per power-cut point) from the same state.
struct ramflash_snapshot {
    explicit ramflash_snapshot(const ramflash* rf);
    ~ramflash_snapshot();
    ramflash_snapshot(const ramflash_snapshot&) = delete;
    ramflash_snapshot& operator=(const ramflash_snapshot&) = delete;
    // False when there was no memory for the copy.
    bool ok() const { return data && (oob || !oob_size); }
    void restore(ramflash* rf) const;

    u8* data;
    u8* oob;
    size_t size, oob_size;
};

// Raw access to the storage, bypassing every check.
static inline u8* ramflash_block(ramflash* rf, u32 block) { return rf->data + (size_t)block * rf->geo.eb_size; }

// Out-of-band layout of the fixture: in every 16 bytes, ECC at 0-5 and the
// rest free for clients.
