// Digital-TV adapters and their device nodes on major 212.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/wait.h>

extern "C" {
struct device;
struct file;
struct file_operations;
struct inode;
struct module;

#define DVB_MAJOR 212
#define DVB_MAX_ADAPTERS 8
#define DVB_MAX_IDS 256
#define DVB_UNSET (-1)

enum dvb_device_type {
    DVB_DEVICE_VIDEO = 0,
    DVB_DEVICE_AUDIO = 1,
    DVB_DEVICE_SEC = 2,
    DVB_DEVICE_FRONTEND = 3,
    DVB_DEVICE_DEMUX = 4,
    DVB_DEVICE_DVR = 5,
    DVB_DEVICE_CA = 6,
    DVB_DEVICE_NET = 7,
    DVB_DEVICE_OSD = 8,
};

struct dvb_device;

struct dvb_adapter {
    int num;
    list_head list_node;
    list_head device_list;
    const char* name;
    u8 proposed_mac[6];
    void* priv;
    device* device;
    module* module;
    int mfe_shared;
    dvb_device* mfe_dvbdev;
    mutex mfe_lock;
};

struct dvb_device {
    list_head list_node;
    const file_operations* fops;
    dvb_adapter* adapter;
    int type;
    int minor;
    u32 id;
    int readers;
    int writers;
    int users;
    wait_queue_head wait_queue;
    int (*kernel_ioctl)(file* f, unsigned int cmd, void* arg);
    void* priv;
};

extern int dvbdev_debug;

int dvb_register_adapter(dvb_adapter* adap, const char* name, module* module, device* parent,
                         const short* adapter_nums);
int dvb_unregister_adapter(dvb_adapter* adap);
int dvb_register_device(dvb_adapter* adap, dvb_device** pdvbdev, const dvb_device* tmpl, void* priv,
                        int type);
void dvb_unregister_device(dvb_device* dvbdev);
int dvb_generic_open(inode* ino, file* f);
int dvb_generic_release(inode* ino, file* f);
long dvb_generic_ioctl(file* f, unsigned int cmd, unsigned long arg);
int dvb_usercopy(file* f, unsigned int cmd, unsigned long arg,
                 int (*func)(file* f, unsigned int cmd, void* arg));
// The file operations' module reference dropped when an owner tears a node
// down under an open file.
void dvb_detach_fops(file* f);
}

// The ioctl request encoding of this processor: direction in the top three
// bits, the argument size in the 13 bits from bit 16.
namespace dvb_ioc {
constexpr unsigned NONE = 1, READ = 2, WRITE = 4;
constexpr unsigned dir(unsigned cmd) { return cmd >> 29; }
constexpr unsigned size(unsigned cmd) { return (cmd >> 16) & 0x1fff; }
}
