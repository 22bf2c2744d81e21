// HID profile sessions: the control socket's requests and records, and the
// session calls they lead to.
#pragma once

#include <net/bluetooth/bluetooth.h>

#define HIDPCONNADD 0x800448c8u
#define HIDPCONNDEL 0x800448c9u
#define HIDPGETCONNLIST 0x400448d2u
#define HIDPGETCONNINFO 0x400448d3u

#define HIDP_VIRTUAL_CABLE_UNPLUG 0
#define HIDP_BOOT_PROTOCOL_MODE 1
#define HIDP_BLUETOOTH_VENDOR_ID 9
#define HIDP_WAITING_FOR_RETURN 10
#define HIDP_WAITING_FOR_SEND_ACK 11

struct hidp_connadd_req {
    int ctrl_sock;
    int intr_sock;
    u16 parser;
    u16 rd_size;
    u8* rd_data;
    u8 country;
    u8 subclass;
    u16 vendor;
    u16 product;
    u16 version;
    u32 flags;
    u32 idle_to;
    char name[128];
};
static_assert(sizeof(hidp_connadd_req) == 160 && __builtin_offsetof(hidp_connadd_req, flags) == 24);

struct hidp_conndel_req {
    bdaddr_t bdaddr;
    u32 flags;
} __attribute__((aligned(4)));
static_assert(sizeof(hidp_conndel_req) == 12 && __builtin_offsetof(hidp_conndel_req, flags) == 8);

struct hidp_conninfo {
    bdaddr_t bdaddr;
    u32 flags;
    u16 state;
    u16 vendor;
    u16 product;
    u16 version;
    char name[128];
} __attribute__((aligned(4)));
static_assert(sizeof(hidp_conninfo) == 148 && __builtin_offsetof(hidp_conninfo, name) == 20);

struct hidp_connlist_req {
    u32 cnum;
    hidp_conninfo* ci;
};
static_assert(sizeof(hidp_connlist_req) == 8);

extern "C" {
int hidp_add_connection(hidp_connadd_req* req, socket* ctrl_sock, socket* intr_sock);
int hidp_del_connection(hidp_conndel_req* req);
int hidp_get_connlist(hidp_connlist_req* req);
int hidp_get_conninfo(hidp_conninfo* ci);
int hidp_init_sockets(void);
void hidp_cleanup_sockets(void);
}
