// The ATA/ATAPI hardware interface: register bits, commands, transfer
// modes, the taskfile and host-to-device FIS, the SATA status and control
// registers, and the fields of IDENTIFY data.
#pragma once

#include <drelm/types.h>
#include <drelm/kernel.h>

extern "C" {

enum {
    ATA_MAX_DEVICES = 2,
    ATA_MAX_PRD = 256,
    ATA_SECT_SIZE = 512,
    ATA_MAX_SECTORS_128 = 128,
    ATA_MAX_SECTORS = 256,
    ATA_MAX_SECTORS_LBA48 = 65535,
    ATA_MAX_SECTORS_TAPE = 65535,
    ATA_ID_WORDS = 256,

    // IDENTIFY words.
    ATA_ID_CONFIG = 0,
    ATA_ID_CYLS = 1,
    ATA_ID_HEADS = 3,
    ATA_ID_SECTORS = 6,
    ATA_ID_SERNO = 10,
    ATA_ID_BUF_SIZE = 21,
    ATA_ID_FW_REV = 23,
    ATA_ID_PROD = 27,
    ATA_ID_MAX_MULTSECT = 47,
    ATA_ID_DWORD_IO = 48,
    ATA_ID_TRUSTED = 48,
    ATA_ID_CAPABILITY = 49,
    ATA_ID_OLD_PIO_MODES = 51,
    ATA_ID_OLD_DMA_MODES = 52,
    ATA_ID_FIELD_VALID = 53,
    ATA_ID_CUR_CYLS = 54,
    ATA_ID_CUR_HEADS = 55,
    ATA_ID_CUR_SECTORS = 56,
    ATA_ID_MULTSECT = 59,
    ATA_ID_LBA_CAPACITY = 60,
    ATA_ID_SWDMA_MODES = 62,
    ATA_ID_MWDMA_MODES = 63,
    ATA_ID_PIO_MODES = 64,
    ATA_ID_EIDE_DMA_MIN = 65,
    ATA_ID_EIDE_DMA_TIME = 66,
    ATA_ID_EIDE_PIO = 67,
    ATA_ID_EIDE_PIO_IORDY = 68,
    ATA_ID_ADDITIONAL_SUPP = 69,
    ATA_ID_QUEUE_DEPTH = 75,
    ATA_ID_SATA_CAPABILITY = 76,
    ATA_ID_SATA_CAPABILITY_2 = 77,
    ATA_ID_FEATURE_SUPP = 78,
    ATA_ID_MAJOR_VER = 80,
    ATA_ID_COMMAND_SET_1 = 82,
    ATA_ID_COMMAND_SET_2 = 83,
    ATA_ID_CFSSE = 84,
    ATA_ID_CFS_ENABLE_1 = 85,
    ATA_ID_CFS_ENABLE_2 = 86,
    ATA_ID_CSF_DEFAULT = 87,
    ATA_ID_UDMA_MODES = 88,
    ATA_ID_HW_CONFIG = 93,
    ATA_ID_LBA_CAPACITY_2 = 100,
    ATA_ID_SECTOR_SIZE = 106,
    ATA_ID_WWN = 108,
    ATA_ID_LOGICAL_SECTOR_SIZE = 117,
    ATA_ID_CFA_POWER = 160,
    ATA_ID_CFA_KEY_MGMT = 162,
    ATA_ID_CFA_MODES = 163,
    ATA_ID_DATA_SET_MGMT = 169,
    ATA_ID_FORM_FACTOR = 168,
    ATA_ID_ROT_SPEED = 217,
    ATA_ID_PIO4 = 1 << 1,

    ATA_ID_SERNO_LEN = 20,
    ATA_ID_FW_REV_LEN = 8,
    ATA_ID_PROD_LEN = 40,
    ATA_ID_WWN_LEN = 8,

    ATA_PCI_CTL_OFS = 2,

    ATA_PIO0 = 1 << 0,
    ATA_PIO1 = ATA_PIO0 | (1 << 1),
    ATA_PIO2 = ATA_PIO1 | (1 << 2),
    ATA_PIO3 = ATA_PIO2 | (1 << 3),
    ATA_PIO4 = ATA_PIO3 | (1 << 4),
    ATA_PIO5 = ATA_PIO4 | (1 << 5),
    ATA_PIO6 = ATA_PIO5 | (1 << 6),
    ATA_PIO4_ONLY = 1 << 4,
    ATA_SWDMA2_ONLY = 1 << 2,
    ATA_MWDMA0 = 1 << 0,
    ATA_MWDMA1 = ATA_MWDMA0 | (1 << 1),
    ATA_MWDMA2 = ATA_MWDMA1 | (1 << 2),
    ATA_MWDMA3 = ATA_MWDMA2 | (1 << 3),
    ATA_MWDMA4 = ATA_MWDMA3 | (1 << 4),
    ATA_MWDMA12_ONLY = (1 << 1) | (1 << 2),
    ATA_MWDMA2_ONLY = 1 << 2,
    ATA_UDMA0 = 1 << 0,
    ATA_UDMA1 = ATA_UDMA0 | (1 << 1),
    ATA_UDMA2 = ATA_UDMA1 | (1 << 2),
    ATA_UDMA3 = ATA_UDMA2 | (1 << 3),
    ATA_UDMA4 = ATA_UDMA3 | (1 << 4),
    ATA_UDMA5 = ATA_UDMA4 | (1 << 5),
    ATA_UDMA6 = ATA_UDMA5 | (1 << 6),
    ATA_UDMA7 = ATA_UDMA6 | (1 << 7),
    ATA_UDMA_MASK_40C = ATA_UDMA2,

    // DMA engine (SFF-8038i) registers and bits.
    ATA_PRD_SZ = 8,
    ATA_PRD_TBL_SZ = ATA_MAX_PRD * ATA_PRD_SZ,
    ATA_PRD_EOT = 1u << 31,
    ATA_DMA_TABLE_OFS = 4,
    ATA_DMA_STATUS = 2,
    ATA_DMA_CMD = 0,
    ATA_DMA_WR = 1 << 3,
    ATA_DMA_START = 1 << 0,
    ATA_DMA_INTR = 1 << 2,
    ATA_DMA_ERR = 1 << 1,
    ATA_DMA_ACTIVE = 1 << 0,

    // Status and device-control bits.
    ATA_DFLAG_DUMMY = 0,
    ATA_DEV1 = 1 << 4,
    ATA_DEVICE_OBS = (1 << 7) | (1 << 5),
    ATA_DEVCTL_OBS = 1 << 3,
    ATA_BUSY = 1 << 7,
    ATA_DRDY = 1 << 6,
    ATA_DF = 1 << 5,
    ATA_DSC = 1 << 4,
    ATA_DRQ = 1 << 3,
    ATA_CORR = 1 << 2,
    ATA_SENSE = 1 << 1,
    ATA_IDX = 1 << 1,
    ATA_ERR = 1 << 0,
    ATA_SRST = 1 << 2,
    ATA_ICRC = 1 << 7,
    ATA_BBK = ATA_ICRC,
    ATA_UNC = 1 << 6,
    ATA_MC = 1 << 5,
    ATA_IDNF = 1 << 4,
    ATA_MCR = 1 << 3,
    ATA_ABORTED = 1 << 2,
    ATA_TRK0NF = 1 << 1,
    ATA_AMNF = 1 << 0,
    ATAPI_LFS = 0xF << 4,
    ATAPI_EOM = ATA_TRK0NF,
    ATAPI_ILI = ATA_AMNF,
    ATAPI_IO = 1 << 1,
    ATAPI_COD = 1 << 0,

    // ATA device-register bits.
    ATA_REG_DATA = 0x00,
    ATA_LBA = 1 << 6,
    ATA_HOB = 1 << 7,
    ATA_NIEN = 1 << 1,

    // ATAPI.
    ATAPI_PKT_DMA = 1 << 0,
    ATAPI_DMADIR = 1 << 2,
    ATAPI_CDB_LEN = 16,

    // Port-multiplier numbers.
    SATA_PMP_MAX_PORTS = 15,
    SATA_PMP_CTRL_PORT = 15,

    // Cable types.
    ATA_CBL_NONE = 0,
    ATA_CBL_PATA40 = 1,
    ATA_CBL_PATA80 = 2,
    ATA_CBL_PATA40_SHORT = 3,
    ATA_CBL_PATA_UNK = 4,
    ATA_CBL_PATA_IGN = 5,
    ATA_CBL_SATA = 6,

    // SATA status and control registers.
    SCR_STATUS = 0,
    SCR_ERROR = 1,
    SCR_CONTROL = 2,
    SCR_ACTIVE = 3,
    SCR_NOTIFICATION = 4,

    SERR_DATA_RECOVERED = 1 << 0,
    SERR_COMM_RECOVERED = 1 << 1,
    SERR_DATA = 1 << 8,
    SERR_PERSISTENT = 1 << 9,
    SERR_PROTOCOL = 1 << 10,
    SERR_INTERNAL = 1 << 11,
    SERR_PHYRDY_CHG = 1 << 16,
    SERR_PHY_INT_ERR = 1 << 17,
    SERR_COMM_WAKE = 1 << 18,
    SERR_10B_8B_ERR = 1 << 19,
    SERR_DISPARITY = 1 << 20,
    SERR_CRC = 1 << 21,
    SERR_HANDSHAKE = 1 << 22,
    SERR_LINK_SEQ_ERR = 1 << 23,
    SERR_TRANS_ST_ERROR = 1 << 24,
    SERR_UNRECOG_FIS = 1 << 25,
    SERR_DEV_XCHG = 1 << 26,
};

// Commands.
enum {
    ATA_CMD_DEV_RESET = 0x08,
    ATA_CMD_CHK_POWER = 0xE5,
    ATA_CMD_STANDBY = 0xE2,
    ATA_CMD_IDLE = 0xE3,
    ATA_CMD_EDD = 0x90,
    ATA_CMD_DOWNLOAD_MICRO = 0x92,
    ATA_CMD_NOP = 0x00,
    ATA_CMD_FLUSH = 0xE7,
    ATA_CMD_FLUSH_EXT = 0xEA,
    ATA_CMD_ID_ATA = 0xEC,
    ATA_CMD_ID_ATAPI = 0xA1,
    ATA_CMD_SERVICE = 0xA2,
    ATA_CMD_READ = 0xC8,
    ATA_CMD_READ_EXT = 0x25,
    ATA_CMD_READ_QUEUED = 0x26,
    ATA_CMD_READ_STREAM_EXT = 0x2B,
    ATA_CMD_READ_STREAM_DMA_EXT = 0x2A,
    ATA_CMD_WRITE = 0xCA,
    ATA_CMD_WRITE_EXT = 0x35,
    ATA_CMD_WRITE_QUEUED = 0x36,
    ATA_CMD_WRITE_STREAM_EXT = 0x3B,
    ATA_CMD_WRITE_STREAM_DMA_EXT = 0x3A,
    ATA_CMD_WRITE_FUA_EXT = 0x3D,
    ATA_CMD_WRITE_QUEUED_FUA_EXT = 0x3E,
    ATA_CMD_FPDMA_READ = 0x60,
    ATA_CMD_FPDMA_WRITE = 0x61,
    ATA_CMD_PIO_READ = 0x20,
    ATA_CMD_PIO_READ_EXT = 0x24,
    ATA_CMD_PIO_WRITE = 0x30,
    ATA_CMD_PIO_WRITE_EXT = 0x34,
    ATA_CMD_READ_MULTI = 0xC4,
    ATA_CMD_READ_MULTI_EXT = 0x29,
    ATA_CMD_WRITE_MULTI = 0xC5,
    ATA_CMD_WRITE_MULTI_EXT = 0x39,
    ATA_CMD_WRITE_MULTI_FUA_EXT = 0xCE,
    ATA_CMD_SET_FEATURES = 0xEF,
    ATA_CMD_SET_MULTI = 0xC6,
    ATA_CMD_PACKET = 0xA0,
    ATA_CMD_VERIFY = 0x40,
    ATA_CMD_VERIFY_EXT = 0x42,
    ATA_CMD_WRITE_UNCORR_EXT = 0x45,
    ATA_CMD_STANDBYNOW1 = 0xE0,
    ATA_CMD_IDLEIMMEDIATE = 0xE1,
    ATA_CMD_SLEEP = 0xE6,
    ATA_CMD_INIT_DEV_PARAMS = 0x91,
    ATA_CMD_READ_NATIVE_MAX = 0xF8,
    ATA_CMD_READ_NATIVE_MAX_EXT = 0x27,
    ATA_CMD_SET_MAX = 0xF9,
    ATA_CMD_SET_MAX_EXT = 0x37,
    ATA_CMD_READ_LOG_EXT = 0x2F,
    ATA_CMD_WRITE_LOG_EXT = 0x3F,
    ATA_CMD_READ_LOG_DMA_EXT = 0x47,
    ATA_CMD_WRITE_LOG_DMA_EXT = 0x57,
    ATA_CMD_TRUSTED_RCV = 0x5C,
    ATA_CMD_TRUSTED_RCV_DMA = 0x5D,
    ATA_CMD_TRUSTED_SND = 0x5E,
    ATA_CMD_TRUSTED_SND_DMA = 0x5F,
    ATA_CMD_PMP_READ = 0xE4,
    ATA_CMD_PMP_WRITE = 0xE8,
    ATA_CMD_CONF_OVERLAY = 0xB1,
    ATA_CMD_SEC_SET_PASS = 0xF1,
    ATA_CMD_SEC_UNLOCK = 0xF2,
    ATA_CMD_SEC_ERASE_PREP = 0xF3,
    ATA_CMD_SEC_ERASE_UNIT = 0xF4,
    ATA_CMD_SEC_FREEZE_LOCK = 0xF5,
    ATA_CMD_SEC_DISABLE_PASS = 0xF6,
    ATA_CMD_CONFIG_STREAM = 0x51,
    ATA_CMD_SMART = 0xB0,
    ATA_CMD_MEDIA_LOCK = 0xDE,
    ATA_CMD_MEDIA_UNLOCK = 0xDF,
    ATA_CMD_DSM = 0x06,
    ATA_CMD_CHK_MED_CRD_TYP = 0xD1,
    ATA_CMD_CFA_REQ_EXT_ERR = 0x03,
    ATA_CMD_CFA_WRITE_NE = 0x38,
    ATA_CMD_CFA_TRANS_SECT = 0x87,
    ATA_CMD_CFA_ERASE = 0xC0,
    ATA_CMD_CFA_WRITE_MULT_NE = 0xCD,
    ATA_CMD_READ_LONG = 0x22,
    ATA_CMD_READ_LONG_ONCE = 0x23,
    ATA_CMD_WRITE_LONG = 0x32,
    ATA_CMD_WRITE_LONG_ONCE = 0x33,
    ATA_CMD_RESTORE = 0x10,

    ATA_LOG_SATA_NCQ = 0x10,
    ATA_LOG_SATA_ID_DEV_DATA = 0x30,
    ATA_LOG_SATA_SETTINGS = 0x08,
    ATA_LOG_DEVSLP_OFFSET = 0x30,
    ATA_LOG_DEVSLP_SIZE = 0x08,

    // SET FEATURES subcommands.
    SETFEATURES_XFER = 0x03,
    SETFEATURES_WC_ON = 0x02,
    SETFEATURES_WC_OFF = 0x82,
    SETFEATURES_SPINUP = 0x07,
    SETFEATURES_SATA_ENABLE = 0x10,
    SETFEATURES_SATA_DISABLE = 0x90,
    SATA_FPDMA_OFFSET = 0x01,
    SATA_FPDMA_AA = 0x02,
    SATA_DIPM = 0x03,
    SATA_FPDMA_IN_ORDER = 0x04,
    SATA_AN = 0x05,
    SATA_SSP = 0x06,
    SATA_DEVSLP = 0x09,

    ATA_SET_MAX_ADDR = 0x00,
    ATA_DSM_TRIM = 0x01,

    ATA_SMART_ENABLE = 0xD8,
    ATA_SMART_READ_VALUES = 0xD0,
    ATA_SMART_READ_THRESHOLDS = 0xD1,
    ATA_SMART_LBAM_PASS = 0x4F,
    ATA_SMART_LBAH_PASS = 0xC2,

    // Transfer modes (SET FEATURES 0x03 sector count).
    XFER_UDMA_7 = 0x47,
    XFER_UDMA_6 = 0x46,
    XFER_UDMA_5 = 0x45,
    XFER_UDMA_4 = 0x44,
    XFER_UDMA_3 = 0x43,
    XFER_UDMA_2 = 0x42,
    XFER_UDMA_1 = 0x41,
    XFER_UDMA_0 = 0x40,
    XFER_MW_DMA_4 = 0x24,
    XFER_MW_DMA_3 = 0x23,
    XFER_MW_DMA_2 = 0x22,
    XFER_MW_DMA_1 = 0x21,
    XFER_MW_DMA_0 = 0x20,
    XFER_SW_DMA_2 = 0x12,
    XFER_SW_DMA_1 = 0x11,
    XFER_SW_DMA_0 = 0x10,
    XFER_PIO_6 = 0x0E,
    XFER_PIO_5 = 0x0D,
    XFER_PIO_4 = 0x0C,
    XFER_PIO_3 = 0x0B,
    XFER_PIO_2 = 0x0A,
    XFER_PIO_1 = 0x09,
    XFER_PIO_0 = 0x08,
    XFER_PIO_SLOW = 0x00,
    XFER_PIO_DEFAULT = 0x01,  // PIO default without IORDY

    // Taskfile flags.
    ATA_TFLAG_LBA48 = 1 << 0,
    ATA_TFLAG_ISADDR = 1 << 1,
    ATA_TFLAG_DEVICE = 1 << 2,
    ATA_TFLAG_WRITE = 1 << 3,
    ATA_TFLAG_LBA = 1 << 4,
    ATA_TFLAG_FUA = 1 << 5,
    ATA_TFLAG_POLLING = 1 << 6,

    // Protocol classes.
    ATA_PROT_FLAG_PIO = 1 << 0,
    ATA_PROT_FLAG_DMA = 1 << 1,
    ATA_PROT_FLAG_DATA = ATA_PROT_FLAG_PIO | ATA_PROT_FLAG_DMA,
    ATA_PROT_FLAG_NCQ = 1 << 2,
    ATA_PROT_FLAG_ATAPI = 1 << 3,
};

enum ata_tf_protocols {
    ATA_PROT_UNKNOWN = 0,
    ATA_PROT_NODATA = 1,
    ATA_PROT_PIO = 2,
    ATA_PROT_DMA = 3,
    ATA_PROT_NCQ = 4,
    ATAPI_PROT_NODATA = 5,
    ATAPI_PROT_PIO = 6,
    ATAPI_PROT_DMA = 7,
};

enum ata_ioctls {
    HDIO_GET_32BIT = 0x0309,
    HDIO_SET_32BIT = 0x0324,
    HDIO_GET_IDENTITY = 0x030D,
    HDIO_DRIVE_CMD = 0x031F,
    HDIO_DRIVE_TASK = 0x031E,
};

// Host-to-device register FIS.
enum { SATA_FIS_TYPE_REG_H2D = 0x27, SATA_FIS_TYPE_REG_D2H = 0x34 };

// One entry of the bus-master DMA engine's descriptor table.
struct ata_bmdma_prd {
    u32 addr;
    u32 flags_len;
};
static_assert(sizeof(ata_bmdma_prd) == 8);

struct ata_taskfile {
    unsigned long flags;
    u8 protocol;
    u8 ctl;
    u8 hob_feature;
    u8 hob_nsect;
    u8 hob_lbal;
    u8 hob_lbam;
    u8 hob_lbah;
    u8 feature;
    u8 nsect;
    u8 lbal;
    u8 lbam;
    u8 lbah;
    u8 device;
    u8 command;
};

}  // extern "C"

