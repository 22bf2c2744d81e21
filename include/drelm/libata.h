// The ATA library: hosts, ports, links, devices, queued commands, the
// port-operation tables that controller drivers inherit, error handling and
// the SFF/BMDMA register-block helpers.
#pragma once

#include <asm/io.h>
#include <drelm/ata.h>
#include <drelm/blkdev.h>
#include <drelm/completion.h>
#include <drelm/device.h>
#include <drelm/dma-mapping.h>
#include <drelm/interrupt.h>
#include <drelm/jiffies.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/scatterlist.h>
#include <drelm/spinlock.h>
#include <drelm/timer.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>

// The prototypes below use these types by pointer, reference-like extern or enum-free signature
// alone, so naming them is enough here. A source file that looks inside one must include its full
// definition itself.
struct Scsi_Host;
struct scsi_cmnd;
struct scsi_device;
struct scsi_host_template;
struct scsi_transport_template;
struct block_device;
struct pci_dev;
struct pci_device_id;
struct task_struct;
struct device_attribute;
struct request;

extern "C" {

// Many unrelated groups share this one unnamed enum, so the compiler cannot tell a flag of one
// group from a flag of another. The value 1 << 1 is at once ATA_HOST_STARTED, ATA_FLAG_SATA and
// ATA_PFLAG_EH_IN_PROGRESS; only the field it is stored in gives it meaning.
enum {
    // Tags are also bit numbers in 32-bit masks such as qc_active and sactive, so this limit
    // cannot grow without widening those fields too.
    ATA_MAX_QUEUE = 32,
    // The highest tag, 31, is set apart for internal commands. It still passes ata_tag_valid() and
    // has its own slot in qcmd[], which leaves tags 0 to 30 for the rest.
    ATA_TAG_INTERNAL = ATA_MAX_QUEUE - 1,
    // Held in an unsigned tag field, this is far above 31, so ata_tag_valid() rejects it. The cast
    // is there because the constant does not fit a signed int.
    ATA_TAG_POISON = (int)0xfafbfcfdu,
    ATA_SHORT_PAUSE = 16,
    ATAPI_MAX_DRAIN = 16 << 10,
    // One bit per device number. With two devices on a link this is (1 << 2) - 1 = 3.
    ATA_ALL_DEVICES = (1 << ATA_MAX_DEVICES) - 1,
    ATA_SHT_EMULATED = 1,
    ATA_SHT_THIS_ID = -1,
    ATA_DMA_BOUNDARY = 0xffff,

    // Host flags.
    ATA_HOST_SIMPLEX = 1 << 0,
    ATA_HOST_STARTED = 1 << 1,
    ATA_HOST_PARALLEL_SCAN = 1 << 2,
    ATA_HOST_IGNORE_ATA = 1 << 3,

    // Port flags (static capabilities).
    ATA_FLAG_SLAVE_POSS = 1 << 0,
    ATA_FLAG_SATA = 1 << 1,
    ATA_FLAG_NO_ATAPI = 1 << 6,
    ATA_FLAG_PIO_DMA = 1 << 7,
    ATA_FLAG_PIO_LBA48 = 1 << 8,
    ATA_FLAG_PIO_POLLING = 1 << 9,
    ATA_FLAG_NCQ = 1 << 10,
    ATA_FLAG_NO_POWEROFF_SPINDOWN = 1 << 11,
    ATA_FLAG_NO_HIBERNATE_SPINDOWN = 1 << 12,
    ATA_FLAG_DEBUGMSG = 1 << 13,
    ATA_FLAG_FPDMA_AA = 1 << 14,
    ATA_FLAG_IGN_SIMPLEX = 1 << 15,
    ATA_FLAG_NO_IORDY = 1 << 16,
    ATA_FLAG_ACPI_SATA = 1 << 17,
    ATA_FLAG_AN = 1 << 18,
    ATA_FLAG_PMP = 1 << 19,
    ATA_FLAG_EM = 1 << 21,
    ATA_FLAG_SW_ACTIVITY = 1 << 22,
    ATA_FLAG_NO_DIPM = 1 << 23,

    // Port private flags (dynamic, under the host lock).
    ATA_PFLAG_EH_PENDING = 1 << 0,
    ATA_PFLAG_EH_IN_PROGRESS = 1 << 1,
    ATA_PFLAG_FROZEN = 1 << 2,
    ATA_PFLAG_RECOVERED = 1 << 3,
    ATA_PFLAG_LOADING = 1 << 4,
    ATA_PFLAG_SCSI_HOTPLUG = 1 << 6,
    ATA_PFLAG_INITIALIZING = 1 << 7,
    ATA_PFLAG_RESETTING = 1 << 8,
    ATA_PFLAG_UNLOADING = 1 << 9,
    ATA_PFLAG_UNLOADED = 1 << 10,
    ATA_PFLAG_SUSPENDED = 1 << 17,
    ATA_PFLAG_PM_PENDING = 1 << 18,
    ATA_PFLAG_INIT_GTM_VALID = 1 << 19,
    ATA_PFLAG_PIO32 = 1 << 20,
    ATA_PFLAG_PIO32CHANGE = 1 << 21,

    // Link flags.
    ATA_LFLAG_NO_HRST = 1 << 1,
    ATA_LFLAG_NO_SRST = 1 << 2,
    ATA_LFLAG_ASSUME_ATA = 1 << 3,
    ATA_LFLAG_ASSUME_SEMB = 1 << 4,
    // Testing flags against this mask is true when either of the two assumptions is set. Compare
    // with the single bits to learn which class to assume.
    ATA_LFLAG_ASSUME_CLASS = ATA_LFLAG_ASSUME_ATA | ATA_LFLAG_ASSUME_SEMB,
    ATA_LFLAG_NO_RETRY = 1 << 5,
    ATA_LFLAG_DISABLED = 1 << 6,
    ATA_LFLAG_SW_ACTIVITY = 1 << 7,
    ATA_LFLAG_NO_LPM = 1 << 8,
    ATA_LFLAG_RST_ONCE = 1 << 9,

    // Device flags.
    ATA_DFLAG_LBA = 1 << 0,
    ATA_DFLAG_LBA48 = 1 << 1,
    ATA_DFLAG_CDB_INTR = 1 << 2,
    ATA_DFLAG_NCQ = 1 << 3,
    ATA_DFLAG_FLUSH_EXT = 1 << 4,
    ATA_DFLAG_ACPI_PENDING = 1 << 5,
    ATA_DFLAG_ACPI_FAILED = 1 << 6,
    ATA_DFLAG_AN = 1 << 7,
    ATA_DFLAG_DMADIR = 1 << 10,
    // Covers bits 0 to 11, value 0xfff. The bit chosen for a flag therefore decides its lifetime:
    // clearing through this mask drops ATA_DFLAG_LBA up to ATA_DFLAG_DMADIR, but keeps
    // ATA_DFLAG_PIO at bit 12 and those above it.
    ATA_DFLAG_CFG_MASK = (1 << 12) - 1,
    ATA_DFLAG_PIO = 1 << 12,
    ATA_DFLAG_NCQ_OFF = 1 << 13,
    ATA_DFLAG_SLEEPING = 1 << 15,
    ATA_DFLAG_DUBIOUS_XFER = 1 << 16,
    ATA_DFLAG_NO_UNLOAD = 1 << 17,
    ATA_DFLAG_UNLOCK_HPA = 1 << 18,
    // Covers bits 0 to 23, so it takes in the whole of ATA_DFLAG_CFG_MASK plus flags such as
    // ATA_DFLAG_NCQ_OFF. ATA_DFLAG_DETACH at bit 24 and the flags above it lie outside and survive
    // a clear through this mask.
    ATA_DFLAG_INIT_MASK = (1 << 24) - 1,
    ATA_DFLAG_DETACH = 1 << 24,
    ATA_DFLAG_DETACHED = 1 << 25,
    ATA_DFLAG_DA = 1 << 26,
    ATA_DFLAG_DEVSLP = 1 << 27,

    // Device classes.
    ATA_DEV_UNKNOWN = 0,
    // From here to ATA_DEV_SEMB_UNSUP the classes run in pairs: an odd value for a usable class
    // and the next even value for its unsupported form, as with 3 and 4 for ATAPI. Keep the pairs
    // adjacent when adding a class, and extend ata_class_enabled() and ata_class_disabled() as
    // well, or the new class counts as absent.
    ATA_DEV_ATA = 1,
    ATA_DEV_ATA_UNSUP = 2,
    ATA_DEV_ATAPI = 3,
    ATA_DEV_ATAPI_UNSUP = 4,
    ATA_DEV_PMP = 5,
    ATA_DEV_PMP_UNSUP = 6,
    ATA_DEV_SEMB = 7,
    ATA_DEV_SEMB_UNSUP = 8,
    ATA_DEV_NONE = 9,

    // Queued-command flags.
    ATA_QCFLAG_ACTIVE = 1 << 0,
    ATA_QCFLAG_DMAMAP = 1 << 1,
    ATA_QCFLAG_IO = 1 << 3,
    ATA_QCFLAG_RESULT_TF = 1 << 4,
    ATA_QCFLAG_CLEAR_EXCL = 1 << 5,
    ATA_QCFLAG_QUIET = 1 << 6,
    ATA_QCFLAG_RETRY = 1 << 7,
    ATA_QCFLAG_FAILED = 1 << 16,
    ATA_QCFLAG_SENSE_VALID = 1 << 17,
    ATA_QCFLAG_EH_SCHEDULED = 1 << 18,

    // Host state-machine states.
    HSM_ST_IDLE = 0,
    HSM_ST_FIRST = 1,
    HSM_ST_DATA = 2,
    // A second name for the same value, so one switch statement cannot have a case for both HSM_ST
    // and HSM_ST_DATA.
    HSM_ST = HSM_ST_DATA,
    HSM_ST_LAST = 3,
    HSM_ST_ERR = 4,

    // Time-outs and waits (ms).
    ATA_TMOUT_BOOT = 30000,
    ATA_TMOUT_BOOT_QUICK = 7000,
    ATA_TMOUT_INTERNAL_QUICK = 5000,
    ATA_TMOUT_MAX_PARK = 30000,
    ATA_TMOUT_FF_WAIT_LONG = 2000,
    ATA_TMOUT_FF_WAIT = 800,
    ATA_WAIT_AFTER_RESET = 150,
    ATA_TMOUT_PMP_SRST_WAIT = 5000,
    // Not all of this group is in milliseconds. The entries named TRIES or TRIALS are plain
    // counts, and the one named TABLE_SIZE is an array length, so none of those may be passed
    // through msecs_to_jiffies().
    ATA_LINK_RESUME_TRIES = 5,
    ATA_PROBE_MAX_TRIES = 3,
    ATA_EH_DEV_TRIES = 3,
    ATA_EH_PMP_TRIES = 5,
    ATA_EH_PMP_LINK_TRIES = 3,
    SATA_PMP_RW_TIMEOUT = 3000,
    ATA_EH_CMD_TIMEOUT_TABLE_SIZE = 6,
    ATA_EH_MAX_TRIES = 5,
    ATA_EH_PRERESET_TIMEOUT = 10000,
    ATA_EH_FASTDRAIN_INTERVAL = 3000,
    ATA_EH_UA_TRIES = 5,
    ATA_EH_PROBE_TRIAL_INTERVAL = 60000,
    ATA_EH_PROBE_TRIALS = 2,
    ATA_EH_RESET_COOL_DOWN = 5000,

    // DMA masks for the "dma" parameter.
    ATA_DMA_MASK_ATA = 1 << 0,
    ATA_DMA_MASK_ATAPI = 1 << 1,
    ATA_DMA_MASK_CFA = 1 << 2,

    // Deferral answers.
    ATA_DEFER_LINK = 1,
    // Both answers are non-zero, which leaves 0 from a qc_defer callback to mean that the command
    // can be issued now.
    ATA_DEFER_PORT = 2,

    // EH actions.
    ATA_EH_REVALIDATE = 1 << 0,
    ATA_EH_SOFTRESET = 1 << 1,
    ATA_EH_HARDRESET = 1 << 2,
    // Either kind of reset satisfies a test against this mask, whose value is 2 | 4 = 6. A request
    // that sets both bits leaves the choice of method to error handling.
    ATA_EH_RESET = ATA_EH_SOFTRESET | ATA_EH_HARDRESET,
    ATA_EH_ENABLE_LINK = 1 << 3,
    ATA_EH_PARK = 1 << 5,
    // The actions that can be aimed at one device and so make sense in dev_action[]. Resets and
    // link enabling affect the whole link and belong in the link-wide action field.
    ATA_EH_PERDEV_MASK = ATA_EH_REVALIDATE | ATA_EH_PARK,
    // ATA_EH_PARK is not part of this value, which is 1 | 6 | 8 = 15. Code that sets or clears
    // actions through it leaves bit 5 as it was.
    ATA_EH_ALL_ACTIONS = ATA_EH_REVALIDATE | ATA_EH_RESET | ATA_EH_ENABLE_LINK,

    // EH flags.
    ATA_EHI_HOTPLUGGED = 1 << 0,
    ATA_EHI_NO_AUTOPSY = 1 << 2,
    ATA_EHI_QUIET = 1 << 3,
    ATA_EHI_NO_RECOVERY = 1 << 4,
    ATA_EHI_DID_SOFTRESET = 1 << 16,
    ATA_EHI_DID_HARDRESET = 1 << 17,
    ATA_EHI_PRINTINFO = 1 << 18,
    ATA_EHI_SETMODE = 1 << 19,
    ATA_EHI_POST_SETMODE = 1 << 20,
    // Matches after a soft or a hard reset; test the single bits where the kind of reset matters.
    ATA_EHI_DID_RESET = ATA_EHI_DID_SOFTRESET | ATA_EHI_DID_HARDRESET,
    ATA_EHI_TO_SLAVE_MASK = ATA_EHI_NO_AUTOPSY | ATA_EHI_QUIET,

    ATA_EH_MAX_PORTS = 1,
    ATA_ERING_SIZE = 32,

    // Read-ID flags.
    ATA_READID_POSTRESET = 1 << 0,

    // Transfer-mode narrowing selectors.
    ATA_DNXFER_PIO = 0,
    ATA_DNXFER_DMA = 1,
    ATA_DNXFER_40C = 2,
    ATA_DNXFER_FORCE_PIO = 3,
    ATA_DNXFER_FORCE_PIO0 = 4,
    // The selectors above are consecutive numbers, not bits, while this is a modifier ORed on top
    // of one of them. ATA_DNXFER_DMA with it becomes 0x80000001, so the top bit has to be masked
    // off before the selector is compared. The cast is needed because 1u << 31 does not fit a
    // signed int.
    ATA_DNXFER_QUIET = (int)(1u << 31),

    // Quirks.
    ATA_HORKAGE_DIAGNOSTIC = 1 << 0,
    ATA_HORKAGE_NODMA = 1 << 1,
    ATA_HORKAGE_NONCQ = 1 << 2,
    ATA_HORKAGE_MAX_SEC_128 = 1 << 3,
    ATA_HORKAGE_BROKEN_HPA = 1 << 4,
    ATA_HORKAGE_DISABLE = 1 << 5,
    ATA_HORKAGE_HPA_SIZE = 1 << 6,
    ATA_HORKAGE_IVB = 1 << 8,
    ATA_HORKAGE_STUCK_ERR = 1 << 9,
    ATA_HORKAGE_BRIDGE_OK = 1 << 10,
    ATA_HORKAGE_ATAPI_MOD16_DMA = 1 << 11,
    ATA_HORKAGE_FIRMWARE_WARN = 1 << 12,
    ATA_HORKAGE_1_5_GBPS = 1 << 13,
    ATA_HORKAGE_NOSETXFER = 1 << 14,
    ATA_HORKAGE_BROKEN_FPDMA_AA = 1 << 15,
    ATA_HORKAGE_DUMP_ID = 1 << 16,
    ATA_HORKAGE_MAX_SEC_LBA48 = 1 << 17,

    // ATAPI command classes.
    ATAPI_READ = 0,
    ATAPI_WRITE = 1,
    ATAPI_READ_CD = 2,
    ATAPI_PASS_THRU = 3,
    ATAPI_MISC = 4,

    // Timing selectors.
    ATA_TIMING_SETUP = 1 << 0,
    ATA_TIMING_ACT8B = 1 << 1,
    ATA_TIMING_REC8B = 1 << 2,
    ATA_TIMING_CYC8B = 1 << 3,
    // The three timings of 8-bit accesses together, 2 | 4 | 8 = 14.
    ATA_TIMING_8BIT = ATA_TIMING_ACT8B | ATA_TIMING_REC8B | ATA_TIMING_CYC8B,
    ATA_TIMING_ACTIVE = 1 << 4,
    ATA_TIMING_RECOVER = 1 << 5,
    ATA_TIMING_DMACK_HOLD = 1 << 6,
    ATA_TIMING_CYCLE = 1 << 7,
    ATA_TIMING_UDMA = 1 << 8,
    // Nine bits, one for each timing field of ata_timing after mode. A new timing field needs a
    // new selector bit and a wider value here.
    ATA_TIMING_ALL = 0x1ff,

    // Packed transfer mask.
    ATA_SHIFT_PIO = 0,
    // Three mode masks are packed into one word: PIO in bits 0 to 6, multiword DMA in bits 7 to 11
    // and UDMA in bits 12 to 19. UDMA mode 5, for example, is bit 12 + 5 = 17, or 0x20000. Since
    // the faster families sit higher, the highest set bit names the mode to prefer.
    ATA_SHIFT_MWDMA = 7,
    ATA_SHIFT_UDMA = 12,
    ATA_NR_PIO_MODES = 7,
    ATA_NR_MWDMA_MODES = 5,
    ATA_NR_UDMA_MODES = 8,
    // These masks must agree with the shifts and counts above: seven bits from 0 give 0x7f, five
    // bits from 7 give 0xf80 and eight bits from 12 give 0xff000. Change one set and the other
    // must follow.
    ATA_MASK_PIO = 0x7f,
    ATA_MASK_MWDMA = 0xf80,
    ATA_MASK_UDMA = 0xff000,
};

// Error masks.
enum {
    // Causes are single bits because one failure can have several, as when a timeout is also put
    // down to the bus: 4 | 16 = 20. An err_mask of 0 means that no error is recorded.
    AC_ERR_DEV = 1 << 0,
    AC_ERR_HSM = 1 << 1,
    AC_ERR_TIMEOUT = 1 << 2,
    AC_ERR_MEDIA = 1 << 3,
    AC_ERR_ATA_BUS = 1 << 4,
    AC_ERR_HOST_BUS = 1 << 5,
    AC_ERR_SYSTEM = 1 << 6,
    AC_ERR_INVALID = 1 << 7,
    AC_ERR_OTHER = 1 << 8,
    AC_ERR_NODEV_HINT = 1 << 9,
    AC_ERR_NCQ = 1 << 10,
};

// This type has no enumerators of its own; the AC_ERR_ values live in the unnamed enum above. The
// fixed underlying type lets it hold any combination of them, but in C++ an integer needs a cast
// to become this type, while the other direction is implicit.
enum ata_completion_errors : unsigned int {};

// Apart from ATA_LPM_UNKNOWN, a larger value stands for more power saving. Zeroed memory reads as
// ATA_LPM_UNKNOWN, so a link that has never been set up does not appear to have a policy.
enum ata_lpm_policy {
    ATA_LPM_UNKNOWN = 0,
    ATA_LPM_MAX_POWER = 1,
    ATA_LPM_MED_POWER = 2,
    ATA_LPM_MIN_POWER = 3,
};

// Bits for the hints argument of set_lpm, which is a plain unsigned int so that both can be passed
// together.
enum ata_lpm_hints {
    ATA_LPM_EMPTY = 1 << 0,
    ATA_LPM_HIPM = 1 << 1,
};

// Link and device iteration modes.
enum ata_link_iter_mode {
    // ata_for_each_link() forms these names by pasting ATA_LITER_ in front of its mode argument.
    // Callers write just EDGE or HOST_FIRST, so a search for the full name does not find them, and
    // renaming an enumerator breaks them.
    ATA_LITER_EDGE,
    ATA_LITER_HOST_FIRST,
    ATA_LITER_PMP_FIRST,
};

enum ata_dev_iter_mode {
    // The modes of ata_for_each_dev(), which pastes ATA_DITER_ in front of the short name given by
    // the caller.
    ATA_DITER_ENABLED,
    ATA_DITER_ENABLED_REVERSE,
    ATA_DITER_ALL,
    ATA_DITER_ALL_REVERSE,
};

// Another enum without enumerators. Its underlying type is unsigned long, the type in which the
// packed transfer masks are passed around.
enum ata_xfer_mask : unsigned long {};

// The structures below point at one another, so the names have to exist before the first
// definition.
struct ata_port;
struct ata_link;
struct ata_device;
struct ata_queued_cmd;
struct ata_host;
struct ata_port_operations;

typedef void (*ata_qc_cb_t)(ata_queued_cmd* qc);
// In the reset callbacks, deadline is a point in time in jiffies, as ata_deadline() produces, and
// not a duration. Several steps can then share one limit without adding up their own waits.
typedef int (*ata_prereset_fn_t)(ata_link* link, unsigned long deadline);
// The result goes out through classes, indexed by device number, so the caller must supply room
// for the devices of the link. The return value tells only whether the reset itself worked.
typedef int (*ata_reset_fn_t)(ata_link* link, unsigned int* classes, unsigned long deadline);
typedef void (*ata_postreset_fn_t)(ata_link* link, unsigned int* classes);

// The taskfile register addresses of an SFF port.
struct ata_ioports {
    void __iomem* cmd_addr;
    void __iomem* data_addr;
    // In the ATA register layout the error register is what a read returns and the feature
    // register what a write reaches, at one address. Status and command pair up in the same way,
    // and so do altstatus and ctl. Reading status also acknowledges a pending device interrupt,
    // while reading altstatus does not, so the two are not interchangeable.
    void __iomem* error_addr;
    void __iomem* feature_addr;
    void __iomem* nsect_addr;
    void __iomem* lbal_addr;
    void __iomem* lbam_addr;
    void __iomem* lbah_addr;
    void __iomem* device_addr;
    void __iomem* status_addr;
    void __iomem* command_addr;
    void __iomem* altstatus_addr;
    void __iomem* ctl_addr;
    void __iomem* bmdma_addr;
    void __iomem* scr_addr;
};

// The structure ends in the zero-length array ports, so it must be allocated with room for the
// pointers: a host of two ports needs sizeof(ata_host) + 2 * sizeof(ata_port*). It cannot be
// copied by assignment or placed in an array without losing them.
struct ata_host {
    spinlock_t lock;
    device* dev;
    void __iomem* const* iomap;
    unsigned int n_ports;
    void* private_data;
    ata_port_operations* ops;
    unsigned long flags;
    // Serialises error handling among the ports of the host; eh_owner records the task that holds
    // it. ata_eh_acquire() and ata_eh_release() keep the two in step, so take the mutex through
    // them.
    mutex eh_mutex;
    task_struct* eh_owner;
    // On a host marked ATA_HOST_SIMPLEX, only one port at a time can use DMA, and this names the
    // port that has it.
    ata_port* simplex_claimed;
    ata_port* ports[0];
};

struct ata_eh_info {
    ata_device* dev;
    u32 serror;
    unsigned int err_mask;
    unsigned int action;
    // Per-device requests, indexed by devno, which add to the link-wide action. Only the bits in
    // ATA_EH_PERDEV_MASK belong here.
    unsigned int dev_action[ATA_MAX_DEVICES];
    unsigned int flags;
    // One bit per device number to be probed; ata_ehi_hotplugged() sets the bits of all device
    // slots.
    unsigned int probe_mask;
    char desc[80];
    // The length of the text now in desc, so that a further message can be appended there. It has
    // to stay below 80 to leave room for the terminating null.
    int desc_len;
};

// Working state that error handling keeps for a link across its retries. The arrays are indexed by
// device number, and the masks carry one bit per device number.
struct ata_eh_context {
    ata_eh_info i;
    int tries[ATA_MAX_DEVICES];
    // For each device, one position per class of command in a table of timeouts. Keeping the
    // position lets a command that timed out be given a longer limit next time, without affecting
    // the other device.
    int cmd_timeout_idx[ATA_MAX_DEVICES][ATA_EH_CMD_TIMEOUT_TABLE_SIZE];
    unsigned int classes[ATA_MAX_DEVICES];
    unsigned int did_probe_mask;
    unsigned int unloaded_mask;
    unsigned int saved_ncq_enabled;
    u8 saved_xfer_mode[ATA_MAX_DEVICES];
    unsigned long last_reset;
};

struct ata_ering_entry {
    unsigned int eflags;
    unsigned int err_mask;
    u64 timestamp;
};

// A fixed history of errors. The cursor has to stay within 0 to 31 and wraps, so once the ring is
// full a new entry overwrites the oldest one.
struct ata_ering {
    int cursor;
    ata_ering_entry ring[ATA_ERING_SIZE];
};

// The order of the fields matters. Those before n_sectors, among them horkage, sdev and flags, are
// outside the block that is cleared on initialisation, so where a new field is placed decides
// whether it outlives a fresh probe.
struct ata_device {
    ata_link* link;
    unsigned int devno;
    unsigned int horkage;
    unsigned long flags;
    scsi_device* sdev;
    void* private_data;
    device tdev;
    // Cleared on every (re)initialisation, from here to ering.
    u64 n_sectors;
    u64 n_native_sectors;
    // The trailing underscore is needed because class is a C++ keyword. ata_dev_enabled(),
    // ata_dev_disabled() and ata_dev_absent() all judge the device by this field.
    unsigned int class_;
    unsigned long unpark_deadline;
    u8 pio_mode;
    u8 dma_mode;
    u8 xfer_mode;
    unsigned int xfer_shift;
    unsigned int multi_count;
    unsigned int max_sectors;
    unsigned int cdb_len;
    // These three are unpacked masks in which bit n stands for mode n of its own family.
    // ata_pack_xfermask() turns them into the single word laid out by the ATA_SHIFT_ values.
    unsigned long pio_mask;
    unsigned long mwdma_mask;
    unsigned long udma_mask;
    u16 cylinders;
    u16 heads;
    u16 sectors;
    union {
        // IDENTIFY data and port multiplier registers share this storage, so writing one destroys
        // the other. Look at class_ first: gscr has meaning only for a port multiplier.
        u16 id[ATA_ID_WORDS];
        u32 gscr[128];
    };
    u8 devslp_timing[8];
    int spdn_cnt;
    ata_ering ering;
};

// One cable end: the port's own link, a slave link or a link behind a port multiplier. It embeds
// its devices, so a device pointer stays valid just as long as the link does.
struct ata_link {
    ata_port* ap;
    int pmp;
    device tdev;
    // The tag of the one non-queued command in flight. Since 0 is a valid tag, an idle link must
    // hold an invalid value such as ATA_TAG_POISON here; clearing it to 0 would make
    // ata_link_active() report a running command.
    unsigned int active_tag;
    // One bit per NCQ tag in flight, so tags 0 and 3 give 0x9. NCQ commands are tracked here and
    // not in active_tag, which is why ata_link_active() looks at both.
    u32 sactive;
    unsigned int flags;
    u32 saved_scontrol;
    // What the hardware permits is kept apart from sata_spd_limit, which can be narrowed after
    // errors. The narrowed limit can thus be put back without asking the hardware again.
    unsigned int hw_sata_spd_limit;
    unsigned int sata_spd_limit;
    unsigned int sata_spd;
    ata_lpm_policy lpm_policy;
    // A link carries two ata_eh_info records, this one and another inside eh_context. Helpers such
    // as ata_ehi_hotplugged() take a pointer and work on either, so check which of them the caller
    // passes.
    ata_eh_info eh_info;
    ata_eh_context eh_context;
    // Room for the largest case. How many entries are in use comes from ata_link_max_devices(),
    // which can answer 1.
    ata_device device[ATA_MAX_DEVICES];
};

// One command from issue to completion. These structures are not allocated one by one: they are
// the slots of the port's qcmd[] array and are reused, so a pointer kept after completion may soon
// describe a different command.
struct ata_queued_cmd {
    ata_port* ap;
    ata_device* dev;
    scsi_cmnd* scsicmd;
    void (*scsidone)(scsi_cmnd*);
    ata_taskfile tf;
    u8 cdb[ATAPI_CDB_LEN];
    unsigned long flags;
    // Also the command's index in qcmd[] and its bit number in the port's masks, so it must not
    // change while the command is in flight.
    unsigned int tag;
    unsigned int n_elem;
    // DMA mapping may merge neighbouring entries and so lower n_elem. Unmapping must be given the
    // count that was passed to the mapping call, and that is kept here: five entries mapped as
    // three still have to be unmapped as five.
    unsigned int orig_n_elem;
    int dma_dir;
    unsigned int sect_size;
    unsigned int nbytes;
    unsigned int extrabytes;
    // Progress of a transfer moved by the CPU: the bytes done so far, with cursg and cursg_ofs
    // marking the place in the scatter list where the next block continues. The three have to
    // advance together.
    unsigned int curbytes;
    // A built-in list of one entry, to which sg can point when the data is a single buffer, so no
    // separate list has to be allocated.
    scatterlist sgent;
    scatterlist* sg;
    scatterlist* cursg;
    unsigned int cursg_ofs;
    unsigned int err_mask;
    // The registers as the device left them. Set ATA_QCFLAG_RESULT_TF before issuing if they are
    // needed after a successful command too.
    ata_taskfile result_tf;
    ata_qc_cb_t complete_fn;
    void* private_data;
    void* lldd_task;
};

struct ata_port_stats {
    unsigned long unhandled_irq;
    unsigned long idle_irq;
    unsigned long rw_reqbuf;
};

// The structure holds 32 command slots, a link with its devices and a sector buffer, so it is far
// too large for the stack.
struct ata_port {
    Scsi_Host* scsi_host;
    ata_port_operations* ops;
    // A pointer, so ports can share one lock. Pass ap->lock to the spinlock calls, not its
    // address.
    spinlock_t* lock;
    unsigned long flags;
    unsigned int pflags;
    unsigned int print_id;
    unsigned int port_no;
    ata_ioports ioaddr;
    u8 ctl;
    // The value last written to the device control register. Comparing it with the value wanted
    // lets a needless write be skipped, so code that writes the register by another route must
    // update it.
    u8 last_ctl;
    ata_link* sff_pio_task_link;
    delayed_work sff_pio_task;
    // The CPU's view of the descriptor table, while bmdma_prd_dma is the address of the same
    // memory as the controller sees it. The two are set up and released as a pair.
    ata_bmdma_prd* bmdma_prd;
    dma_addr_t bmdma_prd_dma;
    unsigned int pio_mask;
    unsigned int mwdma_mask;
    unsigned int udma_mask;
    unsigned int cbl;
    ata_queued_cmd qcmd[ATA_MAX_QUEUE];
    // One bit per tag handed out. It is an unsigned long because the kernel's atomic bit
    // operations work on that type. A tag is taken here before its command is issued, so a bit can
    // be set here and still be clear in qc_active.
    unsigned long qc_allocated;
    unsigned int qc_active;
    int nr_active_links;
    // The host link is part of the port, and ata_is_host_link() recognises it by this address. A
    // copy of the link would not be taken for a host link.
    ata_link link;
    ata_link* slave_link;
    // The length of the pmp_link array. A non-zero value is also what sata_pmp_attached() takes as
    // proof that a multiplier is present, so it must not be set before the array can be used.
    int nr_pmp_links;
    ata_link* pmp_link;
    ata_link* excl_link;
    ata_port_stats stats;
    ata_host* host;
    device* dev;
    device tdev;
    mutex scsi_scan_mutex;
    delayed_work hotplug_task;
    work_struct scsi_rescan_task;
    unsigned int hsm_task_state;
    u32 msg_enable;
    list_head eh_done_q;
    wait_queue_head_t eh_wait_q;
    int eh_tries;
    completion park_req_pending;
    ata_lpm_policy target_lpm_policy;
    timer_list fastdrain_timer;
    unsigned long fastdrain_cnt;
    int em_message_type;
    void* private_data;
    u8 sector_buf[ATA_SECT_SIZE];
};

// A port-operation table: every slot a function pointer, the last naming the
// table this one inherits from.
struct ata_port_operations {
    int (*qc_defer)(ata_queued_cmd* qc);
    int (*check_atapi_dma)(ata_queued_cmd* qc);
    void (*qc_prep)(ata_queued_cmd* qc);
    // Returns a mask of AC_ERR_ bits, with 0 for success, unlike the callbacks that return int and
    // report failure as a negative error number.
    unsigned int (*qc_issue)(ata_queued_cmd* qc);
    bool (*qc_fill_rtf)(ata_queued_cmd* qc);
    int (*cable_detect)(ata_port* ap);
    unsigned long (*mode_filter)(ata_device* dev, unsigned long xfer_mask);
    void (*set_piomode)(ata_port* ap, ata_device* dev);
    void (*set_dmamode)(ata_port* ap, ata_device* dev);
    int (*set_mode)(ata_link* link, ata_device** r_failed_dev);
    unsigned int (*read_id)(ata_device* dev, ata_taskfile* tf, u16* id);
    void (*dev_config)(ata_device* dev);
    void (*freeze)(ata_port* ap);
    void (*thaw)(ata_port* ap);
    ata_prereset_fn_t prereset;
    ata_reset_fn_t softreset;
    ata_reset_fn_t hardreset;
    ata_postreset_fn_t postreset;
    // The pmp_ variants of the reset steps serve links behind a port multiplier, while the four
    // above serve the port's own link.
    ata_prereset_fn_t pmp_prereset;
    ata_reset_fn_t pmp_softreset;
    ata_reset_fn_t pmp_hardreset;
    ata_postreset_fn_t pmp_postreset;
    void (*error_handler)(ata_port* ap);
    void (*lost_interrupt)(ata_port* ap);
    void (*post_internal_cmd)(ata_queued_cmd* qc);
    void (*sched_eh)(ata_port* ap);
    void (*end_eh)(ata_port* ap);
    int (*scr_read)(ata_link* link, unsigned int sc_reg, u32* val);
    int (*scr_write)(ata_link* link, unsigned int sc_reg, u32 val);
    void (*pmp_attach)(ata_port* ap);
    void (*pmp_detach)(ata_port* ap);
    int (*set_lpm)(ata_link* link, ata_lpm_policy policy, unsigned int hints);
    int (*port_suspend)(ata_port* ap, int mesg);
    int (*port_resume)(ata_port* ap);
    int (*port_start)(ata_port* ap);
    void (*port_stop)(ata_port* ap);
    void (*host_stop)(ata_host* host);
    void (*sff_dev_select)(ata_port* ap, unsigned int device);
    void (*sff_set_devctl)(ata_port* ap, u8 ctl);
    u8 (*sff_check_status)(ata_port* ap);
    u8 (*sff_check_altstatus)(ata_port* ap);
    void (*sff_tf_load)(ata_port* ap, const ata_taskfile* tf);
    void (*sff_tf_read)(ata_port* ap, ata_taskfile* tf);
    void (*sff_exec_command)(ata_port* ap, const ata_taskfile* tf);
    unsigned int (*sff_data_xfer)(ata_device* dev, unsigned char* buf, unsigned int buflen, int rw);
    void (*sff_irq_on)(ata_port* ap);
    bool (*sff_irq_check)(ata_port* ap);
    void (*sff_irq_clear)(ata_port* ap);
    void (*sff_drain_fifo)(ata_queued_cmd* qc);
    void (*bmdma_setup)(ata_queued_cmd* qc);
    void (*bmdma_start)(ata_queued_cmd* qc);
    void (*bmdma_stop)(ata_queued_cmd* qc);
    u8 (*bmdma_status)(ata_port* ap);
    ssize_t (*em_show)(ata_port* ap, char* buf);
    ssize_t (*em_store)(ata_port* ap, const char* message, size_t size);
    ssize_t (*sw_activity_show)(ata_device* dev, char* buf);
    ssize_t (*sw_activity_store)(ata_device* dev, int val);
    void (*phy_reset)(ata_port* ap);
    void (*eng_timeout)(ata_port* ap);
    // Must stay last. ata_finalize_port_ops() treats what comes before it as a plain array of
    // pointers, so new slots go above it and may hold nothing but a function pointer. An empty
    // slot takes the parent's entry, and one holding ATA_OP_NULL ends up empty. Until that has
    // run, an ATA_OP_NULL slot is not null and must not be called.
    const ata_port_operations* inherits;
};

// A slot set to this value stays empty even when a parent table fills it.
#define ATA_OP_NULL ((void*)(unsigned long)-ENOENT)

// A template from which ports are filled in when a host is allocated. The three mode masks are
// unpacked, with bit n for mode n.
struct ata_port_info {
    unsigned long flags;
    unsigned long link_flags;
    unsigned long pio_mask;
    unsigned long mwdma_mask;
    unsigned long udma_mask;
    ata_port_operations* port_ops;
    void* private_data;
};

struct ata_timing {
    unsigned short mode;
    unsigned short setup;
    unsigned short act8b;
    unsigned short rec8b;
    unsigned short cyc8b;
    unsigned short active;
    unsigned short recover;
    unsigned short dmack_hold;
    unsigned short cycle;
    unsigned short udma;
};

// Describes a test on PCI configuration space: read width bytes at reg, apply mask and compare
// with val. Any bit set in val must be set in mask too, or the test can never succeed.
struct pci_bits {
    unsigned int reg;
    unsigned int width;
    unsigned long mask;
    unsigned long val;
};

// Each table gives interval, duration and timeout in milliseconds, in that order. The size is not
// declared here, so sizeof cannot be used on these arrays outside the file that defines them.
extern const unsigned long sata_deb_timing_normal[];
extern const unsigned long sata_deb_timing_hotplug[];
extern const unsigned long sata_deb_timing_long[];

// These tables are not const because resolving inheritance writes into them.
extern ata_port_operations ata_base_port_ops;
extern ata_port_operations sata_port_ops;
extern ata_port_operations sata_pmp_port_ops;
extern ata_port_operations ata_dummy_port_ops;
extern const ata_port_info ata_dummy_port_info;
extern ata_port_operations ata_sff_port_ops;
extern ata_port_operations ata_bmdma_port_ops;
extern ata_port_operations ata_bmdma32_port_ops;

// Module parameters.
extern int atapi_enabled;
extern int atapi_dmadir;
extern int atapi_passthru16;
extern int libata_fua;
extern int libata_noacpi;
extern int libata_allow_tpm;
extern int libata_dma_mask;
extern int ata_ignore_hpa;
extern int ata_probe_timeout;
extern int atapi_an;
extern atomic_t ata_print_id;
extern scsi_transport_template* ata_scsi_transport_template;
extern device_attribute* ata_common_sdev_attrs[];

// Objects, operation tables and messages.
void ata_finalize_port_ops(ata_port_operations* ops);
// Passing null gives the first link and a null result ends the walk, which is how
// ata_for_each_link() uses it.
ata_link* ata_link_next(ata_link* link, ata_port* ap, ata_link_iter_mode mode);
// Follows the same null-to-null convention within one link, for ata_for_each_dev().
ata_device* ata_dev_next(ata_device* dev, ata_link* link, ata_dev_iter_mode mode);
ata_link* ata_dev_phys_link(ata_device* dev);
ata_device* ata_dev_pair(ata_device* adev);
// The attribute makes the compiler check the arguments from the fourth on against the format in
// the third, so a wrong conversion is caught at build time.
__printf(3, 4) void ata_port_printk(const ata_port* ap, const char* level, const char* fmt, ...);
__printf(3, 4) void ata_link_printk(const ata_link* link, const char* level, const char* fmt, ...);
__printf(3, 4) void ata_dev_printk(const ata_device* dev, const char* level, const char* fmt, ...);
int ata_ratelimit(void);
void ata_print_version(const device* dev, const char* version);
int pci_test_config_bits(pci_dev* pdev, const pci_bits* bits);
int ata_cable_40wire(ata_port* ap);
int ata_cable_80wire(ata_port* ap);
int ata_cable_unknown(ata_port* ap);
int ata_cable_ignore(ata_port* ap);
int ata_cable_sata(ata_port* ap);
void ata_noop_qc_prep(ata_queued_cmd* qc);

// Taskfiles.
void ata_tf_to_fis(const ata_taskfile* tf, u8 pmp, int is_cmd, u8* fis);
void ata_tf_from_fis(const u8* fis, ata_taskfile* tf);
int ata_build_rw_tf(ata_taskfile* tf, ata_device* dev, u64 block, u32 n_block, unsigned int tf_flags,
                    unsigned int tag);
u64 ata_tf_read_block(ata_taskfile* tf, ata_device* dev);
u64 ata_tf_to_lba(const ata_taskfile* tf);
u64 ata_tf_to_lba48(const ata_taskfile* tf);
int atapi_cmd_type(u8 opcode);
void ata_id_string(const u16* id, unsigned char* s, unsigned int ofs, unsigned int len);
// Identification strings hold two characters per 16-bit word, the first in the high byte, and are
// padded with spaces. This form trims and terminates the text, so len has to include the null: 41
// for a 40-character model name.
void ata_id_c_string(const u16* id, unsigned char* s, unsigned int ofs, unsigned int len);
u64 ata_id_n_sectors(const u16* id);
// Converts in place from little-endian, which changes nothing on a little-endian CPU.
void swap_buf_le16(u16* buf, unsigned int buf_words);
void ata_tf_init(ata_device* dev, ata_taskfile* tf);

// Queued commands.
ata_queued_cmd* ata_qc_new_init(ata_device* dev);
void ata_qc_free(ata_queued_cmd* qc);
void ata_sg_init(ata_queued_cmd* qc, scatterlist* sg, unsigned int n_elem);
void ata_qc_issue(ata_queued_cmd* qc);
void ata_qc_complete(ata_queued_cmd* qc);
// Takes the mask of commands still running, not of those that finished. If the port had 0xb active
// and 0x2 is passed, tags 0 and 3 are completed. A bit that was not active before is an error.
int ata_qc_complete_multiple(ata_port* ap, u32 qc_active);
int ata_std_qc_defer(ata_queued_cmd* qc);
int atapi_check_dma(ata_queued_cmd* qc);
unsigned int ata_exec_internal_sg(ata_device* dev, ata_taskfile* tf, const u8* cdb, int dma_dir,
                                  scatterlist* sgl, unsigned int n_elem, unsigned long timeout);
unsigned int ata_exec_internal(ata_device* dev, ata_taskfile* tf, const u8* cdb, int dma_dir, void* buf,
                               unsigned int buflen, unsigned long timeout);
unsigned int ata_do_dev_read_id(ata_device* dev, ata_taskfile* tf, u16* id);
unsigned int ata_dev_set_feature(ata_device* dev, u8 enable, u8 feature);
unsigned int ata_do_simple_cmd(ata_device* dev, u8 cmd);
ata_queued_cmd* ata_qc_from_tag(ata_port* ap, unsigned int tag);

// Identification and configuration.
unsigned int ata_dev_classify(const ata_taskfile* tf);
int ata_dev_read_id(ata_device* dev, unsigned int* p_class, unsigned int flags, u16* id);
int ata_dev_reread_id(ata_device* dev, unsigned int readid_flags);
int ata_dev_same_device(ata_device* dev, unsigned int new_class, const u16* new_id);
int ata_dev_configure(ata_device* dev);
int ata_dev_revalidate(ata_device* dev, unsigned int new_class, unsigned int readid_flags);
int ata_bus_probe(ata_port* ap);
void ata_dev_init(ata_device* dev);

// Transfer modes.
unsigned long ata_pack_xfermask(unsigned long pio_mask, unsigned long mwdma_mask, unsigned long udma_mask);
void ata_unpack_xfermask(unsigned long xfer_mask, unsigned long* pio_mask, unsigned long* mwdma_mask,
                         unsigned long* udma_mask);
u8 ata_xfer_mask2mode(unsigned long xfer_mask);
unsigned long ata_xfer_mode2mask(u8 xfer_mode);
int ata_xfer_mode2shift(unsigned long xfer_mode);
const char* ata_mode_string(unsigned long xfer_mask);
unsigned long ata_id_xfermask(const u16* id);
const ata_timing* ata_timing_find_mode(u8 xfer_mode);
void ata_timing_merge(const ata_timing* a, const ata_timing* b, ata_timing* m, unsigned int what);
int ata_timing_compute(ata_device* adev, unsigned short speed, ata_timing* t, int T, int UT);
u8 ata_timing_cycle2mode(unsigned int xfer_shift, int cycle);
unsigned int ata_pio_need_iordy(const ata_device* adev);
int ata_down_xfermask_limit(ata_device* dev, unsigned int sel);
int ata_do_set_mode(ata_link* link, ata_device** r_failed_dev);
int ata_is_40wire(ata_device* dev);
int ata_dma_enabled(ata_device* adev);

// SATA link control.
const char* sata_spd_string(unsigned int spd);
int sata_scr_valid(ata_link* link);
int sata_scr_read(ata_link* link, int reg, u32* val);
int sata_scr_write(ata_link* link, int reg, u32 val);
int sata_scr_write_flush(ata_link* link, int reg, u32 val);
bool ata_phys_link_online(ata_link* link);
// Not the opposite of ata_phys_link_online(). Both return false when the status register cannot be
// read, so a false answer from one does not prove the other.
bool ata_phys_link_offline(ata_link* link);
bool ata_link_online(ata_link* link);
bool ata_link_offline(ata_link* link);
int sata_set_spd(ata_link* link);
int sata_down_spd_limit(ata_link* link, u32 spd_limit);
int sata_link_init_spd(ata_link* link);
int sata_link_debounce(ata_link* link, const unsigned long* params, unsigned long deadline);
int sata_link_resume(ata_link* link, const unsigned long* params, unsigned long deadline);
int sata_link_hardreset(ata_link* link, const unsigned long* timing, unsigned long deadline, bool* online,
                        int (*check_ready)(ata_link*));
int sata_std_hardreset(ata_link* link, unsigned int* class_, unsigned long deadline);
int ata_std_prereset(ata_link* link, unsigned long deadline);
void ata_std_postreset(ata_link* link, unsigned int* classes);
int ata_wait_ready(ata_link* link, unsigned long deadline, int (*check_ready)(ata_link* link));
int ata_wait_after_reset(ata_link* link, unsigned long deadline, int (*check_ready)(ata_link* link));
// Polls for as long as the masked bits equal val, so val is the state to leave and not the one to
// reach: mask 1 with val 1 waits for bit 0 to clear. It returns the last value read, which the
// caller must check to tell success from a timeout.
u32 ata_wait_register(ata_port* ap, void __iomem* reg, u32 mask, u32 val, unsigned long interval,
                      unsigned long timeout);
void ata_msleep(ata_port* ap, unsigned int msecs);
int sata_link_scr_lpm(ata_link* link, ata_lpm_policy policy, bool spm_wakeup);

// Port multipliers (libata-pmp.cpp).
int sata_pmp_scr_read(ata_link* link, int reg, u32* val);
int sata_pmp_scr_write(ata_link* link, int reg, u32 val);
int sata_pmp_set_lpm(ata_link* link, ata_lpm_policy policy, unsigned int hints);
int sata_pmp_qc_defer_cmd_switch(ata_queued_cmd* qc);
int sata_pmp_attach(ata_device* dev);
void sata_pmp_error_handler(ata_port* ap);
const unsigned long* sata_ehc_deb_timing(ata_eh_context* ehc);

// Start-up options.
void ata_force_cbl(ata_port* ap);
void ata_force_link_limits(ata_link* link);
void ata_force_xfermask(ata_device* dev);
void ata_force_horkage(ata_device* dev);
int ata_parse_force_param(const char* text);

// Host life cycle.
void ata_host_init(ata_host* host, device* dev, ata_port_operations* ops);
ata_host* ata_host_alloc(device* dev, int max_ports);
ata_host* ata_host_alloc_pinfo(device* dev, const ata_port_info* const* ppi, int n_ports);
int ata_slave_link_init(ata_port* ap);
int ata_host_start(ata_host* host);
int ata_host_register(ata_host* host, scsi_host_template* sht);
// Starts the host, requests the interrupt and registers the host, in that order. A driver that
// takes the steps itself must also call ata_host_start() before ata_host_register().
int ata_host_activate(ata_host* host, int irq, irq_handler_t irq_handler, unsigned long irq_flags,
                      scsi_host_template* sht);
void ata_host_detach(ata_host* host);
void ata_pci_remove_one(pci_dev* pdev);
int ata_platform_remove_one(struct platform_device* pdev);
int ata_port_probe(ata_port* ap);
void ata_link_init(ata_port* ap, ata_link* link, int pmp);
ata_port* ata_port_alloc(ata_host* host);

// Quirks.
unsigned int ata_dev_blacklisted(const ata_device* dev);
int glob_match(const char* text, const char* pattern);

// Transport class.
int libata_transport_init(void);
void libata_transport_exit(void);
scsi_transport_template* ata_attach_transport(void);
void ata_release_transport(scsi_transport_template* t);
int ata_tport_add(device* parent, ata_port* ap);
void ata_tport_delete(ata_port* ap);
int ata_tlink_add(ata_link* link);
void ata_tlink_delete(ata_link* link);
extern const char* const ata_err_names[];

// SCSI side.
ata_port* ata_shost_to_port(Scsi_Host* host);
int ata_scsi_queuecmd(Scsi_Host* shost, scsi_cmnd* cmd);
ata_device* ata_scsi_find_dev(ata_port* ap, const scsi_device* scsidev);
void ata_scsi_simulate(ata_device* dev, scsi_cmnd* cmd);
int ata_scsi_slave_config(scsi_device* sdev);
void ata_scsi_slave_destroy(scsi_device* sdev);
int ata_scsi_change_queue_depth(scsi_device* sdev, int queue_depth, int reason);
int __ata_change_queue_depth(ata_port* ap, scsi_device* sdev, int queue_depth, int reason);
int ata_std_bios_param(scsi_device* sdev, block_device* bdev, sector_t capacity, int* geom);
void ata_scsi_unlock_native_capacity(scsi_device* sdev);
int ata_scsi_ioctl(scsi_device* dev, int cmd, void* arg);
int ata_sas_scsi_ioctl(ata_port* ap, scsi_device* dev, int cmd, void* arg);
int ata_cmd_ioctl(scsi_device* scsidev, void* arg);
int ata_task_ioctl(scsi_device* scsidev, void* arg);
int ata_scsi_add_hosts(ata_host* host, scsi_host_template* sht);
void ata_scsi_scan_host(ata_port* ap, int sync);
void ata_scsi_hotplug(work_struct* work);
int ata_scsi_user_scan(Scsi_Host* shost, unsigned int channel, unsigned int id, unsigned int lun);
void ata_scsi_dev_rescan(work_struct* work);
int ata_scsi_offline_dev(ata_device* dev);
void ata_scsi_media_change_notify(ata_device* dev);
int atapi_drain_needed(request* rq);
ata_port* ata_sas_port_alloc(ata_host* host, ata_port_info* port_info, Scsi_Host* shost);
int ata_sas_port_start(ata_port* ap);
void ata_sas_port_stop(ata_port* ap);
int ata_sas_port_init(ata_port* ap);
void ata_sas_port_destroy(ata_port* ap);
int ata_sas_slave_configure(scsi_device* sdev, ata_port* ap);
int ata_sas_queuecmd(scsi_cmnd* cmd, ata_port* ap);
void ata_sas_async_probe(ata_port* ap);
int ata_sas_sync_probe(ata_port* ap);
extern device_attribute dev_attr_link_power_management_policy;
extern device_attribute dev_attr_unload_heads;
extern device_attribute dev_attr_em_message;
extern device_attribute dev_attr_em_message_type;
extern device_attribute dev_attr_sw_activity;
void ata_gen_passthru_sense(ata_queued_cmd* qc);
void ata_to_sense_error(unsigned id, u8 drv_stat, u8 drv_err, u8* sk, u8* asc, u8* ascq, int verbose);
unsigned int ata_msense_caching(const u16* id, u8* buf, bool changeable);

// Error handling.
void ata_std_sched_eh(ata_port* ap);
void ata_std_end_eh(ata_port* ap);
void ata_port_schedule_eh(ata_port* ap);
void ata_qc_schedule_eh(ata_queued_cmd* qc);
int ata_link_abort(ata_link* link);
int ata_port_abort(ata_port* ap);
int ata_port_freeze(ata_port* ap);
void ata_eh_freeze_port(ata_port* ap);
void ata_eh_thaw_port(ata_port* ap);
enum blk_eh_timer_return ata_scsi_timed_out(scsi_cmnd* cmd);
void ata_scsi_error(Scsi_Host* host);
void ata_scsi_cmd_error_handler(Scsi_Host* host, ata_port* ap, list_head* eh_work_q);
void ata_scsi_port_error_handler(Scsi_Host* host, ata_port* ap);
int sata_async_notification(ata_port* ap);
__printf(2, 3) void __ata_ehi_push_desc(ata_eh_info* ehi, const char* fmt, ...);
// Puts a separator between this text and what is already there, which the variant with the leading
// underscores does not do.
__printf(2, 3) void ata_ehi_push_desc(ata_eh_info* ehi, const char* fmt, ...);
void ata_ehi_clear_desc(ata_eh_info* ehi);
__printf(2, 3) void ata_port_desc(ata_port* ap, const char* fmt, ...);
void ata_port_pbar_desc(ata_port* ap, int bar, long offset, const char* name);
unsigned long ata_internal_cmd_timeout(ata_device* dev, u8 cmd);
void ata_internal_cmd_timed_out(ata_device* dev, u8 cmd);
void ata_eh_acquire(ata_port* ap);
void ata_eh_release(ata_port* ap);
void ata_eh_qc_complete(ata_queued_cmd* qc);
void ata_eh_qc_retry(ata_queued_cmd* qc);
void ata_eh_about_to_do(ata_link* link, ata_device* dev, unsigned int action);
void ata_eh_done(ata_link* link, ata_device* dev, unsigned int action);
void ata_eh_finish(ata_port* ap);
void ata_port_wait_eh(ata_port* ap);
void ata_eh_autopsy(ata_port* ap);
void ata_eh_report(ata_port* ap);
unsigned int ata_read_log_page(ata_device* dev, u8 log, u8 page, void* buf, unsigned int sectors);
unsigned int atapi_eh_tur(ata_device* dev, u8* r_sense_key);
unsigned int atapi_eh_request_sense(ata_device* dev, u8* sense_buf, u8 dfl_sense_key);
void ata_eh_analyze_ncq_error(ata_link* link);
const char* ata_get_cmd_descript(u8 command);
void ata_ering_clear(ata_ering* ering);
int ata_ering_map(ata_ering* ering, int (*map_fn)(ata_ering_entry*, void*), void* arg);
void ata_std_error_handler(ata_port* ap);
void ata_do_eh(ata_port* ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset, ata_reset_fn_t hardreset,
               ata_postreset_fn_t postreset);
int ata_eh_recover(ata_port* ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset, ata_reset_fn_t hardreset,
                   ata_postreset_fn_t postreset, ata_link** r_failed_link);
int ata_eh_reset(ata_link* link, int classify, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
                 ata_reset_fn_t hardreset, ata_postreset_fn_t postreset);
int ata_set_mode(ata_link* link, ata_device** r_failed_dev);
void ata_dev_disable(ata_device* dev);
void ata_eh_detach_dev(ata_device* dev);
int ata_link_nr_enabled(ata_link* link);
void ata_dummy_error_handler(ata_port* ap);

// SFF and BMDMA.
void ata_sff_std_ports(ata_ioports* ioaddr);
u8 ata_sff_check_status(ata_port* ap);
int ata_sff_check_ready(ata_link* link);
int ata_sff_wait_ready(ata_link* link, unsigned long deadline);
void ata_sff_pause(ata_port* ap);
void ata_sff_dma_pause(ata_port* ap);
void ata_sff_dev_select(ata_port* ap, unsigned int device);
void ata_sff_tf_load(ata_port* ap, const ata_taskfile* tf);
void ata_sff_exec_command(ata_port* ap, const ata_taskfile* tf);
void ata_sff_tf_read(ata_port* ap, ata_taskfile* tf);
bool ata_sff_qc_fill_rtf(ata_queued_cmd* qc);
unsigned int ata_sff_data_xfer(ata_device* dev, unsigned char* buf, unsigned int buflen, int rw);
unsigned int ata_sff_data_xfer32(ata_device* dev, unsigned char* buf, unsigned int buflen, int rw);
unsigned int ata_sff_data_xfer_noirq(ata_device* dev, unsigned char* buf, unsigned int buflen, int rw);
void ata_sff_irq_on(ata_port* ap);
void ata_sff_freeze(ata_port* ap);
void ata_sff_thaw(ata_port* ap);
int ata_sff_busy_sleep(ata_port* ap, unsigned long tmout_pat, unsigned long tmout);
int ata_sff_wait_after_reset(ata_link* link, unsigned int devmask, unsigned long deadline);
unsigned int ata_sff_dev_classify(ata_device* dev, int present, u8* r_err);
int ata_sff_prereset(ata_link* link, unsigned long deadline);
int ata_sff_softreset(ata_link* link, unsigned int* classes, unsigned long deadline);
int sata_sff_hardreset(ata_link* link, unsigned int* class_, unsigned long deadline);
void ata_sff_postreset(ata_link* link, unsigned int* classes);
void ata_sff_error_handler(ata_port* ap);
void ata_sff_drain_fifo(ata_queued_cmd* qc);
void ata_sff_lost_interrupt(ata_port* ap);
unsigned int ata_sff_qc_issue(ata_queued_cmd* qc);
int ata_sff_hsm_move(ata_port* ap, ata_queued_cmd* qc, u8 status, int in_wq);
void ata_sff_queue_work(work_struct* work);
void ata_sff_queue_delayed_work(delayed_work* dwork, unsigned long delay);
void ata_sff_queue_pio_task(ata_link* link, unsigned long delay);
void ata_sff_flush_pio_task(ata_port* ap);
void ata_sff_port_init(ata_port* ap);
int ata_sff_init(void);
void ata_sff_exit(void);
void ata_dev_select(ata_port* ap, unsigned int device, unsigned int wait, unsigned int can_sleep);
unsigned int ata_sff_port_intr(ata_port* ap, ata_queued_cmd* qc);
irqreturn_t ata_sff_interrupt(int irq, void* dev_instance);
void ata_bmdma_qc_prep(ata_queued_cmd* qc);
void ata_bmdma_dumb_qc_prep(ata_queued_cmd* qc);
unsigned int ata_bmdma_qc_issue(ata_queued_cmd* qc);
unsigned int ata_bmdma_port_intr(ata_port* ap, ata_queued_cmd* qc);
irqreturn_t ata_bmdma_interrupt(int irq, void* dev_instance);
void ata_bmdma_error_handler(ata_port* ap);
void ata_bmdma_post_internal_cmd(ata_queued_cmd* qc);
void ata_bmdma_irq_clear(ata_port* ap);
void ata_bmdma_setup(ata_queued_cmd* qc);
void ata_bmdma_start(ata_queued_cmd* qc);
void ata_bmdma_stop(ata_queued_cmd* qc);
u8 ata_bmdma_status(ata_port* ap);
int ata_bmdma_port_start(ata_port* ap);
int ata_bmdma_port_start32(ata_port* ap);
int ata_pci_sff_init_host(ata_host* host);
int ata_pci_sff_prepare_host(pci_dev* pdev, const ata_port_info* const* ppi, ata_host** r_host);
int ata_pci_sff_activate_host(ata_host* host, irq_handler_t irq_handler, scsi_host_template* sht);
int ata_pci_sff_init_one(pci_dev* pdev, const ata_port_info* const* ppi, scsi_host_template* sht, void* host_priv,
                         int hflag);
void ata_pci_bmdma_init(ata_host* host);
int ata_pci_bmdma_prepare_host(pci_dev* pdev, const ata_port_info* const* ppi, ata_host** r_host);
int ata_pci_bmdma_init_one(pci_dev* pdev, const ata_port_info* const* ppi, scsi_host_template* sht, void* host_priv,
                           int hflag);
int ata_pci_bmdma_clear_simplex(pci_dev* pdev);

}  // extern "C"

