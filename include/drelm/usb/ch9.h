// The wire records of USB devices: standard requests, descriptors and their
// constants, and the small helpers that read endpoint descriptors.  These
// are little-endian byte layouts read from and sent to devices.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>

// bRequestType: direction, type, recipient.
#define USB_DIR_OUT 0
#define USB_DIR_IN 0x80
#define USB_TYPE_MASK (0x03 << 5)
#define USB_TYPE_STANDARD (0x00 << 5)
#define USB_TYPE_CLASS (0x01 << 5)
#define USB_TYPE_VENDOR (0x02 << 5)
#define USB_TYPE_RESERVED (0x03 << 5)
#define USB_RECIP_MASK 0x1f
#define USB_RECIP_DEVICE 0x00
#define USB_RECIP_INTERFACE 0x01
#define USB_RECIP_ENDPOINT 0x02
#define USB_RECIP_OTHER 0x03
#define USB_RECIP_PORT 0x04
#define USB_RECIP_RPIPE 0x05

// Standard requests.
#define USB_REQ_GET_STATUS 0x00
#define USB_REQ_CLEAR_FEATURE 0x01
#define USB_REQ_SET_FEATURE 0x03
#define USB_REQ_SET_ADDRESS 0x05
#define USB_REQ_GET_DESCRIPTOR 0x06
#define USB_REQ_SET_DESCRIPTOR 0x07
#define USB_REQ_GET_CONFIGURATION 0x08
#define USB_REQ_SET_CONFIGURATION 0x09
#define USB_REQ_GET_INTERFACE 0x0a
#define USB_REQ_SET_INTERFACE 0x0b
#define USB_REQ_SYNCH_FRAME 0x0c
#define USB_REQ_SET_SEL 0x30
#define USB_REQ_SET_ISOCH_DELAY 0x31

// Standard feature selectors.
#define USB_DEVICE_SELF_POWERED 0
#define USB_DEVICE_REMOTE_WAKEUP 1
#define USB_DEVICE_TEST_MODE 2
#define USB_ENDPOINT_HALT 0

// The 8-byte setup packet of a control transfer.
struct usb_ctrlrequest {
    u8 bRequestType;
    u8 bRequest;
    __le16 wValue;
    __le16 wIndex;
    __le16 wLength;
} __packed;
static_assert(sizeof(usb_ctrlrequest) == 8);

// Descriptor types.
#define USB_DT_DEVICE 0x01
#define USB_DT_CONFIG 0x02
#define USB_DT_STRING 0x03
#define USB_DT_INTERFACE 0x04
#define USB_DT_ENDPOINT 0x05
#define USB_DT_DEVICE_QUALIFIER 0x06
#define USB_DT_OTHER_SPEED_CONFIG 0x07
#define USB_DT_INTERFACE_POWER 0x08
#define USB_DT_OTG 0x09
#define USB_DT_DEBUG 0x0a
#define USB_DT_INTERFACE_ASSOCIATION 0x0b
#define USB_DT_BOS 0x0f
#define USB_DT_DEVICE_CAPABILITY 0x10
#define USB_DT_HUB 0x29
#define USB_DT_SS_HUB 0x2a
#define USB_DT_SS_ENDPOINT_COMP 0x30

// The common header of every descriptor.
struct usb_descriptor_header {
    u8 bLength;
    u8 bDescriptorType;
} __packed;

struct usb_device_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    __le16 bcdUSB;
    u8 bDeviceClass;
    u8 bDeviceSubClass;
    u8 bDeviceProtocol;
    u8 bMaxPacketSize0;
    __le16 idVendor;
    __le16 idProduct;
    __le16 bcdDevice;
    u8 iManufacturer;
    u8 iProduct;
    u8 iSerialNumber;
    u8 bNumConfigurations;
} __packed;
static_assert(sizeof(usb_device_descriptor) == 18);
#define USB_DT_DEVICE_SIZE 18

