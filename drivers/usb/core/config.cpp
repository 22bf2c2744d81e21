// Reading a device's configuration descriptor sets into host-side records,
// repairing or skipping what is malformed, and the BOS descriptor set.
#include "usb.h"

#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constexpr const char* plural(int n) { return n == 1 ? "" : "s"; }

// Skips whole descriptors until one of the two types, or the end; returns
// the bytes skipped and how many descriptors were passed.
int find_next_descriptor(unsigned char* buffer, int size, int dt1, int dt2, int* num_skipped)
{
    unsigned char* buffer0 = buffer;
    int n = 0;
    // The walk trusts bLength completely: a zero length would loop forever and an oversized one
    // would run past the buffer. usb_parse_configuration therefore checks the length of each
    // descriptor before any caller gets here, which also means size ends at exactly 0 when neither
    // type is found.
    while (size > 0) {
        auto* h = (usb_descriptor_header*)buffer;
        if (h->bDescriptorType == dt1 || h->bDescriptorType == dt2)
            break;
        buffer += h->bLength;
        size -= h->bLength;
        ++n;
    }
    if (num_skipped)
        *num_skipped = n;
    return buffer - buffer0;
}

// Fills ep->ss_ep_comp from the descriptor that directly follows a SuperSpeed endpoint. The
// device's bytes are copied first and out-of-range fields are then corrected in the copy only, so
// the raw buffer keeps what the device sent. Nothing here fails: a missing or bad companion costs
// a warning, not the endpoint.
void usb_parse_ss_endpoint_companion(device* ddev, int cfgno, int inum, int asnum, usb_host_endpoint* ep,
                                     unsigned char* buffer, int size)
{
    auto* desc = (usb_ss_ep_comp_descriptor*)buffer;
    // The size test has to come first, because at the end of the configuration there may be no
    // bytes left to read a type from.
    if (size < USB_DT_SS_EP_COMP_SIZE || desc->bDescriptorType != USB_DT_SS_ENDPOINT_COMP) {
        dev_warn(ddev,
                 "No SuperSpeed endpoint companion for config %d  interface %d altsetting %d ep %d: using "
                 "minimum values\n",
                 cfgno, inum, asnum, ep->desc.bEndpointAddress);
        // The endpoint array was zeroed when usb_parse_interface allocated it, so the burst and
        // attribute fields not set here stay 0. Periodic endpoints also need a byte budget per
        // interval, and one packet is the least that is useful.
        ep->ss_ep_comp.bLength = USB_DT_SS_EP_COMP_SIZE;
        ep->ss_ep_comp.bDescriptorType = USB_DT_SS_ENDPOINT_COMP;
        if (usb_endpoint_xfer_isoc(&ep->desc) || usb_endpoint_xfer_int(&ep->desc))
            ep->ss_ep_comp.wBytesPerInterval = ep->desc.wMaxPacketSize;
        return;
    }
    memcpy(&ep->ss_ep_comp, desc, USB_DT_SS_EP_COMP_SIZE);

    // bMaxBurst holds the number of packets in a burst minus one, so 15 stands for 16 packets.
    // Control endpoints do not burst, which leaves 0 as their only valid value.
    if (usb_endpoint_xfer_control(&ep->desc) && desc->bMaxBurst != 0) {
        dev_warn(ddev,
                 "Control endpoint with bMaxBurst = %d in config %d interface %d altsetting %d ep %d: "
                 "setting to zero\n",
                 desc->bMaxBurst, cfgno, inum, asnum, ep->desc.bEndpointAddress);
        ep->ss_ep_comp.bMaxBurst = 0;
    } else if (desc->bMaxBurst > 15) {
        dev_warn(ddev,
                 "Endpoint with bMaxBurst = %d in config %d interface %d altsetting %d ep %d: setting to 15\n",
                 desc->bMaxBurst, cfgno, inum, asnum, ep->desc.bEndpointAddress);
        ep->ss_ep_comp.bMaxBurst = 15;
    }

    // The meaning of bmAttributes depends on the transfer type. For bulk it is the exponent of the
    // stream count, so 16 gives 65536 streams; for isochronous it is the number of bursts per
    // interval minus one, so 2 gives three bursts; for control and interrupt it has to be 0.
    if ((usb_endpoint_xfer_control(&ep->desc) || usb_endpoint_xfer_int(&ep->desc)) && desc->bmAttributes != 0) {
        dev_warn(ddev,
                 "%s endpoint with bmAttributes = %d in config %d interface %d altsetting %d ep %d: setting "
                 "to zero\n",
                 usb_endpoint_xfer_control(&ep->desc) ? "Control" : "Int", desc->bmAttributes, cfgno, inum,
                 asnum, ep->desc.bEndpointAddress);
        ep->ss_ep_comp.bmAttributes = 0;
    } else if (usb_endpoint_xfer_bulk(&ep->desc) && desc->bmAttributes > 16) {
        dev_warn(ddev,
                 "Bulk endpoint with more than 65536 streams in config %d interface %d altsetting %d ep %d: "
                 "setting to max\n",
                 cfgno, inum, asnum, ep->desc.bEndpointAddress);
        ep->ss_ep_comp.bmAttributes = 16;
    } else if (usb_endpoint_xfer_isoc(&ep->desc) && desc->bmAttributes + 1 > 3) {
        dev_warn(ddev,
                 "Isoc endpoint has Mult of %d in config %d interface %d altsetting %d ep %d: setting to 3\n",
                 desc->bmAttributes + 1, cfgno, inum, asnum, ep->desc.bEndpointAddress);
        ep->ss_ep_comp.bmAttributes = 2;
    }

    // The largest amount a periodic endpoint can move in one interval is packets per burst, times
    // bursts, times packet size. An isochronous endpoint with bMaxBurst 3, bmAttributes 1 and
    // 1024-byte packets gets 4 * 2 * 1024 = 8192. The value for control and bulk is larger than a
    // 16-bit wBytesPerInterval can hold, so the check below never fires for them, and its message
    // needs to tell only Isoc from Int.
    unsigned max_tx;
    if (usb_endpoint_xfer_isoc(&ep->desc))
        max_tx = (desc->bMaxBurst + 1) * (desc->bmAttributes + 1) * ep->desc.wMaxPacketSize;
    else if (usb_endpoint_xfer_int(&ep->desc))
        max_tx = ep->desc.wMaxPacketSize * (desc->bMaxBurst + 1);
    else
        max_tx = 999999;
    if (desc->wBytesPerInterval > max_tx) {
        dev_warn(ddev,
                 "%s endpoint with wBytesPerInterval of %d in config %d interface %d altsetting %d ep %d: "
                 "setting to %d\n",
                 usb_endpoint_xfer_isoc(&ep->desc) ? "Isoc" : "Int", desc->wBytesPerInterval, cfgno, inum,
                 asnum, ep->desc.bEndpointAddress, max_tx);
        ep->ss_ep_comp.wBytesPerInterval = max_tx;
    }
}

