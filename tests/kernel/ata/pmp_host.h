// A test SATA host whose one port has a port multiplier on it: the
// controller issues commands by answering them itself, as a multiplier
// with disks behind some of its fan-out ports would. The multiplier's
// registers, its disks and its faults are plain fields the tests set.
#pragma once

#include <drelm/libata.h>
#include <drelm/platform_device.h>
#include <drelm/workqueue.h>

namespace pmptest {

constexpr unsigned int kDiskSectors = 256;

struct disk {
    bool present;
    u8* data;  // kDiskSectors sectors; without it reads give zeros and writes go nowhere
};

struct multiplier {
    bool present;
    u32 gscr[130];          // 128 global registers and the private one at 129
    disk disks[15];
    u32 serror[15];       // per fan-out port
    u32 scontrol[15];
    u32 sticky_error;      // GSCR 32 bits that never clear
    bool fail_reads;    // every register read is aborted
    int reads, writes;  // register accesses seen

    // A multiplier of the given product id and number of ports.
    void make(u16 vendor, u16 device, int ports);
    void add_disk(int port, bool with_data = true);
};

// Zeroed when made (kzalloc): make_host() gives one.
struct host {
    platform_device* pdev;
    ata_host* ah;
    ata_port* ap;
    multiplier pmp;
    u32 sstatus, serror, scontrol, sntf;  // the host link
    u32 pending;                         // issued tags
    ata_taskfile rtf[ATA_MAX_QUEUE];     // their results
    work_struct work;

    // Registers the host and waits for its first error handling (the
    // probe) to end; false when something failed on the way.
    bool start(const char* name, unsigned long port_flags = 0);
    // Reports a PHY change on fan-out port n (SError.N and the host link's
    // notification) and waits for error handling and hot plug to finish.
    void phy_event(int n);
    void wait_eh() { ata_port_wait_eh(ap); }
    ata_link* link(int n) { return &ap->pmp_link[n]; }
};

host* make_host(void);

// The test host a port belongs to.
host* host_of(ata_port* ap);

// Reads or writes sectors of a fan-out disk through its SCSI device: 0 or
// the SCSI result.
int disk_rw(ata_device* dev, bool write, unsigned int lba, void* buf, unsigned int sectors);

}  // namespace pmptest
