// The USB core as drivers see it: devices, interfaces and their descriptor
// copies, request blocks (URBs) and anchors, interface and device drivers,
// synchronous messages, scatter-gather requests and the class minors.
#pragma once

#include <drelm/usb/ch9.h>
#include <drelm/completion.h>
#include <drelm/device.h>
#include <drelm/kref.h>
#include <drelm/list.h>
#include <drelm/mod_devicetable.h>
#include <drelm/mutex.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>
#include <asm/atomic.h>

extern "C" {
struct usb_device;
struct usb_driver;
struct usb_bus;
struct usb_tt;
struct urb;
struct scatterlist;
struct file_operations;
struct notifier_block;
struct ep_device;
struct wusb_dev;

#define USB_MAXCONFIG 8
#define USB_MAXINTERFACES 32
#define USB_MAXIADS (USB_MAXINTERFACES / 2)
#define USB_MAXALTSETTING 128
#define USB_MAXENDPOINTS 30
#define USB_ALTSETTINGALLOC 4

// One endpoint of a device, endpoint 0 included.
struct usb_host_endpoint {
    usb_endpoint_descriptor desc;
    usb_ss_ep_comp_descriptor ss_ep_comp;
    list_head urb_list;  // URBs queued by the host-controller layer
    void* hcpriv;        // the controller's private endpoint state
    ep_device* ep_dev;   // the endpoint's sysfs device, or null
    unsigned char* extra;  // descriptors after the endpoint's own (into the raw data)
    int extralen;
    int enabled;
};

// One alternate setting of an interface.
struct usb_host_interface {
    usb_interface_descriptor desc;
    int extralen;
    unsigned char* extra;
    usb_host_endpoint* endpoint;  // bNumEndpoints records
    char* string;                 // cached iInterface text, or null
};

enum usb_interface_condition {
    USB_INTERFACE_UNBOUND = 0,
    USB_INTERFACE_BINDING,
    USB_INTERFACE_BOUND,
    USB_INTERFACE_UNBINDING,
};

// One interface of the active configuration.
struct usb_interface {
    usb_host_interface* altsetting;      // the interface cache's array
    usb_host_interface* cur_altsetting;  // the active setting
    unsigned num_altsetting;
    usb_interface_assoc_descriptor* intf_assoc;
    int minor;  // -1 without a USB class minor
    int condition;
    unsigned sysfs_files_created : 1;
    unsigned ep_devs_created : 1;
    unsigned unregistering : 1;
    unsigned needs_remote_wakeup : 1;
    unsigned needs_altsetting0 : 1;
    unsigned needs_binding : 1;
    unsigned reset_running : 1;
    unsigned resetting_device : 1;
    device dev;
    device* usb_dev;  // the class device of usb_register_dev
    atomic_t pm_usage_cnt;
    work_struct reset_ws;
};

static inline usb_interface* to_usb_interface(device* d) { return container_of(d, usb_interface, dev); }
static inline void* usb_get_intfdata(usb_interface* intf) { return dev_get_drvdata(&intf->dev); }
static inline void usb_set_intfdata(usb_interface* intf, void* data) { dev_set_drvdata(&intf->dev, data); }

// All alternate settings of one interface number in one configuration.
struct usb_interface_cache {
    unsigned num_altsetting;
    kref ref;
    usb_host_interface altsetting[0];
};

// One configuration of a device.
struct usb_host_config {
    usb_config_descriptor desc;
    char* string;
    usb_interface_assoc_descriptor* intf_assoc[USB_MAXIADS];
    usb_interface* interface[USB_MAXINTERFACES];
    usb_interface_cache* intf_cache[USB_MAXINTERFACES];
    unsigned char* extra;
    int extralen;
};

// The BOS descriptor set with its capabilities located.
struct usb_host_bos {
    usb_bos_descriptor* desc;
    usb_ext_cap_descriptor* ext_cap;
    usb_ss_cap_descriptor* ss_cap;
    usb_ss_container_id_descriptor* ss_id;
};

// A USB device, root hubs included.
struct usb_device {
    int devnum;  // address on the bus; negative once removed
    char devpath[16];
    u32 route;
    int state;  // enum usb_device_state
    int speed;  // enum usb_device_speed
    usb_tt* tt;
    int ttport;
    unsigned int toggle[2];  // data toggles: [0] IN, [1] OUT, bit per endpoint
    usb_device* parent;
    usb_bus* bus;
    usb_host_endpoint ep0;
    device dev;
    usb_device_descriptor descriptor;
    usb_host_bos* bos;
    usb_host_config* config;
    usb_host_config* actconfig;
    usb_host_endpoint* ep_in[16];
    usb_host_endpoint* ep_out[16];
    char** rawdescriptors;
    unsigned short bus_mA;
    u8 portnum;
    u8 level;
    unsigned can_submit : 1;
    unsigned persist_enabled : 1;
    unsigned have_langid : 1;
    unsigned authorized : 1;
    unsigned authenticated : 1;
    unsigned wusb : 1;
    unsigned lpm_capable : 1;
    unsigned usb2_hw_lpm_capable : 1;
    unsigned usb2_hw_lpm_enabled : 1;
    unsigned usb3_lpm_enabled : 1;
    int string_langid;
    char* product;
    char* manufacturer;
    char* serial;
    list_head filelist;  // usbfs files open on the device
    int maxchild;
    u32 quirks;
    atomic_t urbnum;
    unsigned long active_duration;
    wusb_dev* wusb_dev;
    int slot_id;
    int removable;  // enum usb_device_removable
    u32 u1_params[4];
    u32 u2_params[4];
    unsigned lpm_disable_count;
};

enum usb_device_removable {
    USB_DEVICE_REMOVABLE_UNKNOWN = 0,
    USB_DEVICE_REMOVABLE,
    USB_DEVICE_FIXED,
};

static inline usb_device* to_usb_device(device* d) { return container_of(d, usb_device, dev); }
static inline usb_device* interface_to_usbdev(usb_interface* intf)
{
    return to_usb_device(intf->dev.parent);
}

#define usb_lock_device(udev) device_lock(&(udev)->dev)
#define usb_unlock_device(udev) device_unlock(&(udev)->dev)
#define usb_trylock_device(udev) mutex_trylock(&(udev)->dev.mutex)

// Holds a USB device's lock (usb_lock_device) for the life of a scope.
class [[nodiscard]] usb_device_lock_guard {
public:
    explicit usb_device_lock_guard(usb_device* udev) : dev_(&udev->dev) { device_lock(dev_); }
    ~usb_device_lock_guard() { device_unlock(dev_); }
    usb_device_lock_guard(const usb_device_lock_guard&) = delete;
    usb_device_lock_guard& operator=(const usb_device_lock_guard&) = delete;

private:
    device* dev_;
};
static_assert(is_scope_holder_v<usb_device_lock_guard>);

usb_device* usb_alloc_dev(usb_device* parent, usb_bus* bus, unsigned port1);
usb_device* usb_get_dev(usb_device* udev);
void usb_put_dev(usb_device* udev);
usb_interface* usb_get_intf(usb_interface* intf);
void usb_put_intf(usb_interface* intf);
usb_interface* usb_ifnum_to_if(const usb_device* udev, unsigned ifnum);
usb_host_interface* usb_altnum_to_altsetting(const usb_interface* intf, unsigned altnum);
usb_host_interface* usb_find_alt_setting(usb_host_config* config, unsigned iface_num, unsigned alt_num);
usb_interface* usb_find_interface(usb_driver* drv, int minor);
int __usb_get_extra_descriptor(char* buffer, unsigned size, unsigned char type, void** ptr);
#define usb_get_extra_descriptor(ifpoint, type, ptr) \
    __usb_get_extra_descriptor((char*)(ifpoint)->extra, (ifpoint)->extralen, type, (void**)(ptr))
int usb_lock_device_for_reset(usb_device* udev, const usb_interface* iface);
int usb_get_current_frame_number(usb_device* udev);
int usb_disabled(void);
const char* usb_speed_string(int speed);

// Drivers: interface drivers bind to one interface each, device drivers to
// whole devices.
struct usb_dynids {
    spinlock_t lock;
    list_head list;
};

struct usb_dynid {
    list_head node;
    usb_device_id id;
};

struct usbdrv_wrap {
    device_driver driver;
    int for_devices;
};

struct usb_driver {
    const char* name;
    int (*probe)(usb_interface* intf, const usb_device_id* id);
    void (*disconnect)(usb_interface* intf);
    int (*unlocked_ioctl)(usb_interface* intf, unsigned int code, void* buf);
    int (*suspend)(usb_interface* intf, pm_message_t message);
    int (*resume)(usb_interface* intf);
    int (*reset_resume)(usb_interface* intf);
    int (*pre_reset)(usb_interface* intf);
    int (*post_reset)(usb_interface* intf);
    const usb_device_id* id_table;
    usb_dynids dynids;
    usbdrv_wrap drvwrap;
    unsigned int no_dynamic_id : 1;
    unsigned int supports_autosuspend : 1;
    unsigned int disable_hub_initiated_lpm : 1;
    unsigned int soft_unbind : 1;
};
#define to_usb_driver(d) container_of(d, usb_driver, drvwrap.driver)

struct usb_device_driver {
    const char* name;
    int (*probe)(usb_device* udev);
    void (*disconnect)(usb_device* udev);
    int (*suspend)(usb_device* udev, pm_message_t message);
    int (*resume)(usb_device* udev, pm_message_t message);
    usbdrv_wrap drvwrap;
    unsigned int supports_autosuspend : 1;
};
#define to_usb_device_driver(d) container_of(d, usb_device_driver, drvwrap.driver)

// A driver's request for a character-device minor of major 180.
struct usb_class_driver {
    const char* name;
    char* (*devnode)(device* dev, umode_t* mode);
    const file_operations* fops;
    int minor_base;
};

#define USB_MAJOR 180
#define USB_DEVICE_MAJOR 189

int usb_register_driver(usb_driver* driver, module* owner, const char* mod_name);
#define usb_register(driver) usb_register_driver(driver, nullptr, nullptr)
void usb_deregister(usb_driver* driver);
int usb_register_device_driver(usb_device_driver* driver, module* owner);
void usb_deregister_device_driver(usb_device_driver* driver);
int usb_register_dev(usb_interface* intf, usb_class_driver* class_driver);
void usb_deregister_dev(usb_interface* intf, usb_class_driver* class_driver);
int usb_driver_claim_interface(usb_driver* driver, usb_interface* intf, void* priv);
void usb_driver_release_interface(usb_driver* driver, usb_interface* intf);
const usb_device_id* usb_match_id(usb_interface* intf, const usb_device_id* id);
int usb_match_one_id(usb_interface* intf, const usb_device_id* id);
int usb_match_device(usb_device* udev, const usb_device_id* id);
int usb_match_one_id_intf(usb_device* udev, usb_host_interface* intf, const usb_device_id* id);
static inline int usb_interface_claimed(usb_interface* intf) { return intf->dev.driver != nullptr; }

// Id-table helpers.
#define USB_DEVICE(vend, prod) \
    .match_flags = USB_DEVICE_ID_MATCH_DEVICE, .idVendor = (vend), .idProduct = (prod)
#define USB_DEVICE_VER(vend, prod, lo, hi) \
    .match_flags = USB_DEVICE_ID_MATCH_DEVICE_AND_VERSION, .idVendor = (vend), .idProduct = (prod), \
    .bcdDevice_lo = (lo), .bcdDevice_hi = (hi)
#define USB_DEVICE_INFO(cl, sc, pr) \
    .match_flags = USB_DEVICE_ID_MATCH_DEV_INFO, .bDeviceClass = (cl), .bDeviceSubClass = (sc), \
    .bDeviceProtocol = (pr)
#define USB_INTERFACE_INFO(cl, sc, pr) \
    .match_flags = USB_DEVICE_ID_MATCH_INT_INFO, .bInterfaceClass = (cl), .bInterfaceSubClass = (sc), \
    .bInterfaceProtocol = (pr)
#define USB_VENDOR_AND_INTERFACE_INFO(vend, cl, sc, pr) \
    .match_flags = USB_DEVICE_ID_MATCH_INT_INFO | USB_DEVICE_ID_MATCH_VENDOR, .idVendor = (vend), \
    .bInterfaceClass = (cl), .bInterfaceSubClass = (sc), .bInterfaceProtocol = (pr)

// Configuration and interface changes (the caller holds the device lock).
int usb_set_configuration(usb_device* udev, int configuration);
int usb_set_interface(usb_device* udev, int ifnum, int alternate);
int usb_reset_configuration(usb_device* udev);
int usb_driver_set_configuration(usb_device* udev, int config);
void usb_reset_endpoint(usb_device* udev, unsigned int epaddr);
int usb_reset_device(usb_device* udev);
void usb_queue_reset_device(usb_interface* iface);

// Quirk bits of usb_device.quirks.
#define USB_QUIRK_STRING_FETCH_255 0x00000001
#define USB_QUIRK_RESET_RESUME 0x00000002
#define USB_QUIRK_NO_SET_INTF 0x00000004
#define USB_QUIRK_CONFIG_INTF_STRINGS 0x00000008
#define USB_QUIRK_RESET 0x00000010
#define USB_QUIRK_HONOR_BNUMINTERFACES 0x00000020
#define USB_QUIRK_DELAY_INIT 0x00000040

// Request blocks.
struct usb_iso_packet_descriptor {
    unsigned int offset;
    unsigned int length;
    unsigned int actual_length;
    int status;
};
static_assert(sizeof(usb_iso_packet_descriptor) == 16);

// A group of URBs a driver can cancel or wait for together.
struct usb_anchor {
    list_head urb_list;
    wait_queue_head_t wait;
    spinlock_t lock;
    unsigned int poisoned : 1;
};

static inline void init_usb_anchor(usb_anchor* anchor)
{
    INIT_LIST_HEAD(&anchor->urb_list);
    init_waitqueue_head(&anchor->wait);
    spin_lock_init(&anchor->lock);
    anchor->poisoned = 0;
}

typedef void (*usb_complete_t)(urb* urb);

struct urb {
    kref kref;
    void* hcpriv;       // not null exactly while queued at a controller
    atomic_t use_count;  // submissions in progress
    atomic_t reject;     // above 0 while submissions must fail
    int unlinked;        // status given by an unlink
    list_head urb_list;
    list_head anchor_list;
    usb_anchor* anchor;
    usb_device* dev;
    usb_host_endpoint* ep;
    unsigned int pipe;
    unsigned int stream_id;
    int status;
    unsigned int transfer_flags;
    void* transfer_buffer;
    dma_addr_t transfer_dma;
    scatterlist* sg;
    int num_mapped_sgs;
    int num_sgs;
    u32 transfer_buffer_length;
    u32 actual_length;
    unsigned char* setup_packet;
    dma_addr_t setup_dma;
    int start_frame;
    int number_of_packets;
    int interval;
    int error_count;
    void* context;
    usb_complete_t complete;
    usb_iso_packet_descriptor iso_frame_desc[0];
};

// Transfer flags.
#define URB_SHORT_NOT_OK 0x0001
#define URB_ISO_ASAP 0x0002
#define URB_NO_TRANSFER_DMA_MAP 0x0004
#define URB_NO_FSBR 0x0020
#define URB_ZERO_PACKET 0x0040
#define URB_NO_INTERRUPT 0x0080
#define URB_FREE_BUFFER 0x0100
#define URB_DIR_IN 0x0200
#define URB_DIR_OUT 0
#define URB_DIR_MASK URB_DIR_IN
#define URB_DMA_MAP_SINGLE 0x00010000
#define URB_DMA_MAP_PAGE 0x00020000
#define URB_DMA_MAP_SG 0x00040000
#define URB_MAP_LOCAL 0x00080000
#define URB_SETUP_MAP_SINGLE 0x00100000
#define URB_SETUP_MAP_LOCAL 0x00200000
#define URB_DMA_SG_COMBINED 0x00400000
#define URB_ALIGNED_TEMP_BUFFER 0x00800000

static inline int usb_urb_dir_in(const urb* u) { return (u->transfer_flags & URB_DIR_MASK) == URB_DIR_IN; }
static inline int usb_urb_dir_out(const urb* u) { return (u->transfer_flags & URB_DIR_MASK) == URB_DIR_OUT; }

static inline void usb_fill_control_urb(urb* u, usb_device* dev, unsigned int pipe, unsigned char* setup_packet,
                                        void* transfer_buffer, int buffer_length, usb_complete_t complete_fn,
                                        void* context)
{
    u->dev = dev;
    u->pipe = pipe;
    u->setup_packet = setup_packet;
    u->transfer_buffer = transfer_buffer;
    u->transfer_buffer_length = buffer_length;
    u->complete = complete_fn;
    u->context = context;
}

static inline void usb_fill_bulk_urb(urb* u, usb_device* dev, unsigned int pipe, void* transfer_buffer,
                                     int buffer_length, usb_complete_t complete_fn, void* context)
{
    u->dev = dev;
    u->pipe = pipe;
    u->transfer_buffer = transfer_buffer;
    u->transfer_buffer_length = buffer_length;
    u->complete = complete_fn;
    u->context = context;
}

// bInterval is turned into frames or microframes by the device's speed.
static inline void usb_fill_int_urb(urb* u, usb_device* dev, unsigned int pipe, void* transfer_buffer,
                                    int buffer_length, usb_complete_t complete_fn, void* context, int interval)
{
    u->dev = dev;
    u->pipe = pipe;
    u->transfer_buffer = transfer_buffer;
    u->transfer_buffer_length = buffer_length;
    u->complete = complete_fn;
    u->context = context;
    if (dev->speed == USB_SPEED_HIGH || dev->speed == USB_SPEED_SUPER)
        u->interval = 1 << (interval - 1);
    else
        u->interval = interval;
    u->start_frame = -1;
}

urb* usb_alloc_urb(int iso_packets, gfp_t mem_flags);
void usb_init_urb(urb* urb);
void usb_free_urb(urb* urb);
#define usb_put_urb usb_free_urb
urb* usb_get_urb(urb* urb);
int usb_submit_urb(urb* urb, gfp_t mem_flags);
int usb_unlink_urb(urb* urb);
void usb_kill_urb(urb* urb);
void usb_poison_urb(urb* urb);
void usb_unpoison_urb(urb* urb);
void usb_block_urb(urb* urb);
void usb_kill_anchored_urbs(usb_anchor* anchor);
void usb_poison_anchored_urbs(usb_anchor* anchor);
void usb_unpoison_anchored_urbs(usb_anchor* anchor);
void usb_unlink_anchored_urbs(usb_anchor* anchor);
void usb_scuttle_anchored_urbs(usb_anchor* anchor);
void usb_anchor_urb(urb* urb, usb_anchor* anchor);
void usb_unanchor_urb(urb* urb);
int usb_wait_anchor_empty_timeout(usb_anchor* anchor, unsigned int timeout);
urb* usb_get_from_anchor(usb_anchor* anchor);
int usb_anchor_empty(usb_anchor* anchor);

// DMA-consistent buffers from the controller's pools.
void* usb_alloc_coherent(usb_device* dev, size_t size, gfp_t mem_flags, dma_addr_t* dma);
void usb_free_coherent(usb_device* dev, size_t size, void* addr, dma_addr_t dma);

// Synchronous calls (process context only).
#define USB_CTRL_GET_TIMEOUT 5000
#define USB_CTRL_SET_TIMEOUT 5000

int usb_control_msg(usb_device* dev, unsigned int pipe, u8 request, u8 requesttype, u16 value, u16 index,
                    void* data, u16 size, int timeout);
int usb_interrupt_msg(usb_device* dev, unsigned int pipe, void* data, int len, int* actual_length,
                      int timeout);
int usb_bulk_msg(usb_device* dev, unsigned int pipe, void* data, int len, int* actual_length, int timeout);
int usb_get_descriptor(usb_device* dev, unsigned char desctype, unsigned char descindex, void* buf, int size);
int usb_get_status(usb_device* dev, int type, int target, void* data);
int usb_string(usb_device* dev, int index, char* buf, size_t size);
char* usb_cache_string(usb_device* udev, int index);
int usb_clear_halt(usb_device* dev, int pipe);

// A bulk or interrupt transfer over a scatter-gather list.
struct usb_sg_request {
    int status;
    size_t bytes;
    spinlock_t lock;
    usb_device* dev;
    int pipe;
    int entries;
    urb** urbs;
    int count;
    completion complete;
};

int usb_sg_init(usb_sg_request* io, usb_device* dev, unsigned pipe, unsigned period, scatterlist* sg,
                int nents, size_t length, gfp_t mem_flags);
void usb_sg_cancel(usb_sg_request* io);
void usb_sg_wait(usb_sg_request* io);

// Pipe words: type in bits 30-31, endpoint in 15-18, address in 8-14,
// direction in bit 7.
#define PIPE_ISOCHRONOUS 0
#define PIPE_INTERRUPT 1
#define PIPE_CONTROL 2
#define PIPE_BULK 3

#define usb_pipein(pipe) ((pipe) & USB_DIR_IN)
#define usb_pipeout(pipe) (!usb_pipein(pipe))
#define usb_pipedevice(pipe) (((pipe) >> 8) & 0x7f)
#define usb_pipeendpoint(pipe) (((pipe) >> 15) & 0xf)
#define usb_pipetype(pipe) (((pipe) >> 30) & 3)
#define usb_pipeisoc(pipe) (usb_pipetype((pipe)) == PIPE_ISOCHRONOUS)
#define usb_pipeint(pipe) (usb_pipetype((pipe)) == PIPE_INTERRUPT)
#define usb_pipecontrol(pipe) (usb_pipetype((pipe)) == PIPE_CONTROL)
#define usb_pipebulk(pipe) (usb_pipetype((pipe)) == PIPE_BULK)

// Data toggles, kept here for controllers that do not keep their own.
#define usb_gettoggle(dev, ep, out) (((dev)->toggle[out] >> (ep)) & 1)
#define usb_dotoggle(dev, ep, out) ((dev)->toggle[out] ^= (1 << (ep)))
#define usb_settoggle(dev, ep, out, bit) \
    ((dev)->toggle[out] = ((dev)->toggle[out] & ~(1 << (ep))) | ((bit) << (ep)))

static inline unsigned int __create_pipe(usb_device* dev, unsigned int endpoint)
{
    return ((unsigned)dev->devnum << 8) | (endpoint << 15);
}

#define usb_sndctrlpipe(dev, endpoint) ((PIPE_CONTROL << 30) | __create_pipe(dev, endpoint))
#define usb_rcvctrlpipe(dev, endpoint) ((PIPE_CONTROL << 30) | __create_pipe(dev, endpoint) | USB_DIR_IN)
#define usb_sndisocpipe(dev, endpoint) ((PIPE_ISOCHRONOUS << 30) | __create_pipe(dev, endpoint))
#define usb_rcvisocpipe(dev, endpoint) ((PIPE_ISOCHRONOUS << 30) | __create_pipe(dev, endpoint) | USB_DIR_IN)
#define usb_sndbulkpipe(dev, endpoint) ((PIPE_BULK << 30) | __create_pipe(dev, endpoint))
#define usb_rcvbulkpipe(dev, endpoint) ((PIPE_BULK << 30) | __create_pipe(dev, endpoint) | USB_DIR_IN)
#define usb_sndintpipe(dev, endpoint) ((PIPE_INTERRUPT << 30) | __create_pipe(dev, endpoint))
#define usb_rcvintpipe(dev, endpoint) ((PIPE_INTERRUPT << 30) | __create_pipe(dev, endpoint) | USB_DIR_IN)

static inline usb_host_endpoint* usb_pipe_endpoint(usb_device* dev, unsigned int pipe)
{
    usb_host_endpoint** eps = usb_pipein(pipe) ? dev->ep_in : dev->ep_out;
    return eps[usb_pipeendpoint(pipe)];
}

static inline u16 usb_maxpacket(usb_device* udev, int pipe, int is_out)
{
    usb_host_endpoint* ep = (is_out ? udev->ep_out : udev->ep_in)[usb_pipeendpoint(pipe)];
    if (!ep)
        return 0;
    return ep->desc.wMaxPacketSize;
}

// The notifier chain of device and bus arrivals and departures.
#define USB_DEVICE_ADD 0x0001
#define USB_DEVICE_REMOVE 0x0002
#define USB_BUS_ADD 0x0003
#define USB_BUS_REMOVE 0x0004
void usb_register_notify(notifier_block* nb);
void usb_unregister_notify(notifier_block* nb);

// Hub-level services drivers use.
usb_device* usb_hub_find_child(usb_device* hdev, int port1);
#define usb_hub_for_each_child(hdev, port1, child)                                              \
    for (port1 = 1, child = usb_hub_find_child(hdev, port1); port1 <= (hdev)->maxchild;        \
         child = usb_hub_find_child(hdev, ++port1))                                             \
        if (!child) continue; else
int usb_hub_clear_tt_buffer(urb* urb);

extern bus_type usb_bus_type;
}