// Small inline helpers.
static inline bool ata_class_enabled(unsigned int c)
{
    // The usable classes, which are the odd values 1, 3, 5 and 7.
    return c == ATA_DEV_ATA || c == ATA_DEV_ATAPI || c == ATA_DEV_PMP || c == ATA_DEV_SEMB;
}
static inline bool ata_class_disabled(unsigned int c)
{
    return c == ATA_DEV_ATA_UNSUP || c == ATA_DEV_ATAPI_UNSUP || c == ATA_DEV_PMP_UNSUP ||
           c == ATA_DEV_SEMB_UNSUP;
}
// Whatever is in neither list, so ATA_DEV_UNKNOWN and ATA_DEV_NONE count as absent, and so would
// an unlisted value such as 10.
static inline bool ata_class_absent(unsigned int c) { return !ata_class_enabled(c) && !ata_class_disabled(c); }
static inline bool ata_dev_enabled(const ata_device* dev) { return ata_class_enabled(dev->class_); }
// Not the negation of ata_dev_enabled(): an empty slot is neither enabled nor disabled.
static inline bool ata_dev_disabled(const ata_device* dev) { return ata_class_disabled(dev->class_); }
static inline bool ata_dev_absent(const ata_device* dev) { return ata_class_absent(dev->class_); }
// True for the port's embedded link and for its slave link. Without a slave link the second
// comparison is against null, which a real link never matches, so links behind a multiplier give
// false.
static inline bool ata_is_host_link(const ata_link* link) { return link == &link->ap->link || link == link->ap->slave_link; }
static inline bool sata_pmp_attached(const ata_port* ap) { return ap->nr_pmp_links != 0; }
static inline bool sata_pmp_supported(const ata_port* ap) { return ap->flags & ATA_FLAG_PMP; }
static inline int ata_link_max_devices(const ata_link* link)
{
    // Two devices need both a host link and a port that allows a slave. A link behind a multiplier
    // gets 1 even when the port has ATA_FLAG_SLAVE_POSS.
    return (ata_is_host_link(link) && (link->ap->flags & ATA_FLAG_SLAVE_POSS)) ? 2 : 1;
}
static inline bool ata_tag_valid(unsigned int tag) { return tag < ATA_MAX_QUEUE; }
static inline bool ata_link_active(const ata_link* link)
{
    // Active means one non-queued command or at least one NCQ command. With active_tag poisoned
    // and sactive at 0x8 the first test fails and the second succeeds.
    return ata_tag_valid(link->active_tag) || link->sactive;
}
static inline bool ata_tag_internal(unsigned int tag) { return tag == ATA_TAG_INTERNAL; }
static inline unsigned long ata_deadline(unsigned long from_jiffies, unsigned long timeout_msecs)
{
    // The sum may wrap around, so compare a deadline with time_before() or time_after() and not
    // with a plain less-than.
    return from_jiffies + msecs_to_jiffies(timeout_msecs);
}
static inline ata_queued_cmd* __ata_qc_from_tag(ata_port* ap, unsigned int tag)
{
    // Only the range of the tag is checked. The slot returned may be idle, so the caller must know
    // that the tag is in use. Tag 31 gives the last slot, while 32 or ATA_TAG_POISON gives null.
    return ata_tag_valid(tag) ? &ap->qcmd[tag] : nullptr;
}
static inline int ata_using_mwdma(const ata_device* adev)
{
    // Relies on the mode codes of one family being consecutive. A dma_mode outside the range, as
    // on a device without DMA, gives 0 here and, when it is not a UDMA code either, in
    // ata_using_udma() too.
    return adev->dma_mode >= XFER_MW_DMA_0 && adev->dma_mode <= XFER_MW_DMA_4;
}
static inline int ata_using_udma(const ata_device* adev)
{
    return adev->dma_mode >= XFER_UDMA_0 && adev->dma_mode <= XFER_UDMA_7;
}
static inline bool ata_ncq_enabled(const ata_device* dev)
{
    // One comparison asks for NCQ to be set and for both blocking flags to be clear. Flags of 0x8
    // pass; 0x2008, with ATA_DFLAG_NCQ_OFF added, does not.
    return (dev->flags & (ATA_DFLAG_PIO | ATA_DFLAG_NCQ_OFF | ATA_DFLAG_NCQ)) == ATA_DFLAG_NCQ;
}
static inline void ata_ehi_hotplugged(ata_eh_info* ehi)
{
    // Everything here is ORed in, so requests recorded earlier are kept. With two device slots
    // this sets mask 3, which asks for a probe of both.
    ehi->probe_mask |= (1 << ATA_MAX_DEVICES) - 1;
    ehi->flags |= ATA_EHI_HOTPLUGGED;
    ehi->action |= ATA_EH_RESET | ATA_EH_ENABLE_LINK;
    ehi->err_mask |= AC_ERR_ATA_BUS;
}
// Has to be called before the command is issued, since the flag travels with the taskfile.
static inline void ata_qc_set_polling(ata_queued_cmd* qc) { qc->tf.flags |= ATA_TFLAG_POLLING; }

