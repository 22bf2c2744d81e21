// SCSI constants shared by the midlayer, its upper drivers and the host
// drivers: operation codes, status and result-word bytes, sense keys,
// peripheral device types, recovery dispositions and LUN conversion.
#pragma once

#include <drelm/types.h>
// Commands carry the DMA transfer directions.
#include <asm/dma-mapping.h>

extern "C" {

// Operation codes.
enum : unsigned char {
    TEST_UNIT_READY = 0x00,
    REZERO_UNIT = 0x01,
    REQUEST_SENSE = 0x03,
    FORMAT_UNIT = 0x04,
    READ_6 = 0x08,
    WRITE_6 = 0x0a,
    INQUIRY = 0x12,
    MODE_SELECT = 0x15,
    MODE_SENSE = 0x1a,
    START_STOP = 0x1b,
    SEND_DIAGNOSTIC = 0x1d,
    ALLOW_MEDIUM_REMOVAL = 0x1e,
    READ_CAPACITY = 0x25,
    READ_10 = 0x28,
    WRITE_10 = 0x2a,
    VERIFY = 0x2f,
    SYNCHRONIZE_CACHE = 0x35,
    WRITE_SAME = 0x41,
    UNMAP = 0x42,
    READ_TOC = 0x43,
    GET_CONFIGURATION = 0x46,
    GET_EVENT_STATUS_NOTIFICATION = 0x4a,
    READ_DISC_INFORMATION = 0x51,
    MODE_SELECT_10 = 0x55,
    MODE_SENSE_10 = 0x5a,
    VARIABLE_LENGTH_CMD = 0x7f,
    READ_16 = 0x88,
    WRITE_16 = 0x8a,
    VERIFY_16 = 0x8f,
    WRITE_SAME_16 = 0x93,
    SERVICE_ACTION_IN = 0x9e,
    REPORT_LUNS = 0xa0,
    MAINTENANCE_IN = 0xa3,
    READ_12 = 0xa8,
    WRITE_12 = 0xaa,
    VERIFY_12 = 0xaf,
};
// Service actions of VARIABLE_LENGTH_CMD.
constexpr unsigned char READ_32 = 0x09;
constexpr unsigned char WRITE_32 = 0x0b;
constexpr unsigned char SAI_READ_CAPACITY_16 = 0x10;
constexpr unsigned char MI_REPORT_SUPPORTED_OPERATION_CODES = 0x0c;
constexpr unsigned char VERIFY_32 = 0x0a;
constexpr unsigned char WRITE_SAME_32 = 0x0d;

// Status byte values as the midlayer compares them (shifted right by one).
enum {
    GOOD = 0x00,
    CHECK_CONDITION = 0x01,
    CONDITION_GOOD = 0x02,
    BUSY = 0x04,
    INTERMEDIATE_GOOD = 0x08,
    INTERMEDIATE_C_GOOD = 0x0a,
    RESERVATION_CONFLICT = 0x0c,
    COMMAND_TERMINATED = 0x11,
    QUEUE_FULL = 0x14,
    ACA_ACTIVE = 0x18,
    TASK_ABORTED = 0x20,
};

// Status byte values as they stand in the result word.
enum {
    SAM_STAT_GOOD = 0x00,
    SAM_STAT_CHECK_CONDITION = 0x02,
    SAM_STAT_CONDITION_MET = 0x04,
    SAM_STAT_BUSY = 0x08,
    SAM_STAT_INTERMEDIATE = 0x10,
    SAM_STAT_INTERMEDIATE_CONDITION_MET = 0x14,
    SAM_STAT_RESERVATION_CONFLICT = 0x18,
    SAM_STAT_COMMAND_TERMINATED = 0x22,
    SAM_STAT_TASK_SET_FULL = 0x28,
    SAM_STAT_ACA_ACTIVE = 0x30,
    SAM_STAT_TASK_ABORTED = 0x40,
};

// Message byte.
constexpr int COMMAND_COMPLETE = 0x00;

// Host byte.
enum {
    DID_OK = 0x00,
    DID_NO_CONNECT = 0x01,
    DID_BUS_BUSY = 0x02,
    DID_TIME_OUT = 0x03,
    DID_BAD_TARGET = 0x04,
    DID_ABORT = 0x05,
    DID_PARITY = 0x06,
    DID_ERROR = 0x07,
    DID_RESET = 0x08,
    DID_BAD_INTR = 0x09,
    DID_PASSTHROUGH = 0x0a,
    DID_SOFT_ERROR = 0x0b,
    DID_IMM_RETRY = 0x0c,
    DID_REQUEUE = 0x0d,
    DID_TRANSPORT_DISRUPTED = 0x0e,
    DID_TRANSPORT_FAILFAST = 0x0f,
    DID_TARGET_FAILURE = 0x10,
    DID_NEXUS_FAILURE = 0x11,
};

// Driver byte.
enum {
    DRIVER_OK = 0x00,
    DRIVER_BUSY = 0x01,
    DRIVER_SOFT = 0x02,
    DRIVER_MEDIA = 0x03,
    DRIVER_ERROR = 0x04,
    DRIVER_INVALID = 0x05,
    DRIVER_TIMEOUT = 0x06,
    DRIVER_HARD = 0x07,
    DRIVER_SENSE = 0x08,
};

// Recovery dispositions and queuecommand answers.
enum {
    NEEDS_RETRY = 0x2001,
    SUCCESS = 0x2002,
    FAILED = 0x2003,
    QUEUED = 0x2004,
    SOFT_ERROR = 0x2005,
    ADD_TO_MLQUEUE = 0x2006,
    TIMEOUT_ERROR = 0x2007,
    SCSI_RETURN_NOT_HANDLED = 0x2008,
    FAST_IO_FAIL = 0x2009,
    TARGET_ERROR = 0x200a,
};
enum {
    SCSI_MLQUEUE_HOST_BUSY = 0x1055,
    SCSI_MLQUEUE_DEVICE_BUSY = 0x1056,
    SCSI_MLQUEUE_EH_RETRY = 0x1057,
    SCSI_MLQUEUE_TARGET_BUSY = 0x1058,
};

// Sense keys.
enum {
    NO_SENSE = 0x00,
    RECOVERED_ERROR = 0x01,
    NOT_READY = 0x02,
    MEDIUM_ERROR = 0x03,
    HARDWARE_ERROR = 0x04,
    ILLEGAL_REQUEST = 0x05,
    UNIT_ATTENTION = 0x06,
    DATA_PROTECT = 0x07,
    BLANK_CHECK = 0x08,
    COPY_ABORTED = 0x0a,
    ABORTED_COMMAND = 0x0b,
    VOLUME_OVERFLOW = 0x0d,
    MISCOMPARE = 0x0e,
};

// Peripheral device types.
enum {
    TYPE_DISK = 0x00,
    TYPE_TAPE = 0x01,
    TYPE_PRINTER = 0x02,
    TYPE_PROCESSOR = 0x03,
    TYPE_WORM = 0x04,
    TYPE_ROM = 0x05,
    TYPE_SCANNER = 0x06,
    TYPE_MOD = 0x07,
    TYPE_MEDIUM_CHANGER = 0x08,
    TYPE_COMM = 0x09,
    TYPE_RAID = 0x0c,
    TYPE_ENCLOSURE = 0x0d,
    TYPE_RBC = 0x0e,
    TYPE_OSD = 0x11,
    TYPE_NO_LUN = 0x7f,
};

// SCSI levels as the midlayer numbers them.
enum {
    SCSI_UNKNOWN = 0,
    SCSI_1 = 1,
    SCSI_1_CCS = 2,
    SCSI_2 = 3,
    SCSI_3 = 4,
    SCSI_SPC_2 = 5,
    SCSI_SPC_3 = 6,
};

// Tag messages of the queue type.
constexpr int MSG_SIMPLE_TAG = 0x20;
constexpr int MSG_ORDERED_TAG = 0x22;

constexpr int SCSI_SENSE_BUFFERSIZE = 96;
constexpr int SCSI_MAX_VARLEN_CDB_SIZE = 260;
constexpr unsigned int SCAN_WILD_CARD = ~0u;
constexpr int SCSI_MAX_SG_SEGMENTS = 128;

// Result-word accessors.
static inline int status_byte(int result) { return (result >> 1) & 0x7f; }
static inline int msg_byte(int result) { return (result >> 8) & 0xff; }
static inline int host_byte(int result) { return (result >> 16) & 0xff; }
static inline int driver_byte(int result) { return (result >> 24) & 0xff; }

// GOOD, INTERMEDIATE, INTERMEDIATE-CONDITION MET and COMMAND TERMINATED.
static inline bool scsi_status_is_good(int status)
{
    status &= 0xfe;
    return status == SAM_STAT_GOOD || status == SAM_STAT_INTERMEDIATE ||
           status == SAM_STAT_INTERMEDIATE_CONDITION_MET || status == SAM_STAT_COMMAND_TERMINATED;
}

static inline unsigned int scsi_varlen_cdb_length(const unsigned char* cdb) { return cdb[7] + 8; }
// The CDB length of an operation code by its group; variable-length
// commands carry their own.
unsigned int scsi_command_size(const unsigned char* cmnd);

// The 8-byte LUN of the SCSI architecture model.
struct scsi_lun {
    u8 scsi_lun[8];
};
static_assert(sizeof(scsi_lun) == 8);
int scsilun_to_int(const scsi_lun* lun);
void int_to_scsilun(unsigned int value, scsi_lun* lun);

const char* scsi_device_type(unsigned int type);
}