// The protocol class of a taskfile protocol.
static inline unsigned int ata_prot_flags(u8 prot)
{
    switch (prot) {
    case ATA_PROT_DMA: return ATA_PROT_FLAG_DMA;
    case ATA_PROT_PIO: return ATA_PROT_FLAG_PIO;
    case ATA_PROT_NCQ: return ATA_PROT_FLAG_DMA | ATA_PROT_FLAG_NCQ;
    case ATAPI_PROT_NODATA: return ATA_PROT_FLAG_ATAPI;
    case ATAPI_PROT_PIO: return ATA_PROT_FLAG_ATAPI | ATA_PROT_FLAG_PIO;
    case ATAPI_PROT_DMA: return ATA_PROT_FLAG_ATAPI | ATA_PROT_FLAG_DMA;
    }
    return 0;
}
static inline bool ata_is_atapi(u8 prot) { return ata_prot_flags(prot) & ATA_PROT_FLAG_ATAPI; }
static inline bool ata_is_nodata(u8 prot) { return !(ata_prot_flags(prot) & ATA_PROT_FLAG_DATA); }
static inline bool ata_is_pio(u8 prot) { return ata_prot_flags(prot) & ATA_PROT_FLAG_PIO; }
static inline bool ata_is_dma(u8 prot) { return ata_prot_flags(prot) & ATA_PROT_FLAG_DMA; }
static inline bool ata_is_ncq(u8 prot) { return ata_prot_flags(prot) & ATA_PROT_FLAG_NCQ; }
static inline bool ata_is_data(u8 prot) { return ata_prot_flags(prot) & ATA_PROT_FLAG_DATA; }