// Device and interface classes.
#define USB_CLASS_PER_INTERFACE 0
#define USB_CLASS_AUDIO 1
#define USB_CLASS_COMM 2
#define USB_CLASS_HID 3
#define USB_CLASS_PHYSICAL 5
#define USB_CLASS_STILL_IMAGE 6
#define USB_CLASS_PRINTER 7
#define USB_CLASS_MASS_STORAGE 8
#define USB_CLASS_HUB 9
#define USB_CLASS_CDC_DATA 0x0a
#define USB_CLASS_CSCID 0x0b
#define USB_CLASS_CONTENT_SEC 0x0d
#define USB_CLASS_VIDEO 0x0e
#define USB_CLASS_WIRELESS_CONTROLLER 0xe0
#define USB_CLASS_MISC 0xef
#define USB_CLASS_APP_SPEC 0xfe
#define USB_CLASS_VENDOR_SPEC 0xff
#define USB_SUBCLASS_VENDOR_SPEC 0xff

struct usb_config_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    __le16 wTotalLength;
    u8 bNumInterfaces;
    u8 bConfigurationValue;
    u8 iConfiguration;
    u8 bmAttributes;
    u8 bMaxPower;
} __packed;
static_assert(sizeof(usb_config_descriptor) == 9);
#define USB_DT_CONFIG_SIZE 9

#define USB_CONFIG_ATT_ONE (1 << 7)
#define USB_CONFIG_ATT_SELFPOWER (1 << 6)
#define USB_CONFIG_ATT_WAKEUP (1 << 5)

// A string descriptor: its length, type 3 and UTF-16LE code units.
struct usb_string_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    __le16 wData[1];
} __packed;

struct usb_interface_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    u8 bInterfaceNumber;
    u8 bAlternateSetting;
    u8 bNumEndpoints;
    u8 bInterfaceClass;
    u8 bInterfaceSubClass;
    u8 bInterfaceProtocol;
    u8 iInterface;
} __packed;
static_assert(sizeof(usb_interface_descriptor) == 9);
#define USB_DT_INTERFACE_SIZE 9

// An endpoint descriptor, stored in 9 bytes; only audio-class endpoints
// deliver the last two from the device.
struct usb_endpoint_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    u8 bEndpointAddress;
    u8 bmAttributes;
    __le16 wMaxPacketSize;
    u8 bInterval;
    u8 bRefresh;
    u8 bSynchAddress;
} __packed;
static_assert(sizeof(usb_endpoint_descriptor) == 9);
#define USB_DT_ENDPOINT_SIZE 7
#define USB_DT_ENDPOINT_AUDIO_SIZE 9

#define USB_ENDPOINT_NUMBER_MASK 0x0f
#define USB_ENDPOINT_DIR_MASK 0x80
#define USB_ENDPOINT_XFERTYPE_MASK 0x03
#define USB_ENDPOINT_XFER_CONTROL 0
#define USB_ENDPOINT_XFER_ISOC 1
#define USB_ENDPOINT_XFER_BULK 2
#define USB_ENDPOINT_XFER_INT 3
#define USB_ENDPOINT_MAXP_MASK 0x07ff

struct usb_ss_ep_comp_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    u8 bMaxBurst;
    u8 bmAttributes;
    __le16 wBytesPerInterval;
} __packed;
static_assert(sizeof(usb_ss_ep_comp_descriptor) == 6);
#define USB_DT_SS_EP_COMP_SIZE 6

struct usb_qualifier_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    __le16 bcdUSB;
    u8 bDeviceClass;
    u8 bDeviceSubClass;
    u8 bDeviceProtocol;
    u8 bMaxPacketSize0;
    u8 bNumConfigurations;
    u8 bRESERVED;
} __packed;
static_assert(sizeof(usb_qualifier_descriptor) == 10);

struct usb_interface_assoc_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    u8 bFirstInterface;
    u8 bInterfaceCount;
    u8 bFunctionClass;
    u8 bFunctionSubClass;
    u8 bFunctionProtocol;
    u8 iFunction;
} __packed;
static_assert(sizeof(usb_interface_assoc_descriptor) == 8);

struct usb_bos_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    __le16 wTotalLength;
    u8 bNumDeviceCaps;
} __packed;
static_assert(sizeof(usb_bos_descriptor) == 5);
#define USB_DT_BOS_SIZE 5

struct usb_dev_cap_header {
    u8 bLength;
    u8 bDescriptorType;
    u8 bDevCapabilityType;
} __packed;

