// The sound information tree under /proc/asound.
#pragma once

#include <sound/core.h>

extern "C" {

struct poll_table_struct;
typedef poll_table_struct poll_table;
struct vm_area_struct;

// Text travels through this cursor: size is the room in buffer, while curr and len track the
// position and the amount of text. stop and error stay set across calls, so a handler can issue
// many snd_iprintf calls in a row and leave the outcome to the end.
struct snd_info_buffer {
    char* buffer;
    unsigned int curr;
    unsigned int size;
    unsigned int len;
    int stop;
    int error;
};

constexpr int SNDRV_INFO_CONTENT_TEXT = 0;
constexpr int SNDRV_INFO_CONTENT_DATA = 1;

struct snd_info_entry;

struct snd_info_entry_text {
    void (*read)(snd_info_entry* entry, snd_info_buffer* buffer);
    void (*write)(snd_info_entry* entry, snd_info_buffer* buffer);
};

// open can store a pointer through file_private_data, and the other handlers receive that pointer
// by value. State of one open file belongs there; entry->private_data is shared by everyone who
// has the entry open.
struct snd_info_entry_ops {
    int (*open)(snd_info_entry* entry, unsigned short mode, void** file_private_data);
    int (*release)(snd_info_entry* entry, unsigned short mode, void* file_private_data);
    ssize_t (*read)(snd_info_entry* entry, void* file_private_data, file* f, char* buf, size_t count,
                    loff_t pos);
    ssize_t (*write)(snd_info_entry* entry, void* file_private_data, file* f, const char* buf,
                     size_t count, loff_t pos);
    loff_t (*llseek)(snd_info_entry* entry, void* file_private_data, file* f, loff_t offset, int orig);
    unsigned int (*poll)(snd_info_entry* entry, void* file_private_data, file* f, poll_table* wait);
    int (*ioctl)(snd_info_entry* entry, void* file_private_data, file* f, unsigned int cmd,
                 unsigned long arg);
    int (*mmap)(snd_info_entry* entry, void* file_private_data, inode* i, file* f,
                vm_area_struct* vma);
};

// A node of the tree, linked to its siblings through list and heading its own subtree with
// children. Text and data entries use the same record and differ in content.
struct snd_info_entry {
    const char* name;
    umode_t mode;
    long size;
    unsigned short content;
    // content says which member holds: TEXT (0) means text, DATA (1) means ops. The two overlap,
    // so storing text.read overwrites the ops pointer; set content and the member together. An
    // entry cleared to zero counts as text.
    union {
        snd_info_entry_text text;
        snd_info_entry_ops* ops;
    } c;
    snd_info_entry* parent;
    snd_card* card;
    module* owner;
    void* private_data;
    void (*private_free)(snd_info_entry* entry);
    proc_dir_entry* p;
    mutex access;
    list_head children;
    list_head list;
};

extern snd_info_entry* snd_seq_root;
extern snd_info_entry* snd_oss_root;
extern proc_dir_entry* snd_proc_root;

// The attribute makes the compiler check the arguments from the third on against the format in the
// second.
__printf(2, 3) int snd_iprintf(snd_info_buffer* buffer, const char* fmt, ...);
int snd_info_get_line(snd_info_buffer* buffer, char* line, int len);
const char* snd_info_get_str(char* dest, const char* src, int len);
int snd_info_check_reserved_words(const char* str);

snd_info_entry* snd_info_create_module_entry(module* owner, const char* name, snd_info_entry* parent);
snd_info_entry* snd_info_create_card_entry(snd_card* card, const char* name, snd_info_entry* parent);
void snd_info_free_entry(snd_info_entry* entry);
int snd_info_register(snd_info_entry* entry);
int snd_card_proc_new(snd_card* card, const char* name, snd_info_entry** entryp);

int snd_info_card_create(snd_card* card);
int snd_info_card_register(snd_card* card);
void snd_info_card_disconnect(snd_card* card);
int snd_info_card_free(snd_card* card);
void snd_info_card_id_change(snd_card* card);

int snd_info_init(void);
int snd_info_done(void);

static inline void snd_info_set_text_ops(snd_info_entry* entry, void* private_data,
                                         void (*read)(snd_info_entry*, snd_info_buffer*))
{
    // Fills in the read side alone. content must already be TEXT, and a writable entry still needs
    // its text.write and mode set by the caller.
    entry->private_data = private_data;
    entry->c.text.read = read;
}

}  // extern "C"
