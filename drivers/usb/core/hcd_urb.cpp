// The URB path through the controller layer: submission with DMA mapping,
// the endpoints' queues, unlinking, give-back, endpoint flushing and
// resets, bandwidth negotiation, bus time and frame numbers.
#include "usb.h"

#include <drelm/bug.h>
#include <drelm/dma-mapping.h>
#include <drelm/kernel.h>
#include <drelm/scatterlist.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/unaligned.h>

extern "C" {
DEFINE_SPINLOCK(hcd_urb_list_lock);
}

namespace {

DEFINE_SPINLOCK(hcd_urb_unlink_lock);

bool warned_null_bounce;

int hcd_alloc_coherent(usb_bus* bus, gfp_t mem_flags, dma_addr_t* dma_handle, void** vaddr_handle,
                       size_t size, int dir)
{
    if (!*vaddr_handle) {
        if (!warned_null_bounce) {
            warned_null_bounce = true;
            WARN(1, "usbcore: bounce of a null buffer\n");
        }
        return -EFAULT;
    }
    unsigned char* vaddr = (unsigned char*)hcd_buffer_alloc(bus, size + sizeof(vaddr), mem_flags, dma_handle);
    if (!vaddr)
        return -ENOMEM;
    // The caller's pointer rides, unaligned, after the data.
    put_unaligned_le32((u32)(unsigned long)*vaddr_handle, vaddr + size);
    if (dir == DMA_TO_DEVICE)
        memcpy(vaddr, *vaddr_handle, size);
    *vaddr_handle = vaddr;
    return 0;
}

void hcd_free_coherent(usb_bus* bus, dma_addr_t* dma_handle, void** vaddr_handle, size_t size, int dir)
{
    unsigned char* vaddr = (unsigned char*)*vaddr_handle;
    vaddr = (unsigned char*)(unsigned long)get_unaligned_le32(vaddr + size);
    if (dir == DMA_FROM_DEVICE)
        memcpy(vaddr, *vaddr_handle, size);
    hcd_buffer_free(bus, size + sizeof(vaddr), *vaddr_handle, *dma_handle);
    *vaddr_handle = vaddr;
    *dma_handle = 0;
}

void unmap_urb_for_dma(usb_hcd* hcd, urb* u)
{
    if (hcd->driver->unmap_urb_for_dma)
        hcd->driver->unmap_urb_for_dma(hcd, u);
    else
        usb_hcd_unmap_urb_for_dma(hcd, u);
}

int map_urb_for_dma(usb_hcd* hcd, urb* u, gfp_t mem_flags)
{
    if (hcd->driver->map_urb_for_dma)
        return hcd->driver->map_urb_for_dma(hcd, u, mem_flags);
    return usb_hcd_map_urb_for_dma(hcd, u, mem_flags);
}

} // namespace