#define USB_CAP_TYPE_WIRELESS_USB 1
#define USB_CAP_TYPE_EXT 2
#define USB_SS_CAP_TYPE 3
#define CONTAINER_ID_TYPE 4

struct usb_ext_cap_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    u8 bDevCapabilityType;
    __le32 bmAttributes;
} __packed;
#define USB_LPM_SUPPORT (1 << 1)

struct usb_ss_cap_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    u8 bDevCapabilityType;
    u8 bmAttributes;
    __le16 wSpeedSupported;
    u8 bFunctionalitySupport;
    u8 bU1devExitLat;
    __le16 bU2DevExitLat;
} __packed;
static_assert(sizeof(usb_ss_cap_descriptor) == 10);
#define USB_LTM_SUPPORT (1 << 1)

struct usb_ss_container_id_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    u8 bDevCapabilityType;
    u8 bReserved;
    u8 ContainerID[16];
} __packed;

// Device speeds, as the usb_device's speed field holds them.
enum usb_device_speed {
    USB_SPEED_UNKNOWN = 0,
    USB_SPEED_LOW,
    USB_SPEED_FULL,
    USB_SPEED_HIGH,
    USB_SPEED_WIRELESS,
    USB_SPEED_SUPER,
};

// Device states, as the usb_device's state field holds them.
enum usb_device_state {
    USB_STATE_NOTATTACHED = 0,
    USB_STATE_ATTACHED,
    USB_STATE_POWERED,
    USB_STATE_RECONNECTING,
    USB_STATE_UNAUTHENTICATED,
    USB_STATE_DEFAULT,
    USB_STATE_ADDRESS,
    USB_STATE_CONFIGURED,
    USB_STATE_SUSPENDED,
};

static inline int usb_endpoint_num(const usb_endpoint_descriptor* epd)
{
    return epd->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK;
}
static inline int usb_endpoint_type(const usb_endpoint_descriptor* epd)
{
    return epd->bmAttributes & USB_ENDPOINT_XFERTYPE_MASK;
}
static inline bool usb_endpoint_dir_in(const usb_endpoint_descriptor* epd)
{
    return (epd->bEndpointAddress & USB_ENDPOINT_DIR_MASK) == USB_DIR_IN;
}
static inline bool usb_endpoint_dir_out(const usb_endpoint_descriptor* epd)
{
    return (epd->bEndpointAddress & USB_ENDPOINT_DIR_MASK) == USB_DIR_OUT;
}
static inline bool usb_endpoint_xfer_bulk(const usb_endpoint_descriptor* epd)
{
    return usb_endpoint_type(epd) == USB_ENDPOINT_XFER_BULK;
}
static inline bool usb_endpoint_xfer_control(const usb_endpoint_descriptor* epd)
{
    return usb_endpoint_type(epd) == USB_ENDPOINT_XFER_CONTROL;
}
static inline bool usb_endpoint_xfer_int(const usb_endpoint_descriptor* epd)
{
    return usb_endpoint_type(epd) == USB_ENDPOINT_XFER_INT;
}
static inline bool usb_endpoint_xfer_isoc(const usb_endpoint_descriptor* epd)
{
    return usb_endpoint_type(epd) == USB_ENDPOINT_XFER_ISOC;
}
static inline bool usb_endpoint_is_bulk_in(const usb_endpoint_descriptor* epd)
{
    return usb_endpoint_xfer_bulk(epd) && usb_endpoint_dir_in(epd);
}
static inline bool usb_endpoint_is_bulk_out(const usb_endpoint_descriptor* epd)
{
    return usb_endpoint_xfer_bulk(epd) && usb_endpoint_dir_out(epd);
}
static inline bool usb_endpoint_is_int_in(const usb_endpoint_descriptor* epd)
{
    return usb_endpoint_xfer_int(epd) && usb_endpoint_dir_in(epd);
}
static inline bool usb_endpoint_is_int_out(const usb_endpoint_descriptor* epd)
{
    return usb_endpoint_xfer_int(epd) && usb_endpoint_dir_out(epd);
}
static inline int usb_endpoint_maxp(const usb_endpoint_descriptor* epd)
{
    return epd->wMaxPacketSize;
}
