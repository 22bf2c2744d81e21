// Sound cards, their component devices, the sound minors on the sound major
// and the legacy major-14 registry.
#pragma once

#include <drelm/types.h>
#include <drelm/kernel.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/rwsem.h>
#include <drelm/spinlock.h>
#include <drelm/wait.h>
#include <drelm/fs.h>
#include <drelm/device.h>
#include <drelm/proc_fs.h>
#include <asm/atomic.h>

extern "C" {

struct module;
struct snd_info_entry;
struct snd_mixer_oss;
struct snd_ctl_file;

// ---- Component devices ----

constexpr int SNDRV_DEV_LOWLEVEL_PRE = 0x0000;
// The types fall into blocks of 0x1000: control lies in the first, PCM, timer, sequencer and info
// in the second, and LOWLEVEL opens the third. Dividing by 0x1000 gives the block, for example
// 0x1003 / 0x1000 = 1, so a new type has to be numbered inside the block whose ordering it needs.
constexpr int SNDRV_DEV_CONTROL = 0x0001;
constexpr int SNDRV_DEV_LOWLEVEL_NORMAL = 0x1000;
constexpr int SNDRV_DEV_PCM = 0x1001;
constexpr int SNDRV_DEV_TIMER = 0x1003;
constexpr int SNDRV_DEV_SEQUENCER = 0x1004;
constexpr int SNDRV_DEV_INFO = 0x1006;
constexpr int SNDRV_DEV_LOWLEVEL = 0x2000;

enum snd_device_state : int { SNDRV_DEV_BUILD = 0, SNDRV_DEV_REGISTERED = 1, SNDRV_DEV_DISCONNECTED = 2 };

struct snd_device;
struct snd_device_ops {
    int (*dev_free)(snd_device* dev);
    int (*dev_register)(snd_device* dev);
    int (*dev_disconnect)(snd_device* dev);
};

// One component on the card's devices list. Register, disconnect and free take the card and the
// device_data pointer instead of this record, so device_data is the lookup key and has to be
// unique among the card's components.
struct snd_device {
    list_head list;
    struct snd_card* card;
    int state;
    int type;
    void* device_data;
    snd_device_ops* ops;
};

// ---- Cards ----

constexpr int SNDRV_CARDS = 8;

// Joins a card's identity, components, control elements, proc entries and open files. Each group
// has its own lock: controls_rwsem for the elements, ctl_files_rwlock for the open control files
// and files_lock for files_list.
struct snd_card {
    int number;
    char id[16];
    char driver[16];
    char shortname[32];
    char longname[80];
    char mixername[80];
    char components[128];
    module* owner;
    void* private_data;
    void (*private_free)(snd_card* card);
    list_head devices;

    // Control elements (sound/core/control.cpp).
    unsigned int last_numid;
    rw_semaphore controls_rwsem;
    rwlock_t ctl_files_rwlock;
    int controls_count;
    int user_ctl_count;
    list_head controls;
    list_head ctl_files;

    snd_info_entry* proc_root;
    snd_info_entry* proc_id;
    proc_dir_entry* proc_root_link;

    // Open files are tracked because they can outlive the hardware. The list, the shutdown flag
    // and free_on_last_close together decide when the card's memory may go.
    list_head files_list;
    spinlock_t files_lock;
    int shutdown;
    int free_on_last_close;
    wait_queue_head shutdown_sleep;
    atomic_t refcount;
    struct device* dev;
    struct device* card_dev;

    snd_mixer_oss* mixer_oss;
    int mixer_oss_change_count;
};

// One open file of a card's node.
struct snd_monitor_file {
    // Two list heads let one record sit on the card's files_list and on a second, shutdown list at
    // the same time. Both links have to be undone before the record is freed.
    file* f;
    const file_operations* disconnected_f_op;
    list_head shutdown_list;
    list_head list;
};

extern int snd_ecards_limit;
extern snd_card* snd_cards[SNDRV_CARDS];
extern mutex snd_card_mutex;
extern device_class* sound_class;
extern int snd_major;

int snd_card_create(int idx, const char* id, module* owner, int extra_size, snd_card** card_ret);
int snd_card_register(snd_card* card);
int snd_card_disconnect(snd_card* card);
int snd_card_free(snd_card* card);
int snd_card_free_when_closed(snd_card* card);
void snd_card_unref(snd_card* card);
void snd_card_set_id(snd_card* card, const char* id);
int snd_card_locked(int card);
int snd_component_add(snd_card* card, const char* component);
int snd_card_file_add(snd_card* card, file* f);
int snd_card_file_remove(snd_card* card, file* f);
void snd_card_info_read_oss(struct snd_info_buffer* buffer);
int snd_card_info_init(void);
int snd_card_info_done(void);

// The OSS mixer emulation's card hook (event 0 register, 1 disconnect, 2 free).
constexpr int SND_MIXER_OSS_NOTIFY_REGISTER = 0, SND_MIXER_OSS_NOTIFY_DISCONNECT = 1,
              SND_MIXER_OSS_NOTIFY_FREE = 2;
extern int (*snd_mixer_oss_notify_callback)(snd_card* card, int cmd);

int snd_device_new(snd_card* card, int type, void* device_data, snd_device_ops* ops);
int snd_device_register(snd_card* card, void* device_data);
int snd_device_register_all(snd_card* card);
int snd_device_disconnect(snd_card* card, void* device_data);
int snd_device_disconnect_all(snd_card* card);
int snd_device_free(snd_card* card, void* device_data);
int snd_device_free_all(snd_card* card, int cmd);

// ---- Sound minors ----

enum : int {
    // The values double as offsets in a card's block of 32 minors: 4 slots from HWDEP, 8 from
    // RAWMIDI, 8 from playback and 8 from capture. Capture device 0 of card 1 thus gets 1 * 32 +
    // 24 + 0 = 56. SEQUENCER and TIMER equal their fixed minors 1 and 33 and belong to no card.
    SNDRV_DEVICE_TYPE_CONTROL = 0,
    SNDRV_DEVICE_TYPE_SEQUENCER = 1,
    SNDRV_DEVICE_TYPE_TIMER = 33,
    SNDRV_DEVICE_TYPE_HWDEP = 4,
    SNDRV_DEVICE_TYPE_RAWMIDI = 8,
    SNDRV_DEVICE_TYPE_PCM_PLAYBACK = 16,
    SNDRV_DEVICE_TYPE_PCM_CAPTURE = 24,
};
// 256 minors are exactly SNDRV_CARDS * SNDRV_MINOR_DEVICES = 8 * 32, so raising either factor
// means raising this too.
constexpr int SNDRV_OS_MINORS = 256;
constexpr int SNDRV_MINOR_DEVICES = 32;
constexpr int SNDRV_MINOR_SEQUENCER = 1;
constexpr int SNDRV_MINOR_TIMER = 33;

struct snd_minor {
    int type;
    int card;
    int device;
    const file_operations* f_ops;
    void* private_data;
    struct device* dev;
    snd_card* card_ptr;
};

int snd_register_device_for_dev(int type, snd_card* card, int dev, const file_operations* f_ops,
                                void* private_data, const char* name, device* device);
static inline int snd_register_device(int type, snd_card* card, int dev, const file_operations* f_ops,
                                      void* private_data, const char* name)
{
    // The card's own device becomes the parent. A null card is allowed here and gives no parent,
    // which suits nodes shared by all cards.
    return snd_register_device_for_dev(type, card, dev, f_ops, private_data, name,
                                       card ? card->card_dev : nullptr);
}
int snd_unregister_device(int type, snd_card* card, int dev);
void* snd_lookup_minor_data(unsigned int minor, int type);
int snd_add_device_sysfs_file(int type, snd_card* card, int dev, const device_attribute* attr);
void snd_request_card(int card);
int snd_minor_info_init(void);
int snd_minor_info_done(void);

// ---- Legacy major 14 ----

constexpr int SOUND_MAJOR = 14;
int register_sound_special_device(const file_operations* fops, int unit, device* dev);
int register_sound_special(const file_operations* fops, int unit);
int register_sound_mixer(const file_operations* fops, int dev);
int register_sound_midi(const file_operations* fops, int dev);
int register_sound_dsp(const file_operations* fops, int dev);
void unregister_sound_special(int unit);
void unregister_sound_mixer(int unit);
void unregister_sound_midi(int unit);
void unregister_sound_dsp(int unit);

// ---- Helpers shared by the nodes ----

// Copies between user memory and device memory in 256-byte steps.
int copy_to_user_fromio(void* dst, const volatile void* src, size_t count);
int copy_from_user_toio(volatile void* dst, const void* src, size_t count);

}  // extern "C"

// The ## drops the comma before an empty argument list, so a call with just a format string still
// compiles.
#define snd_printk(fmt, ...) printk(fmt, ##__VA_ARGS__)