extern "C" {

int usb_hcd_link_urb_to_ep(usb_hcd* hcd, urb* u)
{
    int rc = 0;
    spin_lock(&hcd_urb_list_lock);
    if (unlikely(atomic_read(&u->reject))) {
        rc = -EPERM;
        goto done;
    }
    if (unlikely(!u->ep->enabled)) {
        rc = -ENOENT;
        goto done;
    }
    if (unlikely(!u->dev->can_submit)) {
        rc = -EHOSTUNREACH;
        goto done;
    }
    if (HCD_RH_RUNNING(hcd)) {
        u->unlinked = 0;
        list_add_tail(&u->urb_list, &u->ep->urb_list);
    } else {
        rc = -ESHUTDOWN;
    }
done:
    spin_unlock(&hcd_urb_list_lock);
    return rc;
}

int usb_hcd_check_unlink_urb(usb_hcd*, urb* u, int status)
{
    bool found = false;
    for (urb* cur : list_entries(&u->ep->urb_list, &urb::urb_list)) {
        if (cur == u) {
            found = true;
            break;
        }
    }
    if (!found)
        return -EIDRM;
    if (u->unlinked)
        return -EBUSY;
    u->unlinked = status;
    return 0;
}

void usb_hcd_unlink_urb_from_ep(usb_hcd*, urb* u)
{
    spin_lock_guard g(&hcd_urb_list_lock);
    list_del_init(&u->urb_list);
}

void usb_hcd_unmap_urb_setup_for_dma(usb_hcd* hcd, urb* u)
{
    if (u->transfer_flags & URB_SETUP_MAP_SINGLE)
        dma_unmap_single(hcd->self.controller, u->setup_dma, sizeof(usb_ctrlrequest), DMA_TO_DEVICE);
    else if (u->transfer_flags & URB_SETUP_MAP_LOCAL)
        hcd_free_coherent(u->dev->bus, &u->setup_dma, (void**)&u->setup_packet, sizeof(usb_ctrlrequest),
                          DMA_TO_DEVICE);
    u->transfer_flags &= ~(URB_SETUP_MAP_SINGLE | URB_SETUP_MAP_LOCAL);
}

void usb_hcd_unmap_urb_for_dma(usb_hcd* hcd, urb* u)
{
    usb_hcd_unmap_urb_setup_for_dma(hcd, u);
    int dir = usb_urb_dir_in(u) ? DMA_FROM_DEVICE : DMA_TO_DEVICE;
    if (u->transfer_flags & URB_DMA_MAP_SG)
        dma_unmap_sg(hcd->self.controller, u->sg, u->num_sgs, dir);
    else if (u->transfer_flags & URB_DMA_MAP_PAGE)
        dma_unmap_page(hcd->self.controller, u->transfer_dma, u->transfer_buffer_length, dir);
    else if (u->transfer_flags & URB_DMA_MAP_SINGLE)
        dma_unmap_single(hcd->self.controller, u->transfer_dma, u->transfer_buffer_length, dir);
    else if (u->transfer_flags & URB_MAP_LOCAL)
        hcd_free_coherent(u->dev->bus, &u->transfer_dma, &u->transfer_buffer, u->transfer_buffer_length,
                          dir);
    u->transfer_flags &= ~(URB_DMA_MAP_SG | URB_DMA_MAP_PAGE | URB_DMA_MAP_SINGLE | URB_MAP_LOCAL);
}

int usb_hcd_map_urb_for_dma(usb_hcd* hcd, urb* u, gfp_t mem_flags)
{
    int ret = 0;
    if (usb_endpoint_xfer_control(&u->ep->desc)) {
        if (hcd->self.uses_pio_for_control)
            return ret;
        if (hcd->self.uses_dma) {
            u->setup_dma = dma_map_single(hcd->self.controller, u->setup_packet, sizeof(usb_ctrlrequest),
                                          DMA_TO_DEVICE);
            if (dma_mapping_error(hcd->self.controller, u->setup_dma))
                return -EAGAIN;
            u->transfer_flags |= URB_SETUP_MAP_SINGLE;
        } else if (hcd->driver->flags & HCD_LOCAL_MEM) {
            ret = hcd_alloc_coherent(u->dev->bus, mem_flags, &u->setup_dma, (void**)&u->setup_packet,
                                     sizeof(usb_ctrlrequest), DMA_TO_DEVICE);
            if (ret)
                return ret;
            u->transfer_flags |= URB_SETUP_MAP_LOCAL;
        }
    }

    int dir = usb_urb_dir_in(u) ? DMA_FROM_DEVICE : DMA_TO_DEVICE;
    if (u->transfer_buffer_length != 0 && !(u->transfer_flags & URB_NO_TRANSFER_DMA_MAP)) {
        if (hcd->self.uses_dma) {
            if (u->num_sgs) {
                if (usb_endpoint_xfer_isoc(&u->ep->desc)) {
                    WARN_ON(1);
                    return -EINVAL;
                }
                int n = dma_map_sg(hcd->self.controller, u->sg, u->num_sgs, dir);
                if (n <= 0) {
                    ret = -EAGAIN;
                } else {
                    u->transfer_flags |= URB_DMA_MAP_SG;
                    u->num_mapped_sgs = n;
                    if (n != u->num_sgs)
                        u->transfer_flags |= URB_DMA_SG_COMBINED;
                }
            } else if (u->sg) {
                scatterlist* sg = u->sg;
                u->transfer_dma = dma_map_page(hcd->self.controller, sg_page(sg), sg->offset,
                                               u->transfer_buffer_length, dir);
                if (dma_mapping_error(hcd->self.controller, u->transfer_dma))
                    ret = -EAGAIN;
                else
                    u->transfer_flags |= URB_DMA_MAP_PAGE;
            } else {
                u->transfer_dma = dma_map_single(hcd->self.controller, u->transfer_buffer,
                                                 u->transfer_buffer_length, dir);
                if (dma_mapping_error(hcd->self.controller, u->transfer_dma))
                    ret = -EAGAIN;
                else
                    u->transfer_flags |= URB_DMA_MAP_SINGLE;
            }
        } else if (hcd->driver->flags & HCD_LOCAL_MEM) {
            ret = hcd_alloc_coherent(u->dev->bus, mem_flags, &u->transfer_dma, &u->transfer_buffer,
                                     u->transfer_buffer_length, dir);
            if (ret == 0)
                u->transfer_flags |= URB_MAP_LOCAL;
        }
        if (ret && (u->transfer_flags & (URB_SETUP_MAP_SINGLE | URB_SETUP_MAP_LOCAL)))
            usb_hcd_unmap_urb_for_dma(hcd, u);
    }
    return ret;
}

int usb_hcd_submit_urb(urb* u, gfp_t mem_flags)
{
    int status;
    usb_hcd* hcd = bus_to_hcd(u->dev->bus);

    usb_get_urb(u);
    atomic_inc(&u->use_count);
    atomic_inc(&u->dev->urbnum);

    if (!u->dev->parent) {
        switch (usb_endpoint_type(&u->ep->desc)) {
        case USB_ENDPOINT_XFER_CONTROL:
        case USB_ENDPOINT_XFER_INT:
            status = rh_urb_enqueue(hcd, u);
            break;
        default:
            status = -EINVAL;
            break;
        }
    } else {
        status = map_urb_for_dma(hcd, u, mem_flags);
        if (likely(status == 0)) {
            status = hcd->driver->urb_enqueue(hcd, u, mem_flags);
            if (unlikely(status))
                unmap_urb_for_dma(hcd, u);
        }
    }

    if (unlikely(status)) {
        u->hcpriv = nullptr;
        INIT_LIST_HEAD(&u->urb_list);
        atomic_dec(&u->use_count);
        atomic_dec(&u->dev->urbnum);
        if (atomic_read(&u->reject))
            wake_up(&usb_kill_urb_queue);
        usb_free_urb(u);
    }
    return status;
}

} // extern "C"