// Parses one endpoint descriptor plus everything up to the next endpoint or interface descriptor,
// and returns the bytes consumed. A rejected endpoint is skipped rather than reported as an error,
// and the count returned still covers it. The result is at least bLength, which was checked to be
// 2 or more, so the loop in usb_parse_interface moves forward on each call.
int usb_parse_endpoint(usb_device* udev, int cfgno, int inum, int asnum, usb_host_interface* ifp, int num_ep,
                       unsigned char* buffer, int size)
{
    device* ddev = &udev->dev;
    unsigned char* buffer0 = buffer;
    auto* d = (usb_endpoint_descriptor*)buffer;
    int n, i, j, retval;

    // Stepping over the descriptor before validating it lets the skip path below start its search
    // at the following descriptor instead of finding this same endpoint again.
    buffer += d->bLength;
    size -= d->bLength;

    // Audio endpoints carry two extra bytes after the standard fields. n limits the copy below to
    // a size the descriptor really has, and a longer descriptor is cut to the audio size, so the
    // copy cannot overrun endpoint->desc.
    if (d->bLength >= USB_DT_ENDPOINT_AUDIO_SIZE) {
        n = USB_DT_ENDPOINT_AUDIO_SIZE;
    } else if (d->bLength >= USB_DT_ENDPOINT_SIZE) {
        n = USB_DT_ENDPOINT_SIZE;
    } else {
        dev_warn(ddev,
                 "config %d interface %d altsetting %d has an invalid endpoint descriptor of length %d, "
                 "skipping\n",
                 cfgno, inum, asnum, d->bLength);
        goto skip_to_next_endpoint_or_interface_descriptor;
    }

    // With the direction bit removed, a valid address is 1 to 15. Zero is the default control
    // endpoint, which has no descriptor of its own, and 16 or more means that reserved bits are
    // set: 0x81 gives 1 and passes, 0x91 gives 17 and is skipped.
    i = d->bEndpointAddress & ~USB_ENDPOINT_DIR_MASK;
    if (i >= 16 || i == 0) {
        dev_warn(ddev,
                 "config %d interface %d altsetting %d has an invalid endpoint with address 0x%X, skipping\n",
                 cfgno, inum, asnum, d->bEndpointAddress);
        goto skip_to_next_endpoint_or_interface_descriptor;
    }

    // num_ep is the length of the array that usb_parse_interface allocated, so this keeps surplus
    // endpoint descriptors from being written past its end.
    if (ifp->desc.bNumEndpoints >= num_ep)
        goto skip_to_next_endpoint_or_interface_descriptor;

    {
        // The enclosing braces end this variable's scope before the label below; C++ does not let
        // a goto jump past an initialised declaration into its scope.
        usb_host_endpoint* endpoint = &ifp->endpoint[ifp->desc.bNumEndpoints];
        ++ifp->desc.bNumEndpoints;
        memcpy(&endpoint->desc, d, n);
        INIT_LIST_HEAD(&endpoint->urb_list);

        // i and j are the lowest and highest accepted bInterval and n is the replacement. For
        // control and bulk the range 0 to 255 covers every byte value, so the check below cannot
        // fail and n, which still holds the copy length, is not used as an interval.
        i = 0;
        j = 255;
        if (usb_endpoint_xfer_int(d)) {
            i = 1;
            switch (udev->speed) {
            case USB_SPEED_SUPER:
            case USB_SPEED_HIGH:
                // At these speeds bInterval is an exponent, with a period of 2^(bInterval-1)
                // microframes, but some devices give a plain count of milliseconds. Multiplying by
                // 8 turns that into microframes and fls finds the exponent: 32 becomes 256, and
                // fls gives 9, which is 2^8 microframes or 32 ms. A bInterval of 0 makes fls
                // return 0, and 9 is used instead.
                n = fls(d->bInterval * 8);
                if (n == 0)
                    n = 9;
                j = 16;
                break;
            default:
                // At the other speeds bInterval counts frames of 1 ms and the range stays 1 to
                // 255, so only 0 is replaced, by 32 ms.
                n = 32;
                break;
            }
        } else if (usb_endpoint_xfer_isoc(d)) {
            i = 1;
            j = 16;
            // Isochronous intervals are exponents at full speed as well: 9 gives 2^8 microframes
            // at high speed and 6 gives 2^5 frames at full speed, both 32 ms.
            n = udev->speed == USB_SPEED_HIGH ? 9 : 6;
        }
        if (d->bInterval < i || d->bInterval > j) {
            dev_warn(ddev,
                     "config %d interface %d altsetting %d endpoint 0x%X has an invalid bInterval %d, "
                     "changing to %d\n",
                     cfgno, inum, asnum, d->bEndpointAddress, d->bInterval, n);
            endpoint->desc.bInterval = n;
        }

        // Bulk transfers are not allowed at low speed, so the endpoint is presented as an
        // interrupt endpoint polled every frame, with packets cut to the low-speed limit of 8
        // bytes. Only the copy changes; d still reads as bulk in the tests that follow.
        if (udev->speed == USB_SPEED_LOW && usb_endpoint_xfer_bulk(d)) {
            dev_warn(ddev, "config %d interface %d altsetting %d endpoint 0x%X is Bulk; changing to Interrupt\n",
                     cfgno, inum, asnum, d->bEndpointAddress);
            endpoint->desc.bmAttributes = USB_ENDPOINT_XFER_INT;
            endpoint->desc.bInterval = 1;
            if (endpoint->desc.wMaxPacketSize > 8)
                endpoint->desc.wMaxPacketSize = 8;
        }

        // High-speed bulk endpoints must use 512-byte packets. This one only warns and leaves the
        // value as it is. The mask drops the bits above the packet size.
        if (udev->speed == USB_SPEED_HIGH && usb_endpoint_xfer_bulk(d)) {
            unsigned maxp = endpoint->desc.wMaxPacketSize & 0x07ff;
            if (maxp != 512)
                dev_warn(ddev, "config %d interface %d altsetting %d bulk endpoint 0x%X has invalid maxpacket %d\n",
                         cfgno, inum, asnum, d->bEndpointAddress, maxp);
        }

        // buffer is already past the endpoint descriptor, where a companion has to be. It is not
        // consumed here, so it also remains part of the extra bytes recorded next.
        if (udev->speed == USB_SPEED_SUPER)
            usb_parse_ss_endpoint_companion(ddev, cfgno, inum, asnum, endpoint, buffer, size);

        // extra is a pointer into the raw configuration buffer, not a copy, so it is valid only as
        // long as dev->rawdescriptors holds that buffer.
        endpoint->extra = buffer;
        i = find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, &n);
        endpoint->extralen = i;
        retval = buffer - buffer0 + i;
        return retval;
    }

