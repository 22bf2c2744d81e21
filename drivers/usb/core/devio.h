// The records of usbfs device files shared by the file operations and the
// request interface.
#pragma once

#include "usb.h"

#include <drelm/cred.h>
#include <drelm/pid.h>
#include <drelm/usbdevice_fs.h>

struct file;

// One open usbfs file.
struct dev_state {
    list_head list;  // in the device's filelist; self-linked once the device is gone
    usb_device* dev;
    file* file;
    spinlock_t lock;
    list_head async_pending;
    list_head async_done;
    wait_queue_head_t wait;
    unsigned int discsignr;
    pid* disc_pid;
    const cred* cred;
    void* disccontext;
    unsigned long ifclaimed;
    u32 secid;
    u32 disabled_bulk_eps;
};

// One asynchronous URB submitted through a usbfs file.
struct async {
    list_head asynclist;
    dev_state* ps;
    pid* pid;
    const cred* cred;
    unsigned int signr;
    unsigned int ifnum;
    void* userbuffer;
    void* userurb;
    urb* urb;
    unsigned int mem_usage;
    int status;
    u32 secid;
    u8 bulk_addr;
    u8 bulk_status;
};

// The code of the signals usbfs sends, as the processor's user space
// numbers asynchronous I/O completion.
constexpr int USBFS_SI_ASYNCIO = -2;

enum snoop_when { SUBMIT, COMPLETE };

extern "C" {
extern bool usbfs_snoop;
int claimintf(dev_state* ps, unsigned int ifnum);
int releaseintf(dev_state* ps, unsigned int ifnum);
int checkintf(dev_state* ps, unsigned int ifnum);
int findintfep(usb_device* dev, unsigned int ep);
int check_ctrlrecip(dev_state* ps, unsigned int requesttype, unsigned int request, unsigned int index);
void destroy_async(dev_state* ps, list_head* list);
void destroy_async_on_interface(dev_state* ps, unsigned int ifnum);
void free_async(async* as);
long usbdev_ioctl(file* file, unsigned int cmd, unsigned long arg);
int usbfs_increase_memory_usage(unsigned amount);
void usbfs_decrease_memory_usage(unsigned amount);
void snoop_urb(usb_device* udev, void* userurb, int pipe, unsigned length, int timeout_or_status,
               snoop_when when, unsigned char* data, unsigned datalen);
}

static inline bool connected(dev_state* ps)
{
    return (!list_empty(&ps->list) && ps->dev->state != USB_STATE_NOTATTACHED);
}