// Iteration helpers over links and devices.
#define ata_for_each_link(link, ap, mode) \
    for ((link) = ata_link_next(nullptr, (ap), ATA_LITER_##mode); (link); (link) = ata_link_next((link), (ap), ATA_LITER_##mode))
// The step reads the current device to find the next one, so the loop body must leave that device
// valid. After a full walk the variable is null, and after a break it still points at the device
// found. The arguments are evaluated on each pass and should have no side effects.
#define ata_for_each_dev(dev, link, mode) \
    for ((dev) = ata_dev_next(nullptr, (link), ATA_DITER_##mode); (dev); (dev) = ata_dev_next((dev), (link), ATA_DITER_##mode))

// The level is passed as an argument of its own, so fmt should not begin with a KERN_ prefix. The
// ## before __VA_ARGS__ removes the comma when there are no further arguments.
#define ata_port_err(ap, fmt, ...) ata_port_printk(ap, KERN_ERR, fmt, ##__VA_ARGS__)
#define ata_port_warn(ap, fmt, ...) ata_port_printk(ap, KERN_WARNING, fmt, ##__VA_ARGS__)
#define ata_port_notice(ap, fmt, ...) ata_port_printk(ap, KERN_NOTICE, fmt, ##__VA_ARGS__)
// Shares its name with struct ata_port_info. A function-like macro expands only when a parenthesis
// follows, so declarations using the type still work, but writing ata_port_info(...) to construct
// an object would call the print routine.
#define ata_port_info(ap, fmt, ...) ata_port_printk(ap, KERN_INFO, fmt, ##__VA_ARGS__)
#define ata_port_dbg(ap, fmt, ...) ata_port_printk(ap, KERN_DEBUG, fmt, ##__VA_ARGS__)
#define ata_link_err(link, fmt, ...) ata_link_printk(link, KERN_ERR, fmt, ##__VA_ARGS__)
#define ata_link_warn(link, fmt, ...) ata_link_printk(link, KERN_WARNING, fmt, ##__VA_ARGS__)
#define ata_link_notice(link, fmt, ...) ata_link_printk(link, KERN_NOTICE, fmt, ##__VA_ARGS__)
#define ata_link_info(link, fmt, ...) ata_link_printk(link, KERN_INFO, fmt, ##__VA_ARGS__)
#define ata_link_dbg(link, fmt, ...) ata_link_printk(link, KERN_DEBUG, fmt, ##__VA_ARGS__)
#define ata_dev_err(dev, fmt, ...) ata_dev_printk(dev, KERN_ERR, fmt, ##__VA_ARGS__)
#define ata_dev_warn(dev, fmt, ...) ata_dev_printk(dev, KERN_WARNING, fmt, ##__VA_ARGS__)
#define ata_dev_notice(dev, fmt, ...) ata_dev_printk(dev, KERN_NOTICE, fmt, ##__VA_ARGS__)
#define ata_dev_info(dev, fmt, ...) ata_dev_printk(dev, KERN_INFO, fmt, ##__VA_ARGS__)
#define ata_dev_dbg(dev, fmt, ...) ata_dev_printk(dev, KERN_DEBUG, fmt, ##__VA_ARGS__)

// Message classes of msg_enable.
enum {
    ATA_MSG_DRV = 0x0001,
    ATA_MSG_INFO = 0x0002,
    ATA_MSG_PROBE = 0x0004,
    ATA_MSG_WARN = 0x0008,
    ATA_MSG_MALLOC = 0x0010,
    ATA_MSG_CTL = 0x0020,
    ATA_MSG_INTR = 0x0040,
    ATA_MSG_ERR = 0x0080,
};
// These tests yield the masked bit and not 1, so ata_msg_warn() gives 8 when enabled. Use the
// result as a condition and do not compare it with true. Any pointer to a structure with a
// msg_enable field will do as the argument.
#define ata_msg_drv(p) ((p)->msg_enable & ATA_MSG_DRV)
#define ata_msg_info(p) ((p)->msg_enable & ATA_MSG_INFO)
#define ata_msg_probe(p) ((p)->msg_enable & ATA_MSG_PROBE)
#define ata_msg_warn(p) ((p)->msg_enable & ATA_MSG_WARN)
#define ata_msg_ctl(p) ((p)->msg_enable & ATA_MSG_CTL)
#define ata_msg_err(p) ((p)->msg_enable & ATA_MSG_ERR)
