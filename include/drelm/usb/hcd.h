// The host-controller framework: the records a controller driver fills
// (hc_driver) and gets (usb_hcd with its usb_bus), the calls that add and
// remove a controller, and the URB, root-hub and transaction-translator
// services the drivers call back into.
#pragma once

#include <drelm/usb.h>
#include <drelm/usb/ch11.h>
#include <drelm/interrupt.h>
#include <drelm/rwsem.h>
#include <drelm/timer.h>

extern "C" {
struct dma_pool;
struct platform_device;
struct usb_phy;
struct hc_driver;

// One USB bus: the first member of every usb_hcd.
struct usb_bus {
    device* controller;  // the host-controller device
    int busnum;          // 1..63; -1 until registered
    const char* bus_name;
    u8 uses_dma;
    u8 uses_pio_for_control;
    u8 otg_port;
    unsigned is_b_host : 1;
    unsigned b_hnp_enable : 1;
    unsigned no_stop_on_short : 1;
    unsigned sg_tablesize;
    int devnum_next;  // next address to try
    u32 devmap[4];    // addresses in use, bit n = address n
    usb_device* root_hub;
    usb_bus* hs_companion;
    list_head bus_list;
    int bandwidth_allocated;  // microseconds per frame
    int bandwidth_int_reqs;
    int bandwidth_isoc_reqs;
    unsigned resuming_ports;
};

#define USB_MAXBUS 64

// One host controller.
struct usb_hcd {
    usb_bus self;
    kref kref;
    const char* product_desc;
    int speed;  // HCD_USB11, HCD_USB2 or HCD_USB3
    char irq_descr[24];
    timer_list rh_timer;
    urb* status_urb;
    const hc_driver* driver;
    usb_phy* phy;
    unsigned long flags;
    unsigned rh_registered : 1;
    unsigned rh_pollable : 1;
    unsigned msix_enabled : 1;
    unsigned uses_new_polling : 1;
    unsigned wireless : 1;
    unsigned authorized_default : 1;
    unsigned has_tt : 1;
    unsigned int irq;
    void* regs;
    u32 rsrc_start;
    u32 rsrc_len;
    unsigned power_budget;
    mutex* bandwidth_mutex;
    usb_hcd* shared_hcd;
    usb_hcd* primary_hcd;
#define HCD_BUFFER_POOLS 4
    dma_pool* pool[HCD_BUFFER_POOLS];
    int state;
    unsigned long hcd_priv[0] __aligned(8);
};

// Bits of usb_hcd.flags, changed with atomic bit operations.
#define HCD_FLAG_HW_ACCESSIBLE 0
#define HCD_FLAG_POLL_RH 2
#define HCD_FLAG_POLL_PENDING 3
#define HCD_FLAG_WAKEUP_PENDING 4
#define HCD_FLAG_RH_RUNNING 5
#define HCD_FLAG_DEAD 6

#define HCD_HW_ACCESSIBLE(hcd) ((hcd)->flags & (1U << HCD_FLAG_HW_ACCESSIBLE))
#define HCD_POLL_RH(hcd) ((hcd)->flags & (1U << HCD_FLAG_POLL_RH))
#define HCD_POLL_PENDING(hcd) ((hcd)->flags & (1U << HCD_FLAG_POLL_PENDING))
#define HCD_WAKEUP_PENDING(hcd) ((hcd)->flags & (1U << HCD_FLAG_WAKEUP_PENDING))
#define HCD_RH_RUNNING(hcd) ((hcd)->flags & (1U << HCD_FLAG_RH_RUNNING))
#define HCD_DEAD(hcd) ((hcd)->flags & (1U << HCD_FLAG_DEAD))

// Values of usb_hcd.state.
#define __ACTIVE 0x01
#define __SUSPEND 0x04
#define __TRANSIENT 0x80
#define HC_STATE_HALT 0
#define HC_STATE_RUNNING (__ACTIVE)
#define HC_STATE_QUIESCING (__SUSPEND | __TRANSIENT | __ACTIVE)
#define HC_STATE_RESUMING (__SUSPEND | __TRANSIENT)
#define HC_STATE_SUSPENDED (__SUSPEND)
#define HC_IS_RUNNING(state) ((state) & __ACTIVE)
#define HC_IS_SUSPENDED(state) ((state) & __SUSPEND)

static inline usb_bus* hcd_to_bus(usb_hcd* hcd) { return &hcd->self; }
static inline usb_hcd* bus_to_hcd(usb_bus* bus) { return container_of(bus, usb_hcd, self); }

// The operations of one kind of controller; an empty slot is "not
// supported".
struct hc_driver {
    const char* description;
    const char* product_desc;
    size_t hcd_priv_size;
    irqreturn_t (*irq)(usb_hcd* hcd);
    int flags;
#define HCD_MEMORY 0x0001
#define HCD_LOCAL_MEM 0x0002
#define HCD_SHARED 0x0004
#define HCD_USB11 0x0010
#define HCD_USB2 0x0020
#define HCD_USB3 0x0040
#define HCD_MASK 0x0070
    int (*reset)(usb_hcd* hcd);
    int (*start)(usb_hcd* hcd);
    int (*pci_suspend)(usb_hcd* hcd, bool do_wakeup);
    int (*pci_resume)(usb_hcd* hcd, bool hibernated);
    void (*stop)(usb_hcd* hcd);
    void (*shutdown)(usb_hcd* hcd);
    int (*get_frame_number)(usb_hcd* hcd);
    int (*urb_enqueue)(usb_hcd* hcd, urb* urb, gfp_t mem_flags);
    int (*urb_dequeue)(usb_hcd* hcd, urb* urb, int status);
    int (*map_urb_for_dma)(usb_hcd* hcd, urb* urb, gfp_t mem_flags);
    void (*unmap_urb_for_dma)(usb_hcd* hcd, urb* urb);
    void (*endpoint_disable)(usb_hcd* hcd, usb_host_endpoint* ep);
    void (*endpoint_reset)(usb_hcd* hcd, usb_host_endpoint* ep);
    int (*hub_status_data)(usb_hcd* hcd, char* buf);
    int (*hub_control)(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength);
    int (*bus_suspend)(usb_hcd* hcd);
    int (*bus_resume)(usb_hcd* hcd);
    int (*start_port_reset)(usb_hcd* hcd, unsigned port_num);
    void (*relinquish_port)(usb_hcd* hcd, int port);
    int (*port_handed_over)(usb_hcd* hcd, int port);
    void (*clear_tt_buffer_complete)(usb_hcd* hcd, usb_host_endpoint* ep);
    int (*alloc_dev)(usb_hcd* hcd, usb_device* udev);
    void (*free_dev)(usb_hcd* hcd, usb_device* udev);
    int (*alloc_streams)(usb_hcd* hcd, usb_device* udev, usb_host_endpoint** eps, unsigned int num_eps,
                         unsigned int num_streams, gfp_t mem_flags);
    int (*free_streams)(usb_hcd* hcd, usb_device* udev, usb_host_endpoint** eps, unsigned int num_eps,
                        gfp_t mem_flags);
    int (*add_endpoint)(usb_hcd* hcd, usb_device* udev, usb_host_endpoint* ep);
    int (*drop_endpoint)(usb_hcd* hcd, usb_device* udev, usb_host_endpoint* ep);
    int (*check_bandwidth)(usb_hcd* hcd, usb_device* udev);
    void (*reset_bandwidth)(usb_hcd* hcd, usb_device* udev);
    int (*address_device)(usb_hcd* hcd, usb_device* udev);
    int (*update_hub_device)(usb_hcd* hcd, usb_device* hdev, usb_tt* tt, gfp_t mem_flags);
    int (*reset_device)(usb_hcd* hcd, usb_device* udev);
    int (*update_device)(usb_hcd* hcd, usb_device* udev);
    int (*set_usb2_hw_lpm)(usb_hcd* hcd, usb_device* udev, int enable);
    int (*enable_usb3_lpm_timeout)(usb_hcd* hcd, usb_device* udev, int state);
    int (*disable_usb3_lpm_timeout)(usb_hcd* hcd, usb_device* udev, int state);
    int (*find_raw_port_number)(usb_hcd* hcd, int port1);
};
static_assert(sizeof(hc_driver) == 42 * 4);

// A transaction translator of a high-speed hub.
struct usb_tt {
    usb_device* hub;  // null when the hub has none
    int multi;        // one TT per port
    unsigned think_time;  // nanoseconds
    spinlock_t lock;
    list_head clear_list;
    work_struct clear_work;
};

struct usb_tt_clear {
    list_head clear_list;
    unsigned tt;
    u16 devinfo;
    usb_hcd* hcd;
    usb_host_endpoint* ep;
};

// Creating, adding and removing controllers.
usb_hcd* usb_create_hcd(const hc_driver* driver, device* dev, const char* bus_name);
usb_hcd* usb_create_shared_hcd(const hc_driver* driver, device* dev, const char* bus_name,
                               usb_hcd* primary_hcd);
usb_hcd* usb_get_hcd(usb_hcd* hcd);
void usb_put_hcd(usb_hcd* hcd);
int usb_hcd_is_primary_hcd(usb_hcd* hcd);
int usb_add_hcd(usb_hcd* hcd, unsigned int irqnum, unsigned long irqflags);
void usb_remove_hcd(usb_hcd* hcd);
void usb_hc_died(usb_hcd* hcd);
irqreturn_t usb_hcd_irq(int irq, void* __hcd);
void usb_hcd_platform_shutdown(platform_device* dev);
void usb_hcd_start_port_resume(usb_bus* bus, int portnum);
void usb_hcd_end_port_resume(usb_bus* bus, int portnum);
int usb_hcd_find_raw_port_number(usb_hcd* hcd, int port1);

// The URB path.
int usb_hcd_link_urb_to_ep(usb_hcd* hcd, urb* urb);
int usb_hcd_check_unlink_urb(usb_hcd* hcd, urb* urb, int status);
void usb_hcd_unlink_urb_from_ep(usb_hcd* hcd, urb* urb);
void usb_hcd_giveback_urb(usb_hcd* hcd, urb* urb, int status);
int usb_hcd_map_urb_for_dma(usb_hcd* hcd, urb* urb, gfp_t mem_flags);
void usb_hcd_unmap_urb_for_dma(usb_hcd* hcd, urb* urb);
void usb_hcd_unmap_urb_setup_for_dma(usb_hcd* hcd, urb* urb);
int usb_hcd_submit_urb(urb* urb, gfp_t mem_flags);
int usb_hcd_unlink_urb(urb* urb, int status);
void usb_hcd_flush_endpoint(usb_device* udev, usb_host_endpoint* ep);
void usb_hcd_disable_endpoint(usb_device* udev, usb_host_endpoint* ep);
void usb_hcd_reset_endpoint(usb_device* udev, usb_host_endpoint* ep);
void usb_hcd_synchronize_unlinks(usb_device* udev);
int usb_hcd_alloc_bandwidth(usb_device* udev, usb_host_config* new_config, usb_host_interface* cur_alt,
                            usb_host_interface* new_alt);
int usb_hcd_get_frame_number(usb_device* udev);
int usb_alloc_streams(usb_interface* interface, usb_host_endpoint** eps, unsigned int num_eps,
                      unsigned int num_streams, gfp_t mem_flags);
void usb_free_streams(usb_interface* interface, usb_host_endpoint** eps, unsigned int num_eps,
                      gfp_t mem_flags);
long usb_calc_bus_time(int speed, int is_input, int isoc, int bytecount);

// The root hub.
void usb_hcd_poll_rh_status(usb_hcd* hcd);
void usb_hub_adjust_deviceremovable(usb_device* hdev, usb_hub_descriptor* desc);
void usb_wakeup_notification(usb_device* hdev, unsigned int portnum);

// Buffer pools of a controller.
int hcd_buffer_create(usb_hcd* hcd);
void hcd_buffer_destroy(usb_hcd* hcd);
void* hcd_buffer_alloc(usb_bus* bus, size_t size, gfp_t mem_flags, dma_addr_t* dma);
void hcd_buffer_free(usb_bus* bus, size_t size, void* addr, dma_addr_t dma);

// Shared state of the framework.
extern list_head usb_bus_list;
extern mutex usb_bus_list_lock;
extern wait_queue_head_t usb_kill_urb_queue;
// Held for writing by an EHCI start while it routes the ports to itself;
// USB 2.0 port resets hold it for reading.
extern rw_semaphore ehci_cf_port_reset_rwsem;
// Bit 0 UHCI, bit 1 OHCI, bit 2 EHCI: which controller drivers are loaded.
#define USB_UHCI_LOADED 0
#define USB_OHCI_LOADED 1
#define USB_EHCI_LOADED 2
extern unsigned long usb_hcds_loaded;

// Root-hub identity.
#define USB_ROOT_HUB_VENDOR 0xd7e1
#define KERNEL_NAME_FOR_USB "Drelm"
#define KERNEL_RELEASE_FOR_USB "3.9.6"
#define KERNEL_VERSION_BCD_FOR_USB 0x0309
}