namespace {

// The cancel of one URB: the root hub's own dequeue or the driver's.
int unlink1(usb_hcd* hcd, urb* u, int status)
{
    if (!u->dev->parent)
        return usb_rh_urb_dequeue(hcd, u, status);
    return hcd->driver->urb_dequeue(hcd, u, status);
}

} // namespace

extern "C" {

int usb_hcd_unlink_urb(urb* u, int status)
{
    unsigned long flags;
    spin_lock_irqsave(&hcd_urb_unlink_lock, flags);
    if (atomic_read(&u->use_count) <= 0) {
        spin_unlock_irqrestore(&hcd_urb_unlink_lock, flags);
        return -EIDRM;
    }
    usb_device* udev = usb_get_dev(u->dev);
    spin_unlock_irqrestore(&hcd_urb_unlink_lock, flags);

    usb_hcd* hcd = bus_to_hcd(u->dev->bus);
    int retval = unlink1(hcd, u, status);
    usb_put_dev(udev);
    if (retval == 0)
        retval = -EINPROGRESS;
    return retval;
}

void usb_hcd_giveback_urb(usb_hcd* hcd, urb* u, int status)
{
    u->hcpriv = nullptr;
    if (unlikely(u->unlinked))
        status = u->unlinked;
    else if (unlikely((u->transfer_flags & URB_SHORT_NOT_OK) && u->actual_length < u->transfer_buffer_length &&
                      !status))
        status = -EREMOTEIO;

    unmap_urb_for_dma(hcd, u);
    usb_unanchor_urb(u);

    u->status = status;
    u->complete(u);

    atomic_dec(&u->use_count);
    if (unlikely(atomic_read(&u->reject)))
        wake_up(&usb_kill_urb_queue);
    usb_free_urb(u);
}

void usb_hcd_flush_endpoint(usb_device* udev, usb_host_endpoint* ep)
{
    might_sleep();
    if (!ep)
        return;
    usb_hcd* hcd = bus_to_hcd(udev->bus);

    spin_lock_irq(&hcd_urb_list_lock);
rescan:
    for (urb* u : list_entries(&ep->urb_list, &urb::urb_list)) {
        if (u->unlinked)
            continue;
        usb_get_urb(u);
        spin_unlock(&hcd_urb_list_lock);
        unlink1(hcd, u, -ESHUTDOWN);
        usb_put_urb(u);
        spin_lock(&hcd_urb_list_lock);
        goto rescan;
    }
    spin_unlock_irq(&hcd_urb_list_lock);

    while (!list_empty(&ep->urb_list)) {
        spin_lock_irq(&hcd_urb_list_lock);
        urb* u = nullptr;
        if (!list_empty(&ep->urb_list)) {
            u = list_entry(ep->urb_list.prev, urb, urb_list);
            usb_get_urb(u);
        }
        spin_unlock_irq(&hcd_urb_list_lock);
        if (u) {
            usb_kill_urb(u);
            usb_put_urb(u);
        }
    }
}

void usb_hcd_disable_endpoint(usb_device* udev, usb_host_endpoint* ep)
{
    might_sleep();
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    if (hcd->driver->endpoint_disable)
        hcd->driver->endpoint_disable(hcd, ep);
}

void usb_hcd_reset_endpoint(usb_device* udev, usb_host_endpoint* ep)
{
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    if (hcd->driver->endpoint_reset) {
        hcd->driver->endpoint_reset(hcd, ep);
    } else {
        int epnum = usb_endpoint_num(&ep->desc);
        int is_out = usb_endpoint_dir_out(&ep->desc);
        int is_control = usb_endpoint_xfer_control(&ep->desc);
        usb_settoggle(udev, epnum, is_out, 0);
        if (is_control)
            usb_settoggle(udev, epnum, !is_out, 0);
    }
}

void usb_hcd_synchronize_unlinks(usb_device*)
{
    // An empty section is the barrier: an unlink that passed its use-count
    // check under this lock has taken its device reference once we get it.
    spin_lock_irq(&hcd_urb_unlink_lock);
    spin_unlock_irq(&hcd_urb_unlink_lock);
}

int usb_hcd_alloc_bandwidth(usb_device* udev, usb_host_config* new_config, usb_host_interface* cur_alt,
                            usb_host_interface* new_alt)
{
    int ret = 0;
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    if (!hcd->driver->check_bandwidth)
        return 0;

    if (!new_config && !cur_alt) {
        for (int i = 1; i < 16; ++i) {
            if (udev->ep_out[i])
                hcd->driver->drop_endpoint(hcd, udev, udev->ep_out[i]);
            if (udev->ep_in[i])
                hcd->driver->drop_endpoint(hcd, udev, udev->ep_in[i]);
        }
        hcd->driver->check_bandwidth(hcd, udev);
        return 0;
    }
    if (new_config) {
        int num_intfs = new_config->desc.bNumInterfaces;
        for (int i = 1; i < 16; ++i) {
            if (udev->ep_out[i]) {
                ret = hcd->driver->drop_endpoint(hcd, udev, udev->ep_out[i]);
                if (ret < 0)
                    goto reset;
            }
            if (udev->ep_in[i]) {
                ret = hcd->driver->drop_endpoint(hcd, udev, udev->ep_in[i]);
                if (ret < 0)
                    goto reset;
            }
        }
        for (int i = 0; i < num_intfs; ++i) {
            usb_interface_cache* cache = new_config->intf_cache[i];
            int iface_num = cache->altsetting[0].desc.bInterfaceNumber;
            usb_host_interface* alt = usb_find_alt_setting(new_config, iface_num, 0);
            if (!alt)
                alt = &cache->altsetting[0];
            for (int j = 0; j < alt->desc.bNumEndpoints; j++) {
                ret = hcd->driver->add_endpoint(hcd, udev, &alt->endpoint[j]);
                if (ret < 0)
                    goto reset;
            }
        }
    }
    if (cur_alt && new_alt) {
        usb_interface* iface = usb_ifnum_to_if(udev, cur_alt->desc.bInterfaceNumber);
        if (!iface)
            return -EINVAL;
        if (iface->resetting_device) {
            cur_alt = usb_altnum_to_altsetting(iface, 0);
            if (!cur_alt)
                cur_alt = &iface->altsetting[0];
        }
        for (int i = 0; i < cur_alt->desc.bNumEndpoints; i++) {
            ret = hcd->driver->drop_endpoint(hcd, udev, &cur_alt->endpoint[i]);
            if (ret < 0)
                goto reset;
        }
        for (int i = 0; i < new_alt->desc.bNumEndpoints; i++) {
            ret = hcd->driver->add_endpoint(hcd, udev, &new_alt->endpoint[i]);
            if (ret < 0)
                goto reset;
        }
    }
    ret = hcd->driver->check_bandwidth(hcd, udev);
reset:
    if (ret < 0)
        hcd->driver->reset_bandwidth(hcd, udev);
    return ret;
}

int usb_hcd_get_frame_number(usb_device* udev)
{
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    if (!HCD_RH_RUNNING(hcd))
        return -ESHUTDOWN;
    return hcd->driver->get_frame_number(hcd);
}

long usb_calc_bus_time(int speed, int is_input, int isoc, int bytecount)
{
    unsigned long tmp;
    long B = 7L * 8 * bytecount / 6;
    switch (speed) {
    case USB_SPEED_LOW:
        if (is_input)
            return (676670L * B + 2097677L) / 1000L + 65726L;
        return (667000L * B + 2067700L) / 1000L + 65773L;
    case USB_SPEED_FULL:
        if (isoc)
            return (83540L * B + 258974L) / 1000L + (is_input ? 8268L : 7265L);
        return (83540L * B + 258974L) / 1000L + 10107L;
    case USB_SPEED_HIGH:
        if (isoc)
            tmp = (2083UL * (unsigned long)B + 639481UL) / 1000UL + 5;
        else
            tmp = (2083UL * (unsigned long)B + 922769UL) / 1000UL + 5;
        return tmp;
    default:
        return -1;
    }
}

int usb_alloc_streams(usb_interface* interface, usb_host_endpoint** eps, unsigned int num_eps,
                      unsigned int num_streams, gfp_t mem_flags)
{
    usb_device* dev = interface_to_usbdev(interface);
    usb_hcd* hcd = bus_to_hcd(dev->bus);
    if (!hcd->driver->alloc_streams || !hcd->driver->free_streams)
        return -EINVAL;
    if (dev->speed != USB_SPEED_SUPER)
        return -EINVAL;
    for (unsigned i = 0; i < num_eps; i++)
        if (!usb_endpoint_xfer_bulk(&eps[i]->desc))
            return -EINVAL;
    return hcd->driver->alloc_streams(hcd, dev, eps, num_eps, num_streams, mem_flags);
}

void usb_free_streams(usb_interface* interface, usb_host_endpoint** eps, unsigned int num_eps,
                      gfp_t mem_flags)
{
    usb_device* dev = interface_to_usbdev(interface);
    usb_hcd* hcd = bus_to_hcd(dev->bus);
    if (dev->speed != USB_SPEED_SUPER)
        return;
    for (unsigned i = 0; i < num_eps; i++)
        if (!eps[i] || !usb_endpoint_xfer_bulk(&eps[i]->desc))
            return;
    if (hcd->driver->free_streams)
        hcd->driver->free_streams(hcd, dev, eps, num_eps, mem_flags);
}

} // extern "C"
