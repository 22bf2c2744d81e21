// Sequencer clients, their ports and subscriptions, the system client, and
// event delivery between them.
#pragma once

#include "seq_memory.h"
#include <drelm/mutex.h>
#include <drelm/rwsem.h>
#include <drelm/bitmap.h>

extern "C" {

// ---- Ports and subscriptions ----

struct snd_seq_subscribers {
    snd_seq_port_subscribe info;
    list_head src_list;
    list_head dest_list;
    atomic_t ref_count;
};

struct snd_seq_port_subs_info {
    list_head list_head;
    unsigned int count;
    bool exclusive;
    rw_semaphore list_mutex;
    rwlock_t list_lock;
    int (*open)(void* private_data, snd_seq_port_subscribe* info);
    int (*close)(void* private_data, snd_seq_port_subscribe* info);
};

struct snd_seq_client_port {
    snd_seq_addr addr;
    module* owner;
    char name[64];
    list_head list;
    snd_use_lock_t use_lock;
    snd_seq_port_subs_info c_src;
    snd_seq_port_subs_info c_dest;
    int (*event_input)(snd_seq_event* ev, int direct, void* private_data, int atomic, int hop);
    void (*private_free)(void* private_data);
    void* private_data;
    bool callback_all;
    bool closing;
    bool timestamping;
    bool time_real;
    int time_queue;
    unsigned int capability;
    unsigned int type;
    int midi_channels;
    int midi_voices;
    int synth_voices;
};

struct snd_seq_client;

snd_seq_client_port* snd_seq_port_use_ptr(snd_seq_client* client, int num);
static inline void snd_seq_port_unlock(snd_seq_client_port* port) { snd_use_lock_free(&port->use_lock); }
snd_seq_client_port* snd_seq_port_query_nearest(snd_seq_client* client, snd_seq_port_info* pinfo);
snd_seq_client_port* snd_seq_create_port(snd_seq_client* client, int port_index);
int snd_seq_delete_port(snd_seq_client* client, int port);
int snd_seq_delete_all_ports(snd_seq_client* client);
int snd_seq_set_port_info(snd_seq_client_port* port, snd_seq_port_info* info);
int snd_seq_get_port_info(snd_seq_client_port* port, snd_seq_port_info* info);
int snd_seq_port_connect(snd_seq_client* caller, snd_seq_client* s, snd_seq_client_port* sp, snd_seq_client* d,
                         snd_seq_client_port* dp, snd_seq_port_subscribe* info);
int snd_seq_port_disconnect(snd_seq_client* caller, snd_seq_client* s, snd_seq_client_port* sp, snd_seq_client* d,
                            snd_seq_client_port* dp, snd_seq_port_subscribe* info);
// Copies the subscription to that destination; ENOENT when there is none.
int snd_seq_port_get_subscription(snd_seq_port_subs_info* src_grp, snd_seq_addr* dest_addr,
                                  snd_seq_port_subscribe* subs);
int check_subscription_permission(snd_seq_client* client, snd_seq_client_port* sport, snd_seq_client_port* dport,
                                  snd_seq_port_subscribe* subs);
int snd_seq_client_notify_subscription(int client, int port, snd_seq_port_subscribe* info, int evtype);

// ---- System client ----

int snd_seq_system_client_init(void);
void snd_seq_system_client_done(void);
void snd_seq_system_broadcast(int client, int port, int type);
int snd_seq_system_notify(int client, int port, snd_seq_event* ev);

// ---- Clients ----

struct snd_seq_user_client {
    file* f;
    snd_seq_fifo* fifo;
    int fifo_pool_size;
};

struct snd_seq_client {
    int type;
    bool accept_input;
    bool accept_output;
    char name[64];
    int number;
    unsigned int filter;
    DECLARE_BITMAP(event_filter, 256);
    snd_use_lock_t use_lock;
    int event_lost;
    int num_ports;
    list_head ports_list_head;
    rwlock_t ports_lock;
    mutex ports_mutex;
    snd_seq_pool* pool;
    // Held for reading while events are written into the output pool and
    // for writing while the pool is resized.
    rw_semaphore pool_sem;
    snd_seq_user_client user;
};

snd_seq_client* snd_seq_client_use_ptr(int clientid);
static inline void snd_seq_client_unlock(snd_seq_client* client) { snd_use_lock_free(&client->use_lock); }

int client_init_data(void);
snd_seq_client* seq_create_client1(int client_index, int poolsize);
void seq_free_client(snd_seq_client* client);
int snd_seq_client_enqueue_event(snd_seq_client* client, snd_seq_event* event, file* f, int blocking, int atomic,
                                 int hop);
int snd_seq_deliver_event(snd_seq_client* client, snd_seq_event* event, int atomic, int hop);
int snd_seq_dispatch_event(snd_seq_event_cell* cell, int atomic, int hop);
void get_client_info(snd_seq_client* cptr, snd_seq_client_info* info);
int check_event_type_and_length(snd_seq_event* ev);
// Counts a user client made by the device node; a client whose set-up
// failed is taken back out of the table and freed.
void snd_seq_client_count_user(void);
void seq_abandon_client(snd_seq_client* client);
int snd_seq_client_count(void);
extern mutex register_mutex;
void snd_seq_info_clients_read(snd_info_entry* entry, snd_info_buffer* buffer);

// ---- The device node (sound/core/seq/seq.cpp) ----

// Runs one request of the table for a client; arg is kernel memory.
long snd_seq_ioctl_locked(snd_seq_client* client, unsigned int cmd, void* arg);
int snd_sequencer_device_init(void);
void snd_sequencer_device_done(void);
int snd_seq_info_init(void);
void snd_seq_info_done(void);

}  // extern "C"
