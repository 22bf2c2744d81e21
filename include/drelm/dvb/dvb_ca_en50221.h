// Common-interface CAM slots: the physical and link layers of each slot and
// the "ca" node that carries whole messages.
#pragma once

#include <drelm/dvb/dvbdev.h>

extern "C" {
#define CA_POLL_MODULE_PRESENT 1
#define CA_POLL_MODULE_CHANGED 2
#define CA_POLL_MODULE_READY 4

#define CA_FLAG_IRQ_MODULE_CHANGE 1
#define CA_FLAG_IRQ_FREE 2
#define CA_FLAG_IRQ_DATA 4

#define CA_MODULE_REMOVED 0
#define CA_MODULE_INSERTED 1

struct dvb_ca_en50221 {
    module* owner;
    int (*read_attribute_mem)(dvb_ca_en50221* ca, int slot, int address);
    int (*write_attribute_mem)(dvb_ca_en50221* ca, int slot, int address, u8 value);
    int (*read_cam_control)(dvb_ca_en50221* ca, int slot, u8 address);
    int (*write_cam_control)(dvb_ca_en50221* ca, int slot, u8 address, u8 value);
    int (*slot_reset)(dvb_ca_en50221* ca, int slot);
    int (*slot_shutdown)(dvb_ca_en50221* ca, int slot);
    int (*slot_ts_enable)(dvb_ca_en50221* ca, int slot);
    int (*poll_slot_status)(dvb_ca_en50221* ca, int slot, int open);
    void* data;
    void* priv;
};

struct ca_caps {
    unsigned int slot_num;
    unsigned int slot_type;
    unsigned int descr_num;
    unsigned int descr_type;
};
static_assert(sizeof(ca_caps) == 16);

struct ca_slot_info {
    int num;
    int type;
    unsigned int flags;
};
static_assert(sizeof(ca_slot_info) == 12);

#define CA_SLOT_LINK_LAYER 2
#define CA_SLOT_MODULE_PRESENT 1
#define CA_SLOT_MODULE_READY 2

#define CA_REQ_RESET 0x20006f80u
#define CA_REQ_GET_CAPS 0x40106f81u
#define CA_REQ_GET_SLOT_INFO 0x400c6f82u

extern int dvb_ca_en50221_debug;

int dvb_ca_en50221_init(dvb_adapter* dvb_adapter, dvb_ca_en50221* ca, int flags, int slot_count);
void dvb_ca_en50221_release(dvb_ca_en50221* ca);
void dvb_ca_en50221_camchange_irq(dvb_ca_en50221* pubca, int slot, int change_type);
void dvb_ca_en50221_camready_irq(dvb_ca_en50221* pubca, int slot);
void dvb_ca_en50221_frda_irq(dvb_ca_en50221* ca, int slot);
}