skip_to_next_endpoint_or_interface_descriptor:
    i = find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, nullptr);
    return buffer - buffer0 + i;
}

// Parses one altsetting with its endpoints into the cache entry of its interface and returns the
// bytes consumed, or -ENOMEM. inums and nalts come from the first pass of usb_parse_configuration:
// inums maps an interface number to a slot, and nalts gives how many altsettings that slot has
// room for. Unusable altsettings are skipped whole, together with their endpoints.
int usb_parse_interface(usb_device* udev, int cfgno, usb_host_config* config, unsigned char* buffer, int size,
                        u8 inums[], u8 nalts[])
{
    device* ddev = &udev->dev;
    unsigned char* buffer0 = buffer;
    int i, n, num_ep, num_ep_orig, inum, asnum, retval;
    usb_interface_cache* intfc = nullptr;
    usb_host_interface* alt;

    auto* d = (usb_interface_descriptor*)buffer;
    buffer += d->bLength;
    size -= d->bLength;

    if (d->bLength < USB_DT_INTERFACE_SIZE)
        goto skip_to_next_interface_descriptor;

    inum = d->bInterfaceNumber;
    // Slots follow the order in which interface numbers first appeared, not the numbers
    // themselves. If interfaces 0 and 2 were seen, interface 2 lives in slot 1.
    for (i = 0; i < config->desc.bNumInterfaces; ++i) {
        if (inums[i] == inum) {
            intfc = config->intf_cache[i];
            break;
        }
    }
    // When the search finds nothing, i is one past the recorded slots, and the null test keeps
    // nalts[i] from being read. The second test stops an altsetting that would not fit in the
    // allocated array.
    if (!intfc || intfc->num_altsetting >= nalts[i])
        goto skip_to_next_interface_descriptor;

    asnum = d->bAlternateSetting;
    // Besides looking for duplicates, the loop leaves alt at the first unused entry, which is the
    // one filled in below.
    for ((i = 0, alt = &intfc->altsetting[0]); i < (int)intfc->num_altsetting; (++i, ++alt)) {
        if (alt->desc.bAlternateSetting == asnum) {
            dev_warn(ddev, "Duplicate descriptor for config %d interface %d altsetting %d, skipping\n", cfgno,
                     inum, asnum);
            goto skip_to_next_interface_descriptor;
        }
    }

    // Counting the entry before its endpoints are allocated means that usb_release_interface_cache
    // also visits it if parsing stops partway. Its endpoint pointer is still null then, which
    // kfree accepts.
    ++intfc->num_altsetting;
    memcpy(&alt->desc, d, USB_DT_INTERFACE_SIZE);

    alt->extra = buffer;
    i = find_next_descriptor(buffer, size, USB_DT_ENDPOINT, USB_DT_INTERFACE, &n);
    alt->extralen = i;
    buffer += i;
    size -= i;

    num_ep = num_ep_orig = alt->desc.bNumEndpoints;
    // The declared count is set aside and the field restarts at 0, because usb_parse_endpoint uses
    // it as the index of the next free entry. At the end it holds the number of endpoints
    // accepted, which is what later readers loop over.
    alt->desc.bNumEndpoints = 0;
    if (num_ep > USB_MAXENDPOINTS) {
        dev_warn(ddev,
                 "too many endpoints for config %d interface %d altsetting %d: %d, using maximum allowed: %d\n",
                 cfgno, inum, asnum, num_ep, USB_MAXENDPOINTS);
        num_ep = USB_MAXENDPOINTS;
    }
    if (num_ep > 0) {
        alt->endpoint = (usb_host_endpoint*)kzalloc(num_ep * sizeof(usb_host_endpoint), GFP_KERNEL);
        if (!alt->endpoint)
            return -ENOMEM;
    }

    // n counts the endpoint descriptors met, including those that usb_parse_endpoint skipped, so
    // the warning below compares what the device sent with what it declared.
    n = 0;
    while (size > 0) {
        if (((usb_descriptor_header*)buffer)->bDescriptorType == USB_DT_INTERFACE)
            break;
        retval = usb_parse_endpoint(udev, cfgno, inum, asnum, alt, num_ep, buffer, size);
        if (retval < 0)
            return retval;
        ++n;
        buffer += retval;
        size -= retval;
    }

    if (n != num_ep_orig)
        dev_warn(ddev,
                 "config %d interface %d altsetting %d has %d endpoint descriptor%s, different from the "
                 "interface descriptor's value: %d\n",
                 cfgno, inum, asnum, n, plural(n), num_ep_orig);
    return buffer - buffer0;

skip_to_next_interface_descriptor:
    // Only an interface descriptor ends this search, so the endpoints of a skipped altsetting go
    // with it and are not added to another one.
    i = find_next_descriptor(buffer, size, USB_DT_INTERFACE, USB_DT_INTERFACE, nullptr);
    return buffer - buffer0 + i;
}