static inline bool ata_ok(u8 status) { return (status & (ATA_BUSY | ATA_DRDY | ATA_DF | ATA_DRQ | ATA_ERR)) == ATA_DRDY; }

static inline bool lba_28_ok(u64 block, u32 n_block) { return block + n_block < 0x0FFFFFFF && n_block <= 256; }
static inline bool lba_48_ok(u64 block, u32 n_block) { return block + n_block - 1 < (1ULL << 48) && n_block <= 65536; }

// IDENTIFY data.
static inline u32 ata_id_u32(const u16* id, int n) { return ((u32)id[n + 1] << 16) | id[n]; }
static inline u64 ata_id_u64(const u16* id, int n)
{
    return ((u64)id[n + 3] << 48) | ((u64)id[n + 2] << 32) | ((u64)id[n + 1] << 16) | id[n];
}
static inline bool ata_id_is_ata(const u16* id) { return !(id[ATA_ID_CONFIG] & (1 << 15)); }
static inline bool ata_id_has_lba(const u16* id) { return id[ATA_ID_CAPABILITY] & (1 << 9); }
static inline bool ata_id_has_dma(const u16* id) { return id[ATA_ID_CAPABILITY] & (1 << 8); }
static inline bool ata_id_has_iordy(const u16* id) { return id[ATA_ID_CAPABILITY] & (1 << 11); }
static inline bool ata_id_removable(const u16* id) { return id[ATA_ID_CONFIG] & (1 << 7); }
static inline bool ata_id_cdb_intr(const u16* id) { return (id[ATA_ID_CONFIG] & 0x60) == 0x20; }
static inline bool ata_id_has_da(const u16* id) { return id[ATA_ID_SATA_CAPABILITY_2] & (1 << 4); }
static inline bool ata_id_has_devslp(const u16* id) { return id[ATA_ID_FEATURE_SUPP] & (1 << 8); }
static inline bool ata_id_is_cfa(const u16* id)
{
    if (id[ATA_ID_CONFIG] == 0x848A || id[ATA_ID_CONFIG] == 0x844A)
        return true;
    return (id[ATA_ID_COMMAND_SET_2] & 0xC004) == 0x4004;
}
static inline bool ata_id_is_sata(const u16* id)
{
    return id[ATA_ID_HW_CONFIG] == 0 && (s16)id[ATA_ID_MAJOR_VER] >= 0x0020;
}
static inline unsigned int ata_id_major_version(const u16* id)
{
    if (id[ATA_ID_MAJOR_VER] == 0xFFFF)
        return 0;
    unsigned int mver;
    for (mver = 14; mver >= 1; mver--)
        if (id[ATA_ID_MAJOR_VER] & (1 << mver))
            break;
    return mver;
}
static inline bool ata_id_cmdset2_valid(const u16* id) { return (id[ATA_ID_COMMAND_SET_2] & 0xC000) == 0x4000; }
static inline bool ata_id_csf_valid(const u16* id) { return (id[ATA_ID_CSF_DEFAULT] & 0xC000) == 0x4000; }
static inline bool ata_id_cfsse_valid(const u16* id) { return (id[ATA_ID_CFSSE] & 0xC000) == 0x4000; }
static inline bool ata_id_has_lba48(const u16* id)
{
    if (!ata_id_cmdset2_valid(id))
        return false;
    if (!ata_id_u64(id, ATA_ID_LBA_CAPACITY_2))
        return false;
    return id[ATA_ID_COMMAND_SET_2] & (1 << 10);
}
static inline bool ata_id_has_flush(const u16* id)
{
    return ata_id_cmdset2_valid(id) && (id[ATA_ID_COMMAND_SET_2] & (1 << 12));
}
static inline bool ata_id_has_flush_ext(const u16* id)
{
    return ata_id_cmdset2_valid(id) && (id[ATA_ID_COMMAND_SET_2] & (1 << 13));
}
static inline bool ata_id_wcache_enabled(const u16* id)
{
    return ata_id_csf_valid(id) && (id[ATA_ID_CFS_ENABLE_1] & (1 << 5));
}
static inline bool ata_id_rahead_enabled(const u16* id)
{
    return ata_id_csf_valid(id) && (id[ATA_ID_CFS_ENABLE_1] & (1 << 6));
}
static inline bool ata_id_has_fua(const u16* id) { return ata_id_cfsse_valid(id) && (id[ATA_ID_CFSSE] & (1 << 6)); }
static inline bool ata_id_has_wwn(const u16* id) { return ata_id_csf_valid(id) && (id[ATA_ID_CSF_DEFAULT] & (1 << 8)); }
static inline bool ata_id_has_unload(const u16* id)
{
    return ata_id_major_version(id) >= 7 && (id[ATA_ID_CFSSE] & 0xE000) == 0x6000;
}
static inline bool ata_id_has_hpa(const u16* id) { return id[ATA_ID_COMMAND_SET_1] & (1 << 10); }
// Supported (word 82) and enabled (word 85), each counting only when the
// validity bits of its group (words 83 and 87) say so.
static inline bool ata_id_hpa_enabled(const u16* id)
{
    return ata_id_cmdset2_valid(id) && ata_id_csf_valid(id) && (id[ATA_ID_CFS_ENABLE_1] & (1 << 10)) &&
           (id[ATA_ID_COMMAND_SET_1] & (1 << 10));
}
static inline bool ata_id_has_ncq(const u16* id) { return id[ATA_ID_SATA_CAPABILITY] & (1 << 8); }
static inline unsigned int ata_id_queue_depth(const u16* id) { return (id[ATA_ID_QUEUE_DEPTH] & 0x1F) + 1; }
static inline bool ata_id_sata_cap_valid(const u16* id)
{
    return id[ATA_ID_SATA_CAPABILITY] != 0 && id[ATA_ID_SATA_CAPABILITY] != 0xFFFF;
}
static inline bool ata_id_feature_valid(const u16* id)
{
    return id[ATA_ID_FEATURE_SUPP] != 0 && id[ATA_ID_FEATURE_SUPP] != 0xFFFF;
}
static inline bool ata_id_has_fpdma_aa(const u16* id)
{
    return id[ATA_ID_SATA_CAPABILITY] != 0xFFFF && (id[ATA_ID_FEATURE_SUPP] & (1 << 2));
}
static inline bool ata_id_has_atapi_AN(const u16* id)
{
    return ata_id_sata_cap_valid(id) && (id[ATA_ID_FEATURE_SUPP] & (1 << 5));
}
static inline bool ata_id_has_hipm(const u16* id)
{
    return ata_id_sata_cap_valid(id) && (id[ATA_ID_SATA_CAPABILITY] & (1 << 9));
}
static inline bool ata_id_has_dipm(const u16* id)
{
    return ata_id_feature_valid(id) && (id[ATA_ID_FEATURE_SUPP] & (1 << 3));
}
static inline bool ata_id_current_chs_valid(const u16* id)
{
    return (id[ATA_ID_FIELD_VALID] & 1) && id[ATA_ID_CUR_CYLS] && id[ATA_ID_CUR_HEADS] &&
           id[ATA_ID_CUR_HEADS] <= 16 && id[ATA_ID_CUR_SECTORS];
}
static inline bool ata_id_has_tpm(const u16* id)
{
    return (id[ATA_ID_TRUSTED] & 0xC000) == 0x4000 && (id[ATA_ID_TRUSTED] & 1);
}
static inline bool ata_id_has_trim(const u16* id)
{
    return ata_id_major_version(id) >= 7 && (id[ATA_ID_DATA_SET_MGMT] & 1);
}
static inline bool ata_id_has_zero_after_trim(const u16* id)
{
    return (id[ATA_ID_ADDITIONAL_SUPP] & 0x4020) == 0x4020;
}
static inline bool ata_id_is_ssd(const u16* id) { return id[ATA_ID_ROT_SPEED] == 0x01; }
static inline int ata_id_form_factor(const u16* id)
{
    const u16 val = id[ATA_ID_FORM_FACTOR];
    if (ata_id_major_version(id) < 7 || val == 0 || val == 0xffff)
        return 0;
    return (val & 0xf) > 5 ? 0 : val & 0xf;
}
static inline int ata_id_rotation_rate(const u16* id)
{
    const u16 val = id[ATA_ID_ROT_SPEED];
    if (ata_id_major_version(id) < 7 || val == 0 || val == 0xffff || (val > 1 && val < 0x401))
        return 0;
    return val;
}
// The logical sector size in bytes (words 117-118 count 16-bit words).
static inline u32 ata_id_logical_sector_size(const u16* id)
{
    if ((id[ATA_ID_SECTOR_SIZE] & 0xD000) == 0x5000)
        return (((u32)id[ATA_ID_LOGICAL_SECTOR_SIZE + 1] << 16) + id[ATA_ID_LOGICAL_SECTOR_SIZE]) * 2;
    return ATA_SECT_SIZE;
}
static inline u8 ata_id_log2_per_physical_sector(const u16* id)
{
    if ((id[ATA_ID_SECTOR_SIZE] & 0xE000) == 0x6000)
        return id[ATA_ID_SECTOR_SIZE] & 0xF;
    return 0;
}
static inline u16 ata_id_logical_sector_offset(const u16* id, u8 log2_per_phys)
{
    u16 word_209 = id[209];
    if (log2_per_phys > 1 && (word_209 & 0xC000) == 0x4000) {
        u16 first = word_209 & 0x3FFF;
        if (first > 0)
            return (1 << log2_per_phys) - first;
    }
    return 0;
}
// A drive that reports an 80-wire cable.
static inline bool ata_drive_40wire(const u16* dev_id)
{
    if (ata_id_is_sata(dev_id))
        return false;
    return (dev_id[ATA_ID_HW_CONFIG] & 0xE000) != 0x6000;
}
static inline bool ata_drive_40wire_relaxed(const u16* dev_id) { return !(dev_id[ATA_ID_HW_CONFIG] & 0x2000); }
static inline bool atapi_cdb_len_valid(const u16* dev_id) { return (dev_id[ATA_ID_CONFIG] & 3) <= 1; }
static inline int atapi_cdb_len(const u16* dev_id)
{
    switch (dev_id[ATA_ID_CONFIG] & 3) {
    case 0: return 12;
    case 1: return 16;
    default: return -1;
    }
}
static inline int atapi_command_packet_set(const u16* dev_id) { return (dev_id[ATA_ID_CONFIG] >> 8) & 0x1F; }
static inline bool atapi_id_dmadir(const u16* dev_id)
{
    return ata_id_major_version(dev_id) >= 7 && (dev_id[62] & 0x8000);
}
