// The uniform CD-ROM layer: the per-drive record and operation table that
// optical-drive drivers fill, the packet command they carry, and the ioctl
// numbers and records user space exchanges with every optical drive.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>

struct gendisk;
struct block_device;

extern "C" {

// ---------------------------------------------------------------------------
// ioctl numbers (plain 16-bit values, type letter 0x53 in the high byte).

constexpr unsigned int CDROMPAUSE = 0x5301;
constexpr unsigned int CDROMRESUME = 0x5302;
constexpr unsigned int CDROMPLAYMSF = 0x5303;
constexpr unsigned int CDROMPLAYTRKIND = 0x5304;
constexpr unsigned int CDROM_READ_TOC_HEADER = 0x5305;
constexpr unsigned int CDROM_READ_TOC_ENTRY = 0x5306;
constexpr unsigned int CDROMSTOP = 0x5307;
constexpr unsigned int CDROMSTART = 0x5308;
constexpr unsigned int CDROMEJECT = 0x5309;
constexpr unsigned int CDROMVOLCTRL = 0x530a;
constexpr unsigned int CDROM_SUBCHANNEL = 0x530b;
constexpr unsigned int CDROM_READ_MODE2 = 0x530c;
constexpr unsigned int CDROM_READ_MODE1 = 0x530d;
constexpr unsigned int CDROM_READ_AUDIO = 0x530e;
constexpr unsigned int CDROMEJECT_SW = 0x530f;
constexpr unsigned int CDROMMULTISESSION = 0x5310;
constexpr unsigned int CDROM_GET_MCN = 0x5311;
constexpr unsigned int CDROM_RESET = 0x5312;
constexpr unsigned int CDROMVOLREAD = 0x5313;
constexpr unsigned int CDROM_READ_RAW = 0x5314;
constexpr unsigned int CDROMPLAYBLK = 0x5317;
constexpr unsigned int CDROMCLOSETRAY = 0x5319;
constexpr unsigned int CDROM_SET_OPTIONS = 0x5320;
constexpr unsigned int CDROM_CLEAR_OPTIONS = 0x5321;
constexpr unsigned int CDROM_SELECT_SPEED = 0x5322;
constexpr unsigned int CDROM_SELECT_DISC = 0x5323;
constexpr unsigned int CDROM_MEDIA_CHANGED = 0x5325;
constexpr unsigned int CDROM_DRIVE_STATUS = 0x5326;
constexpr unsigned int CDROM_DISC_STATUS = 0x5327;
constexpr unsigned int CDROM_CHANGER_NSLOTS = 0x5328;
constexpr unsigned int CDROM_LOCK_DOOR = 0x5329;
constexpr unsigned int CDROM_SET_DEBUG = 0x5330;
constexpr unsigned int CDROM_GET_CAPABILITY = 0x5331;
constexpr unsigned int DVD_READ_STRUCT = 0x5390;
constexpr unsigned int CDROM_SEND_PACKET = 0x5393;
constexpr unsigned int CDROM_NEXT_WRITABLE = 0x5394;
constexpr unsigned int CDROM_LAST_WRITTEN = 0x5395;

// MMC packet command operation codes.
enum : unsigned char {
    GPCMD_TEST_UNIT_READY = 0x00,
    GPCMD_FORMAT_UNIT = 0x04,
    GPCMD_MODE_SELECT_6 = 0x15,
    GPCMD_START_STOP_UNIT = 0x1b,
    GPCMD_READ_10 = 0x28,
    GPCMD_FLUSH_CACHE = 0x35,
    GPCMD_READ_SUBCHANNEL = 0x42,
    GPCMD_READ_TOC_PMA_ATIP = 0x43,
    GPCMD_PLAY_AUDIO_10 = 0x45,
    GPCMD_GET_CONFIGURATION = 0x46,
    GPCMD_PLAY_AUDIO_MSF = 0x47,
    GPCMD_PLAY_AUDIO_TI = 0x48,
    GPCMD_GET_EVENT_STATUS_NOTIFICATION = 0x4a,
    GPCMD_PAUSE_RESUME = 0x4b,
    GPCMD_READ_DISC_INFO = 0x51,
    GPCMD_READ_TRACK_RZONE_INFO = 0x52,
    GPCMD_MODE_SELECT_10 = 0x55,
    GPCMD_CLOSE_TRACK = 0x5b,
    GPCMD_MODE_SENSE_10 = 0x5a,
    GPCMD_LOAD_UNLOAD = 0xa6,
    GPCMD_READ_DVD_STRUCTURE = 0xad,
    GPCMD_SET_SPEED = 0xbb,
    GPCMD_MECHANISM_STATUS = 0xbd,
    GPCMD_READ_CD = 0xbe,
};

// Address formats.
constexpr int CDROM_LBA = 0x01;
constexpr int CDROM_MSF = 0x02;
constexpr int CDROM_LEADOUT = 0xAA;

// Drive status values.
constexpr int CDS_NO_INFO = 0;
constexpr int CDS_NO_DISC = 1;
constexpr int CDS_TRAY_OPEN = 2;
constexpr int CDS_DRIVE_NOT_READY = 3;
constexpr int CDS_DISC_OK = 4;
// Disc status values.
constexpr int CDS_AUDIO = 100;
constexpr int CDS_DATA_1 = 101;
constexpr int CDS_DATA_2 = 102;
constexpr int CDS_XA_2_1 = 103;
constexpr int CDS_XA_2_2 = 104;
constexpr int CDS_MIXED = 105;

// Special slot numbers.
constexpr int CDSL_NONE = 0x7ffffffe;
constexpr int CDSL_CURRENT = 0x7fffffff;

// Capability bits.
constexpr int CDC_CLOSE_TRAY = 0x1;
constexpr int CDC_OPEN_TRAY = 0x2;
constexpr int CDC_LOCK = 0x4;
constexpr int CDC_SELECT_SPEED = 0x8;
constexpr int CDC_SELECT_DISC = 0x10;
constexpr int CDC_MULTI_SESSION = 0x20;
constexpr int CDC_MCN = 0x40;
constexpr int CDC_MEDIA_CHANGED = 0x80;
constexpr int CDC_PLAY_AUDIO = 0x100;
constexpr int CDC_RESET = 0x200;
constexpr int CDC_DRIVE_STATUS = 0x800;
constexpr int CDC_GENERIC_PACKET = 0x1000;
constexpr int CDC_CD_R = 0x2000;
constexpr int CDC_CD_RW = 0x4000;
constexpr int CDC_DVD = 0x8000;
constexpr int CDC_DVD_R = 0x10000;
constexpr int CDC_DVD_RAM = 0x20000;
constexpr int CDC_MO_DRIVE = 0x40000;
constexpr int CDC_MRW = 0x80000;
constexpr int CDC_MRW_W = 0x100000;
constexpr int CDC_RAM = 0x200000;

// Option bits.
constexpr int CDO_AUTOCLOSE = 0x1;
constexpr int CDO_AUTOEJECT = 0x2;
constexpr int CDO_HONOR_NONBLOCK = 0x4;
constexpr int CDO_LOCK = 0x8;
constexpr int CDO_CHECK_TYPE = 0x10;

// Data directions of packet commands.
constexpr unsigned char CGC_DATA_UNKNOWN = 0;
constexpr unsigned char CGC_DATA_WRITE = 1;
constexpr unsigned char CGC_DATA_READ = 2;
constexpr unsigned char CGC_DATA_NONE = 3;

constexpr int CD_FRAMES = 75;
constexpr int CD_MSF_OFFSET = 150;
constexpr int CD_FRAMESIZE = 2048;
constexpr int CD_FRAMESIZE_RAW = 2352;
constexpr int CD_FRAMESIZE_RAW0 = 2336;
constexpr int CD_FRAMESIZE_RAW1 = 2340;
constexpr int CDROM_PACKET_SIZE = 12;

// DVD structure types.
constexpr unsigned char DVD_STRUCT_PHYSICAL = 0x00;
constexpr unsigned char DVD_STRUCT_COPYRIGHT = 0x01;
constexpr unsigned char DVD_STRUCT_DISCKEY = 0x02;
constexpr unsigned char DVD_STRUCT_BCA = 0x03;
constexpr unsigned char DVD_STRUCT_MANUFACT = 0x04;
constexpr int DVD_LAYERS = 4;

// ---------------------------------------------------------------------------
// Records exchanged with user space (little-endian; sizes pinned).

union cdrom_addr {
    struct {
        u8 minute;
        u8 second;
        u8 frame;
    } msf;
    int lba;
};
static_assert(sizeof(cdrom_addr) == 4);

struct cdrom_multisession {
    cdrom_addr addr;
    u8 xa_flag;
    u8 addr_format;
};
static_assert(sizeof(cdrom_multisession) == 8);

struct cdrom_tochdr {
    u8 cdth_trk0;
    u8 cdth_trk1;
};
static_assert(sizeof(cdrom_tochdr) == 2);

struct cdrom_tocentry {
    u8 cdte_track;
    u8 cdte_adr : 4;
    u8 cdte_ctrl : 4;
    u8 cdte_format;
    cdrom_addr cdte_addr;
    u8 cdte_datamode;
};
static_assert(sizeof(cdrom_tocentry) == 12);

struct cdrom_msf {
    u8 cdmsf_min0, cdmsf_sec0, cdmsf_frame0;
    u8 cdmsf_min1, cdmsf_sec1, cdmsf_frame1;
};
static_assert(sizeof(cdrom_msf) == 6);

struct cdrom_blk {
    int from;
    unsigned short len;
};
static_assert(sizeof(cdrom_blk) == 8);

struct cdrom_ti {
    u8 cdti_trk0, cdti_ind0, cdti_trk1, cdti_ind1;
};
static_assert(sizeof(cdrom_ti) == 4);

struct cdrom_volctrl {
    u8 channel0, channel1, channel2, channel3;
};
static_assert(sizeof(cdrom_volctrl) == 4);

struct cdrom_subchnl {
    u8 cdsc_format;
    u8 cdsc_audiostatus;
    u8 cdsc_adr : 4;
    u8 cdsc_ctrl : 4;
    u8 cdsc_trk;
    u8 cdsc_ind;
    cdrom_addr cdsc_absaddr;
    cdrom_addr cdsc_reladdr;
};
static_assert(sizeof(cdrom_subchnl) == 16);

struct cdrom_read_audio {
    cdrom_addr addr;
    u8 addr_format;
    int nframes;
    u8* buf;
};
static_assert(sizeof(cdrom_read_audio) == 16);

struct cdrom_mcn {
    u8 medium_catalog_number[14];
};
static_assert(sizeof(cdrom_mcn) == 14);

// The fixed-format sense data a packet command may return.
struct request_sense {
    u8 error_code : 7;
    u8 valid : 1;
    u8 segment_number;
    u8 sense_key : 4;
    u8 reserved2 : 1;
    u8 ili : 1;
    u8 reserved1 : 2;
    u8 information[4];
    u8 add_sense_len;
    u8 command_info[4];
    u8 asc;
    u8 ascq;
    u8 fruc;
    u8 sks[3];
    u8 asb[46];
};
static_assert(sizeof(request_sense) == 64 && __builtin_offsetof(request_sense, asc) == 12);

// The generic packet command of CDROM_SEND_PACKET and of the drivers.
struct cdrom_generic_command {
    unsigned char cmd[CDROM_PACKET_SIZE];
    unsigned char* buffer;
    unsigned int buflen;
    int stat;
    request_sense* sense;
    unsigned char data_direction;
    int quiet;
    int timeout;
    void* reserved;
};
static_assert(sizeof(cdrom_generic_command) == 44 && __builtin_offsetof(cdrom_generic_command, data_direction) == 28);

struct dvd_layer {
    u8 book_version : 4;
    u8 book_type : 4;
    u8 min_rate : 4;
    u8 disc_size : 4;
    u8 layer_type : 4;
    u8 track_path : 1;
    u8 nlayers : 2;
    u8 : 1;
    u8 track_density : 4;
    u8 linear_density : 4;
    u8 bca : 1;
    u32 start_sector;
    u32 end_sector;
    u32 end_sector_l0;
};
static_assert(sizeof(dvd_layer) == 20 && __builtin_offsetof(dvd_layer, start_sector) == 8);

struct dvd_physical {
    u8 type;
    u8 layer_num;
    dvd_layer layer[DVD_LAYERS];
};

struct dvd_bca {
    u8 type;
    int len;
    u8 value[188];
};

struct dvd_manufact {
    u8 type;
    u8 layer_num;
    int len;
    u8 value[2048];
};

union dvd_struct {
    u8 type;
    dvd_physical physical;
    dvd_bca bca;
    dvd_manufact manufact;
};
static_assert(sizeof(dvd_struct) == 2056 && __builtin_offsetof(dvd_physical, layer) == 4 &&
              __builtin_offsetof(dvd_bca, value) == 8 && __builtin_offsetof(dvd_manufact, value) == 8);

// ---------------------------------------------------------------------------
// The layer's driver interface.

struct packet_command {
    unsigned char cmd[CDROM_PACKET_SIZE];
    unsigned char* buffer;
    unsigned int buflen;
    int stat;
    request_sense* sense;
    unsigned char data_direction;
    int quiet;
    int timeout;
    void* reserved[1];
};

struct cdrom_device_ops;

struct cdrom_device_info {
    cdrom_device_ops* ops;
    list_head list;
    gendisk* disk;
    void* handle;
    int mask;
    int speed;
    int capacity;
    unsigned int options : 30;
    unsigned int change_flags : 2;
    unsigned int block_events;
    unsigned int ioctl_events;
    int use_count;
    char name[20];
    u8 changer_slot : 2;
    u8 keep_locked : 1;
    u8 reserved : 5;
    int cdda_mode;
    u8 last_sense_key;
    u8 media_dirty;
    unsigned short current_profile;
    int (*exit)(cdrom_device_info*);
    int mrw_page;
};

struct cdrom_device_ops {
    int (*open)(cdrom_device_info* cdi, int purpose);
    void (*release)(cdrom_device_info* cdi);
    int (*drive_status)(cdrom_device_info* cdi, int slot);
    unsigned int (*check_events)(cdrom_device_info* cdi, unsigned int clearing, int slot);
    int (*media_changed)(cdrom_device_info* cdi, int slot);
    int (*tray_move)(cdrom_device_info* cdi, int position);
    int (*lock_door)(cdrom_device_info* cdi, int lock);
    int (*select_speed)(cdrom_device_info* cdi, int speed);
    int (*select_disc)(cdrom_device_info* cdi, int slot);
    int (*get_last_session)(cdrom_device_info* cdi, cdrom_multisession* ms_info);
    int (*get_mcn)(cdrom_device_info* cdi, cdrom_mcn* mcn);
    int (*reset)(cdrom_device_info* cdi);
    int (*audio_ioctl)(cdrom_device_info* cdi, unsigned int cmd, void* arg);
    int capability;
    int minor_count;
    int (*generic_packet)(cdrom_device_info* cdi, packet_command* cgc);
};

// The track counts of the disc in a drive.
struct tracktype {
    int data;
    int audio;
    int cdi;
    int xa;
    long error;
};

int register_cdrom(cdrom_device_info* cdi);
void unregister_cdrom(cdrom_device_info* cdi);
int cdrom_open(cdrom_device_info* cdi, block_device* bdev, fmode_t mode);
void cdrom_release(cdrom_device_info* cdi, fmode_t mode);
int cdrom_ioctl(cdrom_device_info* cdi, block_device* bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
unsigned int cdrom_check_events(cdrom_device_info* cdi, unsigned int clearing);
int cdrom_media_changed(cdrom_device_info* cdi);
void init_cdrom_command(packet_command* cgc, void* buffer, int len, int type);
int cdrom_mode_sense(cdrom_device_info* cdi, packet_command* cgc, int page_code, int page_control);
int cdrom_mode_select(cdrom_device_info* cdi, packet_command* cgc);
int cdrom_get_media_event(cdrom_device_info* cdi, u8* media_event_descriptor);
int cdrom_get_last_written(cdrom_device_info* cdi, long* last_written);
int cdrom_number_of_slots(cdrom_device_info* cdi);
void cdrom_count_tracks(cdrom_device_info* cdi, tracktype* tracks);
}