// Works in two passes over the raw bytes. The first checks descriptor lengths and counts
// interfaces and altsettings; caches of the right size are then allocated, and the second pass
// fills them through usb_parse_interface. The buffer must outlive config, which keeps pointers
// into it.
int usb_parse_configuration(usb_device* dev, int cfgidx, usb_host_config* config, unsigned char* buffer,
                            int size)
{
    device* ddev = &dev->dev;
    unsigned char* buffer0 = buffer;
    int cfgno, nintf, nintf_orig, i, j, n, retval;
    u8 inums[USB_MAXINTERFACES], nalts[USB_MAXINTERFACES];
    unsigned iad_num = 0;
    usb_descriptor_header* header;
    int len;

    memcpy(&config->desc, buffer, USB_DT_CONFIG_SIZE);
    if (config->desc.bDescriptorType != USB_DT_CONFIG || config->desc.bLength < USB_DT_CONFIG_SIZE ||
        config->desc.bLength > size) {
        dev_err(ddev, "invalid descriptor for config index %d: type = 0x%X, length = %d\n", cfgidx,
                config->desc.bDescriptorType, config->desc.bLength);
        return -EINVAL;
    }
    cfgno = config->desc.bConfigurationValue;

    buffer += config->desc.bLength;
    size -= config->desc.bLength;

    nintf = nintf_orig = config->desc.bNumInterfaces;
    if (nintf > USB_MAXINTERFACES) {
        dev_warn(ddev, "config %d has too many interfaces: %d, using maximum allowed: %d\n", cfgno, nintf,
                 USB_MAXINTERFACES);
        nintf = USB_MAXINTERFACES;
    }

    n = 0;
    unsigned char* buffer2;
    int size2;
    // The step expression reads header, so a continue in the body still moves past the current
    // descriptor, while a break leaves buffer2 at the first byte that was not accepted.
    for ((buffer2 = buffer, size2 = size); size2 > 0; (buffer2 += header->bLength, size2 -= header->bLength)) {
        if (size2 < (int)sizeof(usb_descriptor_header)) {
            dev_warn(ddev, "config %d descriptor has %d excess byte%s, ignoring\n", cfgno, size2, plural(size2));
            break;
        }
        header = (usb_descriptor_header*)buffer2;
        // This check is what the other parsing functions rely on. Two bytes are the least that
        // hold a length and a type, and a descriptor may not reach past the end: with 6 bytes
        // left, a bLength of 9 ends the scan there.
        if ((header->bLength > size2) || (header->bLength < 2)) {
            dev_warn(ddev,
                     "config %d has an invalid descriptor of length %d, skipping remainder of the config\n",
                     cfgno, header->bLength);
            break;
        }

        if (header->bDescriptorType == USB_DT_INTERFACE) {
            auto* d = (usb_interface_descriptor*)header;
            if (d->bLength < USB_DT_INTERFACE_SIZE) {
                dev_warn(ddev, "config %d has an invalid interface descriptor of length %d, skipping\n", cfgno,
                         d->bLength);
                continue;
            }
            int inum = d->bInterfaceNumber;
            // For devices with this quirk the declared interface count is taken as right, so once
            // that many have been recorded, further interface descriptors are left out of the
            // tables.
            if ((dev->quirks & USB_QUIRK_HONOR_BNUMINTERFACES) && n >= nintf_orig) {
                dev_warn(ddev,
                         "config %d has more interface descriptors, than it declares in bNumInterfaces, "
                         "ignoring interface number: %d\n",
                         cfgno, inum);
                continue;
            }
            // An out-of-range number only causes a warning. The interface is still recorded, since
            // slots are not indexed by number.
            if (inum >= nintf_orig)
                dev_warn(ddev, "config %d has an invalid interface number: %d but max is %d\n", cfgno, inum,
                         nintf_orig - 1);

            for (i = 0; i < n; ++i) {
                if (inums[i] == inum)
                    break;
            }
            // A number seen before means another altsetting of the same interface. The counter is
            // a u8, so it stops at 255 instead of wrapping to 0, which would give the interface no
            // room at all. A new number that finds the tables full is not recorded, and
            // usb_parse_interface later skips it for lack of a slot.
            if (i < n) {
                if (nalts[i] < 255)
                    ++nalts[i];
            } else if (n < USB_MAXINTERFACES) {
                inums[n] = inum;
                nalts[n] = 1;
                ++n;
            }
        } else if (header->bDescriptorType == USB_DT_INTERFACE_ASSOCIATION) {
            if (iad_num == USB_MAXIADS) {
                dev_warn(ddev,
                         "found more Interface Association Descriptors than allocated for in configuration "
                         "%d\n",
                         cfgno);
            } else {
                config->intf_assoc[iad_num] = (usb_interface_assoc_descriptor*)header;
                iad_num++;
            }
        } else if (header->bDescriptorType == USB_DT_DEVICE || header->bDescriptorType == USB_DT_CONFIG) {
            dev_warn(ddev, "config %d contains an unexpected descriptor of type 0x%X, skipping\n", cfgno,
                     header->bDescriptorType);
        }
    }

    // Everything after this point sees only the bytes that passed the scan. wTotalLength is
    // corrected to match, counted from the configuration descriptor itself.
    size = buffer2 - buffer;
    config->desc.wTotalLength = buffer2 - buffer0;

    if (n != nintf)
        dev_warn(ddev, "config %d has %d interface%s, different from the descriptor's value: %d\n", cfgno, n,
                 plural(n), nintf_orig);
    else if (n == 0)
        dev_warn(ddev, "config %d has no interfaces?\n", cfgno);
    // From here on the field holds the number of interfaces found, not the number declared.
    // usb_parse_interface uses it to bound its slot search.
    config->desc.bNumInterfaces = nintf = n;

    // Gaps in the numbering are reported but accepted: with interfaces 0 and 2 recorded, the
    // warning names number 1.
    for (i = 0; i < nintf; ++i) {
        for (j = 0; j < nintf; ++j) {
            if (inums[j] == i)
                break;
        }
        if (j >= nintf)
            dev_warn(ddev, "config %d has no interface number %d\n", cfgno, i);
    }

    for (i = 0; i < nintf; ++i) {
        j = nalts[i];
        if (j > USB_MAXALTSETTING) {
            dev_warn(ddev,
                     "too many alternate settings for config %d interface %d: %d, using maximum allowed: %d\n",
                     cfgno, inums[i], j, USB_MAXALTSETTING);
            // The reduced value is stored back because usb_parse_interface compares against nalts
            // to stay inside the array allocated from j just below.
            nalts[i] = j = USB_MAXALTSETTING;
        }
        // The altsettings sit directly behind the cache header in one allocation, so a single
        // kfree releases them all. Zeroing makes num_altsetting start at 0 and leaves the endpoint
        // and string pointers null.
        len = sizeof(usb_interface_cache) + sizeof(usb_host_interface) * j;
        usb_interface_cache* intfc = (usb_interface_cache*)kzalloc(len, GFP_KERNEL);
        config->intf_cache[i] = intfc;
        if (!intfc)
            return -ENOMEM;
        // This first reference belongs to the configuration and is dropped by
        // usb_destroy_configuration.
        kref_init(&intfc->ref);
    }

    config->extra = buffer;
    i = find_next_descriptor(buffer, size, USB_DT_INTERFACE, USB_DT_INTERFACE, &n);
    config->extralen = i;
    buffer += i;
    size -= i;

    // The search above stopped at an interface descriptor or at the end, and usb_parse_interface
    // always returns at one of the two, so each round starts on an interface descriptor.
    while (size > 0) {
        retval = usb_parse_interface(dev, cfgno, config, buffer, size, inums, nalts);
        if (retval < 0)
            return retval;
        buffer += retval;
        size -= retval;
    }

    for (i = 0; i < nintf; ++i) {
        usb_interface_cache* intfc = config->intf_cache[i];
        for (j = 0; j < (int)intfc->num_altsetting; ++j) {
            for (n = 0; n < (int)intfc->num_altsetting; ++n) {
                if (intfc->altsetting[n].desc.bAlternateSetting == j)
                    break;
            }
            if (n >= (int)intfc->num_altsetting)
                dev_warn(ddev, "config %d interface %d has no altsetting %d\n", cfgno, inums[i], j);
        }
    }
    return 0;
}

} // namespace

