// What the files of the USB core share among themselves and with nobody
// else.
#pragma once

#include <drelm/usb.h>
#include <drelm/usb/hcd.h>
#include <drelm/spinlock.h>

// Ties the sources of the USB core together: the functions, tables and locks that one of them
// defines and others use, grouped by the source that defines them. All names have C linkage, so a
// definition compiled without this header would get a mangled name and fail to link. The inline
// helpers sort devices and drivers of the shared device model into their USB kinds. The structs
// named first are only forward declarations, which is enough for passing pointers.
struct usb_hub;
struct usb_port;
struct dev_state;

extern "C" {
// Types registered with the device model.
extern const device_type usb_device_type;
extern const device_type usb_if_device_type;
extern const device_type usb_ep_device_type;
extern const device_type usb_port_device_type;
extern usb_device_driver usb_generic_driver;
extern usb_driver usbfs_driver;
extern usb_driver hub_driver;
// No length is declared for these arrays, so whoever walks them relies on the device model's
// convention of a null entry at the end.
extern const attribute_group* usb_device_groups[];
extern const attribute_group* usb_interface_groups[];
extern const char* usbcore_name;
extern int nousb;

// Compares the address of the type object, not its contents, so there must be exactly one
// usb_device_type. Code handed a plain device should make such a test before using container_of to
// reach the USB structure around it. dev must not be null.
static inline bool is_usb_device(const device* dev) { return dev->type == &usb_device_type; }
static inline bool is_usb_interface(const device* dev) { return dev->type == &usb_if_device_type; }
static inline bool is_usb_endpoint(const device* dev) { return dev->type == &usb_ep_device_type; }
static inline bool is_usb_port(const device* dev) { return dev->type == &usb_port_device_type; }
// Valid only for a device_driver embedded in a usbdrv_wrap; for any other driver container_of
// would yield a pointer into unrelated memory. A nonzero result marks a driver that binds to whole
// devices, zero one that binds to interfaces.
static inline int is_usb_device_driver(device_driver* drv)
{
    return container_of(drv, usbdrv_wrap, driver)->for_devices;
}

// Descriptors (config.cpp).
int usb_get_configuration(usb_device* dev);
void usb_destroy_configuration(usb_device* dev);
int usb_get_bos_descriptor(usb_device* dev);
void usb_release_bos_descriptor(usb_device* dev);
// Has the form of a kref release callback, which kref_put runs when the last reference goes, so
// holders drop their reference and don't call it directly.
void usb_release_interface_cache(kref* ref);

// Messages and configurations (message.cpp).
int usb_get_device_descriptor(usb_device* dev, unsigned int size);
void usb_enable_endpoint(usb_device* dev, usb_host_endpoint* ep, bool reset_toggle);
void usb_enable_interface(usb_device* dev, usb_interface* intf, bool reset_toggles);
// Takes an endpoint address where usb_enable_endpoint takes the structure, so the direction is
// part of the number: 0x81 is IN endpoint 1 and 0x01 is OUT endpoint 1.
void usb_disable_endpoint(usb_device* dev, unsigned int epaddr, bool reset_hardware);
void usb_disable_interface(usb_device* dev, usb_interface* intf, bool reset_hardware);
void usb_disable_device(usb_device* dev, int skip_ep0);
void usb_release_interface(device* dev);
void usb_queue_reset_work(work_struct* work);

// Drivers (driver.cpp).
int usb_device_match(device* dev, device_driver* drv);
void usb_forced_unbind_intf(usb_interface* intf);
void usb_rebind_intf(usb_interface* intf);

// Generic driver, quirks, notifications (generic.cpp, quirks.cpp, notify.cpp).
int usb_choose_configuration(usb_device* udev);
void usb_detect_quirks(usb_device* udev);
void usb_detect_interface_quirks(usb_device* udev);
void usb_notify_add_device(usb_device* udev);
void usb_notify_remove_device(usb_device* udev);
void usb_notify_add_bus(usb_bus* ubus);
void usb_notify_remove_bus(usb_bus* ubus);
// Has no declared length; tables of usb_device_id end with an empty entry by convention.
extern const usb_device_id usb_quirk_list[];
extern const usb_device_id usb_interface_quirk_list[];

// sysfs and minors (sysfs.cpp, endpoint.cpp, file.cpp).
int usb_create_sysfs_dev_files(usb_device* dev);
void usb_remove_sysfs_dev_files(usb_device* dev);
void usb_create_sysfs_intf_files(usb_interface* intf);
void usb_remove_sysfs_intf_files(usb_interface* intf);
int usb_create_ep_devs(device* parent, usb_host_endpoint* endpoint, usb_device* udev);
void usb_remove_ep_devs(usb_host_endpoint* endpoint);
int usb_major_init(void);
void usb_major_cleanup(void);
ssize_t usb_descriptors_read(usb_device* udev, char* buf, loff_t off, size_t count);

// Requests to a device still at address 0, whatever its devnum holds.
#define usb_sndaddr0pipe() (PIPE_CONTROL << 30)
// Neither macro takes a device, so the address and endpoint fields of the pipe stay zero. The two
// differ only in USB_DIR_IN.
#define usb_rcvaddr0pipe() ((PIPE_CONTROL << 30) | USB_DIR_IN)

// Hub driver and enumeration (hub.cpp, hub_event.cpp, enumerate.cpp).
int usb_hub_init(void);
void usb_hub_cleanup(void);
void usb_kick_khubd(usb_device* hdev);
void usb_set_device_state(usb_device* udev, int new_state);
void usb_disconnect(usb_device** pdev);
int usb_new_device(usb_device* udev);
int usb_remove_device(usb_device* udev);
int usb_authorize_device(usb_device* udev);
int usb_deauthorize_device(usb_device* udev);
int usb_hub_claim_port(usb_device* hdev, unsigned port1, dev_state* owner);
int usb_hub_release_port(usb_device* hdev, unsigned port1, dev_state* owner);
void usb_hub_release_all_ports(usb_device* hdev, dev_state* owner);
bool usb_device_is_owned(usb_device* udev);
int usb_clear_port_feature(usb_device* hdev, int port1, int feature);
int usb_hub_set_port_power(usb_device* hdev, int port1, bool set);
void usb_set_hub_port_connect_type(usb_device* hdev, int port1, int type);
int usb_get_hub_port_connect_type(usb_device* hdev, int port1);
void usb_ep0_reinit(usb_device* udev);
int usb_disable_lpm(usb_device* udev);
void usb_enable_lpm(usb_device* udev);
int usb_unlocked_disable_lpm(usb_device* udev);
void usb_unlocked_enable_lpm(usb_device* udev);
int usb_disable_ltm(usb_device* udev);
void usb_enable_ltm(usb_device* udev);
// A spinlock, so its holder must not sleep, whereas usb_address0_mutex may be held across sleeping
// calls.
extern spinlock_t device_state_lock;
extern mutex usb_address0_mutex;

// usbfs (devio.cpp, devices.cpp).
int usb_devio_init(void);
void usb_devio_cleanup(void);
extern mutex usbfs_mutex;
extern const file_operations usbdev_file_operations;
extern const file_operations usbfs_devices_fops;
void usbfs_conn_disc_event(void);

// The host-controller framework (hcd.cpp, hcd_urb.cpp, rh.cpp).
extern spinlock_t hcd_root_hub_lock;
extern spinlock_t hcd_urb_list_lock;
int rh_urb_enqueue(usb_hcd* hcd, urb* u);
int usb_rh_urb_dequeue(usb_hcd* hcd, urb* u, int status);
void rh_timer_func(unsigned long data);
unsigned rh_string(int id, usb_hcd* hcd, u8* data, unsigned len);
}
