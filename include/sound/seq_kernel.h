// What drivers use of the MIDI sequencer: kernel clients, their ports and
// events, and the sequencer-device registry that pairs a card's devices
// with the back-end drivers for them.
#pragma once

#include <sound/asequencer.h>
#include <sound/core.h>

extern "C" {

struct poll_table_struct;
typedef poll_table_struct poll_table;

// The hooks a kernel client gives for one of its ports.
struct snd_seq_port_callback {
    module* owner;
    void* private_data;
    int (*subscribe)(void* private_data, snd_seq_port_subscribe* info);
    int (*unsubscribe)(void* private_data, snd_seq_port_subscribe* info);
    int (*use)(void* private_data, snd_seq_port_subscribe* info);
    int (*unuse)(void* private_data, snd_seq_port_subscribe* info);
    int (*event_input)(snd_seq_event* ev, int direct, void* private_data, int atomic, int hop);
    void (*private_free)(void* private_data);
    unsigned int callback_all;
};

constexpr int SNDRV_SEQ_MAX_QUEUES = 8;
constexpr int SNDRV_SEQ_MAX_CLIENTS = 192;
constexpr int SNDRV_SEQ_MAX_PORTS = 254;
constexpr int SNDRV_SEQ_MAX_EVENTS = 2000;
constexpr int SNDRV_SEQ_MAX_CLIENT_PORTS = 253;
constexpr int SNDRV_SEQ_GLOBAL_CLIENTS = 16;
constexpr int SNDRV_SEQ_CLIENTS_PER_CARD = 4;
constexpr int SNDRV_SEQ_DYNAMIC_CLIENTS_BEGIN = 128;
constexpr int SNDRV_SEQ_MAX_HOPS = 10;

__printf(3, 4) int snd_seq_create_kernel_client(snd_card* card, int client_index, const char* name_fmt, ...);
int snd_seq_delete_kernel_client(int client);
int snd_seq_kernel_client_enqueue(int client, snd_seq_event* ev, int atomic, int hop);
int snd_seq_kernel_client_enqueue_blocking(int client, snd_seq_event* ev, file* f, int atomic, int hop);
int snd_seq_kernel_client_dispatch(int client, snd_seq_event* ev, int atomic, int hop);
int snd_seq_kernel_client_ctl(int client, unsigned int cmd, void* arg);
int snd_seq_kernel_client_write_poll(int client, file* f, poll_table* wait);
int snd_seq_set_queue_tempo(int client, snd_seq_queue_tempo* tempo);

int snd_seq_event_port_attach(int client, snd_seq_port_callback* pcbp, int cap, int type, int midi_channels,
                              int midi_voices, const char* portname);
int snd_seq_event_port_detach(int client, int port);

// Variable-length event data: walked piece by piece, or copied out whole
// (in_kernel: the buffer is kernel memory; size_aligned > 0 rounds the
// room taken up to a multiple of it).
typedef int (*snd_seq_dump_func_t)(void* ptr, void* buf, int count);
int snd_seq_dump_var_event(const snd_seq_event* event, snd_seq_dump_func_t func, void* private_data);
int snd_seq_expand_var_event(const snd_seq_event* event, int count, char* buf, int in_kernel, int size_aligned);

// ---- Sequencer devices of a card ----

constexpr int ID_LEN = 32;

struct snd_seq_device {
    snd_card* card;
    int device;
    char id[ID_LEN];
    char name[80];
    int argsize;
    void* driver_data;
    int status;
    void* private_data;
    void (*private_free)(snd_seq_device* device);
    list_head list;
};

constexpr int SNDRV_SEQ_DEVICE_FREE = 0, SNDRV_SEQ_DEVICE_REGISTERED = 1;

struct snd_seq_dev_ops {
    int (*init_device)(snd_seq_device* dev);
    int (*free_device)(snd_seq_device* dev);
};

// The argument area follows the record.
static inline void* SNDRV_SEQ_DEVICE_ARGPTR(snd_seq_device* dev) { return (void*)(dev + 1); }

int snd_seq_device_new(snd_card* card, int device, const char* id, int argsize, snd_seq_device** result);
int snd_seq_device_free(snd_seq_device* dev);
int snd_seq_device_register_driver(const char* id, snd_seq_dev_ops* entry, int argsize);
int snd_seq_device_unregister_driver(const char* id);
void snd_seq_device_load_drivers(void);
void snd_seq_autoload_lock(void);
void snd_seq_autoload_unlock(void);

}  // extern "C"
