// Control elements of a card and the records of the control node.
#pragma once

#include <sound/core.h>
#include <stddef.h>

extern "C" {

struct fasync_struct;
struct pid;

// ---- Records shared with user programs ----

constexpr int SNDRV_CTL_ELEM_ID_NAME_MAXLEN = 44;

enum : int {
    SNDRV_CTL_ELEM_IFACE_CARD = 0,
    SNDRV_CTL_ELEM_IFACE_HWDEP = 1,
    SNDRV_CTL_ELEM_IFACE_MIXER = 2,
    SNDRV_CTL_ELEM_IFACE_PCM = 3,
    SNDRV_CTL_ELEM_IFACE_RAWMIDI = 4,
    SNDRV_CTL_ELEM_IFACE_TIMER = 5,
    SNDRV_CTL_ELEM_IFACE_SEQUENCER = 6,
};

enum : int {
    SNDRV_CTL_ELEM_TYPE_NONE = 0,
    SNDRV_CTL_ELEM_TYPE_BOOLEAN = 1,
    SNDRV_CTL_ELEM_TYPE_INTEGER = 2,
    SNDRV_CTL_ELEM_TYPE_ENUMERATED = 3,
    SNDRV_CTL_ELEM_TYPE_BYTES = 4,
    SNDRV_CTL_ELEM_TYPE_IEC958 = 5,
    SNDRV_CTL_ELEM_TYPE_INTEGER64 = 6,
};

// READWRITE is READ | WRITE (0x1 | 0x2 = 0x3) and TLV_READWRITE is likewise 0x10 | 0x20 = 0x30. A
// test for full access must compare the masked value with the whole constant, because a nonzero
// result may mean that just one of the two bits is set.
constexpr unsigned SNDRV_CTL_ELEM_ACCESS_READ = 0x1, SNDRV_CTL_ELEM_ACCESS_WRITE = 0x2,
                   SNDRV_CTL_ELEM_ACCESS_READWRITE = 0x3, SNDRV_CTL_ELEM_ACCESS_VOLATILE = 0x4,
                   SNDRV_CTL_ELEM_ACCESS_TIMESTAMP = 0x8, SNDRV_CTL_ELEM_ACCESS_TLV_READ = 0x10,
                   SNDRV_CTL_ELEM_ACCESS_TLV_WRITE = 0x20, SNDRV_CTL_ELEM_ACCESS_TLV_READWRITE = 0x30,
                   SNDRV_CTL_ELEM_ACCESS_TLV_COMMAND = 0x40, SNDRV_CTL_ELEM_ACCESS_INACTIVE = 0x100,
                   SNDRV_CTL_ELEM_ACCESS_LOCK = 0x200, SNDRV_CTL_ELEM_ACCESS_OWNER = 0x400,
                   SNDRV_CTL_ELEM_ACCESS_TLV_CALLBACK = 0x10000000,
                   SNDRV_CTL_ELEM_ACCESS_USER = 0x20000000;

// REMOVE has all 32 bits set, so it overlaps VALUE, INFO, ADD and TLV. Compare a mask with REMOVE
// for equality before testing single bits; otherwise a removal (0xFFFFFFFF & 0x4 is nonzero) would
// also be taken for an addition.
constexpr unsigned SNDRV_CTL_EVENT_MASK_VALUE = 0x1, SNDRV_CTL_EVENT_MASK_INFO = 0x2,
                   SNDRV_CTL_EVENT_MASK_ADD = 0x4, SNDRV_CTL_EVENT_MASK_TLV = 0x8,
                   SNDRV_CTL_EVENT_MASK_REMOVE = 0xFFFFFFFFu;

constexpr int SNDRV_CTL_TLV_OP_READ = 0, SNDRV_CTL_TLV_OP_WRITE = 1, SNDRV_CTL_TLV_OP_CMD = -1;

// An element can be named by numid or by the descriptive fields. The offset helpers at the end of
// this header treat numid 0 as "no number given" and fall back to index, so clear numid when
// looking an element up by name.
struct snd_ctl_elem_id {
    unsigned int numid;
    int iface;
    unsigned int device;
    unsigned int subdevice;
    unsigned char name[SNDRV_CTL_ELEM_ID_NAME_MAXLEN];
    unsigned int index;
};
static_assert(sizeof(snd_ctl_elem_id) == 64);

struct snd_ctl_card_info {
    int card;
    int pad;
    unsigned char id[16];
    unsigned char driver[16];
    unsigned char name[32];
    unsigned char longname[80];
    unsigned char reserved_[16];
    unsigned char mixername[80];
    unsigned char components[128];
};
static_assert(sizeof(struct snd_ctl_card_info) == 376 && offsetof(struct snd_ctl_card_info, mixername) == 168);

// The caller provides room for space ids at pids and starts at entry offset; used reports how many
// were filled in and count how many exist. The fields add up to 16 + 4 + 50 = 70 bytes, which
// alignment rounds up to 72.
struct snd_ctl_elem_list {
    unsigned int offset;
    unsigned int space;
    unsigned int used;
    unsigned int count;
    snd_ctl_elem_id* pids;
    unsigned char reserved[50];
};
static_assert(sizeof(struct snd_ctl_elem_list) == 72);

// The member of value that applies follows from type, so check type before reading a range or an
// item name. The 128 reserved bytes fix the size of the union, which keeps dimen at 80 + 128 = 208
// even if a member grows within that room.
struct snd_ctl_elem_info {
    snd_ctl_elem_id id;
    int type;
    unsigned int access;
    unsigned int count;
    int owner;
    union {
        struct {
            long min, max, step;
        } integer;
        struct {
            long long min, max, step;
        } integer64;
        struct {
            unsigned int items;
            unsigned int item;
            char name[64];
            unsigned long long names_ptr;
            unsigned int names_length;
        } enumerated;
        unsigned char reserved[128];
    } value;
    unsigned short dimen[4];
    unsigned char reserved[56];
};
static_assert(sizeof(struct snd_ctl_elem_info) == 272 && offsetof(struct snd_ctl_elem_info, value) == 80 &&
              offsetof(struct snd_ctl_elem_info, dimen) == 208);

struct snd_aes_iec958 {
    unsigned char status[24];
    unsigned char subcode[147];
    unsigned char pad;
    unsigned char dig_subframe[4];
};
static_assert(sizeof(snd_aes_iec958) == 176);

// The id and indirect end at byte 68, but the 64-bit array in the union needs 8-byte alignment, so
// value starts at 72 after 4 bytes of padding. Clear the whole record before filling it for a user
// program, or that padding carries old memory out.
struct snd_ctl_elem_value {
    snd_ctl_elem_id id;
    unsigned int indirect;
    union {
        union {
            long value[128];
        } integer;
        union {
            long long value[64];
        } integer64;
        union {
            unsigned int item[128];
        } enumerated;
        union {
            unsigned char data[512];
        } bytes;
        snd_aes_iec958 iec958;
    } value;
    struct {
        int tv_sec, tv_nsec;
    } tstamp;
    unsigned char reserved[120];
};
static_assert(sizeof(snd_ctl_elem_value) == 712 && offsetof(snd_ctl_elem_value, value) == 72 &&
              offsetof(snd_ctl_elem_value, tstamp) == 584);

// A header of 8 bytes with the payload directly behind it. sizeof covers just numid and length, so
// the payload has to be allocated and copied separately, by the byte count in length.
struct snd_ctl_tlv {
    unsigned int numid;
    unsigned int length;
    unsigned int tlv[0];
};

// The elem member sets the size of the union: 4 bytes of mask and 64 of id make 68, more than the
// 60 of data8. With type in front the record is 72 bytes, the unit in which a reader should size
// its buffer.
struct snd_ctl_event {
    int type;
    union {
        struct {
            unsigned int mask;
            snd_ctl_elem_id id;
        } elem;
        unsigned char data8[60];
    } data;
};
static_assert(sizeof(snd_ctl_event) == 72);

// Bits 16 to 28 of a command hold the size of its record: CARD_INFO has 0x178 = 376, ELEM_INFO
// 0x110 = 272 and ELEM_READ 0x2C8 = 712, matching the asserts above. A change to a record's size
// therefore changes its command number and breaks programs already built. The TLV commands carry
// 8, the bare header without payload.
constexpr unsigned SNDRV_CTL_IOCTL_PVERSION = 0x40045500, SNDRV_CTL_IOCTL_CARD_INFO = 0x41785501,
                   SNDRV_CTL_IOCTL_ELEM_LIST = 0xC0485510, SNDRV_CTL_IOCTL_ELEM_INFO = 0xC1105511,
                   SNDRV_CTL_IOCTL_ELEM_READ = 0xC2C85512, SNDRV_CTL_IOCTL_ELEM_WRITE = 0xC2C85513,
                   SNDRV_CTL_IOCTL_ELEM_LOCK = 0x80405514, SNDRV_CTL_IOCTL_ELEM_UNLOCK = 0x80405515,
                   SNDRV_CTL_IOCTL_SUBSCRIBE_EVENTS = 0xC0045516, SNDRV_CTL_IOCTL_ELEM_ADD = 0xC1105517,
                   SNDRV_CTL_IOCTL_ELEM_REPLACE = 0xC1105518, SNDRV_CTL_IOCTL_ELEM_REMOVE = 0xC0405519,
                   SNDRV_CTL_IOCTL_TLV_READ = 0xC008551A, SNDRV_CTL_IOCTL_TLV_WRITE = 0xC008551B,
                   SNDRV_CTL_IOCTL_TLV_COMMAND = 0xC008551C, SNDRV_CTL_IOCTL_POWER = 0xC00455D0,
                   SNDRV_CTL_IOCTL_POWER_STATE = 0x400455D1;
constexpr unsigned SNDRV_CTL_VERSION = 0x00020007;

// ---- Elements ----

struct snd_kcontrol;
typedef int snd_kcontrol_info_t(snd_kcontrol* kcontrol, struct snd_ctl_elem_info* uinfo);
typedef int snd_kcontrol_get_t(snd_kcontrol* kcontrol, snd_ctl_elem_value* ucontrol);
typedef int snd_kcontrol_put_t(snd_kcontrol* kcontrol, snd_ctl_elem_value* ucontrol);
typedef int snd_kcontrol_tlv_rw_t(snd_kcontrol* kcontrol, int op_flag, unsigned int size,
                                  unsigned int* tlv);

// A driver's template for an element. It has no private_data member, so an object pointer has to
// be handed to snd_ctl_new1 as its second argument, while private_value comes from the template
// itself.
struct snd_kcontrol_new {
    int iface;
    unsigned int device;
    unsigned int subdevice;
    const char* name;
    unsigned int index;
    unsigned int access;
    unsigned int count;
    snd_kcontrol_info_t* info;
    snd_kcontrol_get_t* get;
    snd_kcontrol_put_t* put;
    // Both members share one word: a handler to call or a pointer to constant data. Nothing in the
    // union tells which is stored; the TLV_CALLBACK access bit marks the handler form, and reading
    // the wrong member would call data or parse code.
    union {
        snd_kcontrol_tlv_rw_t* c;
        const unsigned int* p;
    } tlv;
    unsigned long private_value;
};

// State held for one value of an element rather than for the element as a whole: the open control
// file that owns it and its access bits. Two indexes of the same element can thus differ in both.
struct snd_kcontrol_volatile {
    snd_ctl_file* owner;
    unsigned int access;
};

constexpr unsigned int SND_CTL_MAX_COUNT = 1028;

// One element stands for count consecutive values. Its id is that of the first; the others share
// every field but numid and index, which grow by one per value. With base numid 10 and count 4 it
// covers numids 10 to 13.
struct snd_kcontrol {
    list_head list;
    snd_ctl_elem_id id;
    unsigned int count;
    snd_kcontrol_info_t* info;
    snd_kcontrol_get_t* get;
    snd_kcontrol_put_t* put;
    union {
        snd_kcontrol_tlv_rw_t* c;
        const unsigned int* p;
    } tlv;
    unsigned long private_value;
    void* private_data;
    void (*private_free)(snd_kcontrol* kcontrol);
    // Trailing array that adds nothing to sizeof, so the allocation must include count further
    // records. Index it with the result of snd_ctl_get_ioff and keep that below count.
    snd_kcontrol_volatile vd[0];
};

// A pending change held in an open file's events list. Its id and mask are the same pair that the
// elem part of snd_ctl_event delivers to the reader.
struct snd_kctl_event {
    list_head list;
    snd_ctl_elem_id id;
    unsigned int mask;
};

// State of one open control node. It links into the card's ctl_files through list, while events
// heads this file's own queue, so readers of the same card consume their events independently of
// each other.
struct snd_ctl_file {
    list_head list;
    snd_card* card;
    pid* owner_pid;
    int prefer_pcm_subdevice;
    int prefer_rawmidi_subdevice;
    wait_queue_head change_sleep;
    spinlock_t read_lock;
    fasync_struct* fasync;
    int subscribed;
    list_head events;
};

// The handler gets the card and the open file beside the raw command, which lets another component
// serve commands on the control node. A handler passed to snd_ctl_register_ioctl has to be taken
// out with snd_ctl_unregister_ioctl before its code goes away.
typedef int (*snd_kctl_ioctl_func_t)(snd_card* card, snd_ctl_file* control, unsigned int cmd,
                                     unsigned long arg);

snd_kcontrol* snd_ctl_new1(const snd_kcontrol_new* kcontrolnew, void* private_data);
void snd_ctl_free_one(snd_kcontrol* kcontrol);
int snd_ctl_add(snd_card* card, snd_kcontrol* kcontrol);
int snd_ctl_replace(snd_card* card, snd_kcontrol* kcontrol, bool add_on_replace);
int snd_ctl_remove(snd_card* card, snd_kcontrol* kcontrol);
int snd_ctl_remove_id(snd_card* card, snd_ctl_elem_id* id);
int snd_ctl_rename_id(snd_card* card, snd_ctl_elem_id* src_id, snd_ctl_elem_id* dst_id);
int snd_ctl_activate_id(snd_card* card, snd_ctl_elem_id* id, int active);
snd_kcontrol* snd_ctl_find_numid(snd_card* card, unsigned int numid);
snd_kcontrol* snd_ctl_find_id(snd_card* card, snd_ctl_elem_id* id);
void snd_ctl_notify(snd_card* card, unsigned int mask, snd_ctl_elem_id* id);
int snd_ctl_create(snd_card* card);
int snd_ctl_register_ioctl(snd_kctl_ioctl_func_t fcn);
int snd_ctl_unregister_ioctl(snd_kctl_ioctl_func_t fcn);
int snd_ctl_boolean_mono_info(snd_kcontrol* kcontrol, struct snd_ctl_elem_info* uinfo);
int snd_ctl_boolean_stereo_info(snd_kcontrol* kcontrol, struct snd_ctl_elem_info* uinfo);
int snd_ctl_enum_info(struct snd_ctl_elem_info* info, unsigned int channels, unsigned int items,
                      const char* const names[]);

// Internal creation of an element with count volatile records.
snd_kcontrol* snd_ctl_new(snd_kcontrol* control, unsigned int access);
// Runs the registered handlers for a command the control node does not serve.
long snd_ctl_ioctl_handlers(snd_card* card, snd_ctl_file* ctl, unsigned int cmd, unsigned long arg);
// The handler registry's lock, also held while the card information is read.
void snd_ctl_handlers_read_lock(void);
void snd_ctl_handlers_read_unlock(void);
// The control node's registration and disconnection (component hooks).
int snd_ctl_dev_register_node(snd_card* card);
int snd_ctl_dev_disconnect_node(snd_card* card);

// Distance from the element's first numid: base 10 and id 12 give 2. The subtraction is unsigned,
// so an id below the base wraps to a huge offset. The id must already be known to lie within this
// element.
static inline unsigned int snd_ctl_get_ioffnum(snd_kcontrol* kctl, snd_ctl_elem_id* id)
{
    return id->numid - kctl->id.numid;
}
// Same distance by index, for an id without a number: an element starting at index 4 and an id
// with index 5 give 1. The name and the other descriptive fields are not compared here.
static inline unsigned int snd_ctl_get_ioffidx(snd_kcontrol* kctl, snd_ctl_elem_id* id)
{
    return id->index - kctl->id.index;
}
// The number takes precedence when present; index is then ignored, even if it disagrees. The
// result selects the record in vd.
static inline unsigned int snd_ctl_get_ioff(snd_kcontrol* kctl, snd_ctl_elem_id* id)
{
    return id->numid ? snd_ctl_get_ioffnum(kctl, id) : snd_ctl_get_ioffidx(kctl, id);
}
// Inverse of snd_ctl_get_ioff: from base numid 10, index 0 and offset 2 it builds numid 12, index
// 2. dst_id must be separate storage, because passing the element's own id would shift its base.
static inline snd_ctl_elem_id* snd_ctl_build_ioff(snd_ctl_elem_id* dst_id, snd_kcontrol* src_kctl,
                                                  unsigned int offset)
{
    *dst_id = src_kctl->id;
    // Both fields move together, so either way of computing the offset from the new id gives the
    // same result.
    dst_id->index += offset;
    dst_id->numid += offset;
    return dst_id;
}

}  // extern "C"