extern "C" {

// Runs when the last reference to a cache is dropped. The extra pointers are left alone because
// they point into the raw descriptor buffer, which is freed separately.
void usb_release_interface_cache(kref* ref)
{
    usb_interface_cache* intfc = container_of(ref, usb_interface_cache, ref);
    for (unsigned j = 0; j < intfc->num_altsetting; j++) {
        usb_host_interface* alt = &intfc->altsetting[j];
        kfree(alt->endpoint);
        kfree(alt->string);
    }
    kfree(intfc);
}

void usb_destroy_configuration(usb_device* dev)
{
    if (!dev->config)
        return;
    // The raw buffers can go first because the loop below does not follow any of the extra
    // pointers into them.
    if (dev->rawdescriptors) {
        for (int i = 0; i < dev->descriptor.bNumConfigurations; i++)
            kfree(dev->rawdescriptors[i]);
        kfree(dev->rawdescriptors);
        dev->rawdescriptors = nullptr;
    }
    for (int c = 0; c < dev->descriptor.bNumConfigurations; c++) {
        usb_host_config* cf = &dev->config[c];
        kfree(cf->string);
        for (int i = 0; i < cf->desc.bNumInterfaces; i++) {
            // A slot is null if its allocation failed during parsing. Otherwise only the
            // configuration's own reference is dropped, and the cache lives on while others hold
            // one.
            if (cf->intf_cache[i])
                kref_put(&cf->intf_cache[i]->ref, usb_release_interface_cache);
        }
    }
    kfree(dev->config);
    dev->config = nullptr;
}

// Fetches each configuration twice, first the fixed header to learn the total length and then the
// whole set, and parses it into dev->config. On failure, what was built so far stays attached to
// dev for usb_destroy_configuration to free, and bNumConfigurations is adjusted to the entries it
// must visit.
int usb_get_configuration(usb_device* dev)
{
    device* ddev = &dev->dev;
    int ncfg = dev->descriptor.bNumConfigurations;
    int result = 0;
    unsigned cfgno;
    unsigned char* bigbuffer;
    usb_config_descriptor* desc;

    cfgno = 0;
    // An unauthorized device is not asked for anything. It reports success with no configurations,
    // and dev->config is not allocated.
    if (!dev->authorized) {
        dev->descriptor.bNumConfigurations = 0;
        return 0;
    }
    if (ncfg > USB_MAXCONFIG) {
        dev_warn(ddev, "too many configurations: %d, using maximum allowed: %d\n", ncfg, USB_MAXCONFIG);
        dev->descriptor.bNumConfigurations = ncfg = USB_MAXCONFIG;
    }
    if (ncfg < 1) {
        dev_err(ddev, "no configurations\n");
        return -EINVAL;
    }

    result = -ENOMEM;
    dev->config = (usb_host_config*)kzalloc(ncfg * sizeof(usb_host_config), GFP_KERNEL);
    if (!dev->config)
        goto err2;
    dev->rawdescriptors = (char**)kzalloc(ncfg * sizeof(char*), GFP_KERNEL);
    if (!dev->rawdescriptors)
        goto err2;
    desc = (usb_config_descriptor*)kmalloc(USB_DT_CONFIG_SIZE, GFP_KERNEL);
    if (!desc)
        goto err2;

    result = 0;
    for (; cfgno < (unsigned)ncfg; cfgno++) {
        result = usb_get_descriptor(dev, USB_DT_CONFIG, cfgno, desc, USB_DT_CONFIG_SIZE);
        if (result < 0) {
            dev_err(ddev, "unable to read config index %d descriptor/%s: %d\n", cfgno, "start", result);
            // A stall on the header read is taken to mean that the device has fewer configurations
            // than it claims, so those already read are kept and the result becomes 0 after the
            // loop. Any other error fails the call.
            if (result != -EPIPE)
                goto err;
            dev_err(ddev, "chopping to %d config(s)\n", cfgno);
            dev->descriptor.bNumConfigurations = cfgno;
            // wTotalLength occupies bytes 2 and 3, so with fewer than 4 bytes the size of the full
            // set is unknown.
            break;
        } else if (result < 4) {
            dev_err(ddev, "config index %d descriptor too short (expected %i, got %i)\n", cfgno,
                    USB_DT_CONFIG_SIZE, result);
            result = -EINVAL;
            goto err;
        }
        // Raising small values to the header size ensures that the fixed-size copy at the start of
        // usb_parse_configuration stays within the allocation, even if the device claims a total
        // of 4.
        unsigned length = max((int)desc->wTotalLength, USB_DT_CONFIG_SIZE);

        bigbuffer = (unsigned char*)kmalloc(length, GFP_KERNEL);
        if (!bigbuffer) {
            result = -ENOMEM;
            goto err;
        }
        result = usb_get_descriptor(dev, USB_DT_CONFIG, cfgno, bigbuffer, length);
        if (result < 0) {
            dev_err(ddev, "unable to read config index %d descriptor/%s\n", cfgno, "all");
            kfree(bigbuffer);
            goto err;
        }
        // Devices may return less than they announced. Parsing continues with the bytes that
        // arrived, so the unfilled tail is not taken for descriptors.
        if ((unsigned)result < length) {
            dev_warn(ddev, "config index %d descriptor too short (expected %i, got %i)\n", cfgno, length,
                     result);
            length = result;
        }

        // The buffer is handed to dev before parsing, so it is no longer freed here when parsing
        // fails.
        dev->rawdescriptors[cfgno] = (char*)bigbuffer;
        result = usb_parse_configuration(dev, cfgno, &dev->config[cfgno], bigbuffer, length);
        if (result < 0) {
            // The failed configuration is counted as well, so its raw buffer and any caches
            // already allocated fall within the range that usb_destroy_configuration walks.
            ++cfgno;
            goto err;
        }
    }
    result = 0;

// Success passes through here too: the header buffer was only scratch space, and cfgno equals the
// number of configurations kept. The early allocation failures jump to err2 because desc does not
// exist yet.
err:
    kfree(desc);
    dev->descriptor.bNumConfigurations = cfgno;
err2:
    if (result == -ENOMEM)
        dev_err(ddev, "out of memory\n");
    return result;
}

// Freeing desc releases the whole descriptor set, and with it the memory that the ext_cap, ss_cap
// and ss_id pointers refer to, so none of them may be used afterwards.
void usb_release_bos_descriptor(usb_device* dev)
{
    if (dev->bos) {
        kfree(dev->bos->desc);
        kfree(dev->bos);
        dev->bos = nullptr;
    }
}

// Reads the BOS header to learn the total size, then reads the whole set and records pointers to
// the known capabilities inside that one buffer. Once dev->bos has been allocated, failures go
// through usb_release_bos_descriptor, which leaves dev->bos null.
int usb_get_bos_descriptor(usb_device* dev)
{
    device* ddev = &dev->dev;
    usb_dev_cap_header* cap;
    unsigned char* buffer;
    int length, total_len, num, i;
    int ret;

    auto* bos = (usb_bos_descriptor*)kzalloc(sizeof(usb_bos_descriptor), GFP_KERNEL);
    if (!bos)
        return -ENOMEM;
    ret = usb_get_descriptor(dev, USB_DT_BOS, 0, bos, USB_DT_BOS_SIZE);
    if (ret < USB_DT_BOS_SIZE) {
        dev_err(ddev, "unable to get BOS descriptor\n");
        // A short read is not an error code by itself, so it is turned into -ENOMSG; a negative
        // result is passed on unchanged.
        if (ret >= 0)
            ret = -ENOMSG;
        kfree(bos);
        return ret;
    }

    length = bos->bLength;
    total_len = bos->wTotalLength;
    num = bos->bNumDeviceCaps;
    kfree(bos);
    if (total_len < length)
        return -EINVAL;

    dev->bos = (usb_host_bos*)kzalloc(sizeof(usb_host_bos), GFP_KERNEL);
    if (!dev->bos)
        return -ENOMEM;
    buffer = (unsigned char*)kzalloc(total_len, GFP_KERNEL);
    if (!buffer) {
        ret = -ENOMEM;
        goto err;
    }
    // Ownership moves to dev->bos before the read, so the error path frees the buffer along with
    // it.
    dev->bos->desc = (usb_bos_descriptor*)buffer;

    ret = usb_get_descriptor(dev, USB_DT_BOS, 0, buffer, total_len);
    if (ret < total_len) {
        dev_err(ddev, "unable to get BOS descriptor set\n");
        if (ret >= 0)
            ret = -ENOMSG;
        goto err;
    }
    total_len -= length;

    for (i = 0; i < num; i++) {
        // length is the size of the previous descriptor: the BOS header in the first round, then
        // each capability. With a total of 22, a 5-byte header and capabilities of 7 and 10 bytes,
        // total_len goes 17, 10, 0.
        buffer += length;
        cap = (usb_dev_cap_header*)buffer;
        // The first test makes sure bLength can be read before the second one uses it. Damaged
        // data ends the loop but not the call, and the capabilities found so far are kept.
        if (total_len < (int)sizeof(*cap) || total_len < cap->bLength)
            break;
        length = cap->bLength;
        if (length < (int)sizeof(*cap))
            break;
        total_len -= length;

        // length and total_len are already updated, so continue steps over this descriptor
        // correctly.
        if (cap->bDescriptorType != USB_DT_DEVICE_CAPABILITY) {
            dev_warn(ddev, "descriptor type invalid, skip\n");
            continue;
        }
        // The pointers refer to places inside the shared buffer. If a type appears twice, the
        // later one replaces the earlier.
        switch (cap->bDevCapabilityType) {
        case USB_CAP_TYPE_EXT:
            dev->bos->ext_cap = (usb_ext_cap_descriptor*)buffer;
            break;
        case USB_SS_CAP_TYPE:
            dev->bos->ss_cap = (usb_ss_cap_descriptor*)buffer;
            break;
        case CONTAINER_ID_TYPE:
            dev->bos->ss_id = (usb_ss_container_id_descriptor*)buffer;
            break;
        default:
            break;
        }
    }
    return 0;

err:
    usb_release_bos_descriptor(dev);
    return ret;
}

} // extern "C"
