// Blocking calls on one URB each (control, bulk and interrupt messages),
// the standard requests made with them, string descriptors with language
// choice and repairs, and scatter-gather bulk requests.
#include "usb.h"

#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/nls.h>
#include <drelm/scatterlist.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

struct api_context {
    completion done;
    int status;
};

void usb_api_blocking_completion(urb* u)
{
    auto* ctx = (api_context*)u->context;
    ctx->status = u->status;
    complete(&ctx->done);
}

int usb_start_wait_urb(urb* u, int timeout, int* actual_length)
{
    api_context ctx;
    int retval;

    init_completion(&ctx.done);
    u->context = &ctx;
    u->actual_length = 0;
    retval = usb_submit_urb(u, GFP_NOIO);
    if (unlikely(retval))
        goto out;

    {
        unsigned long expire = timeout ? msecs_to_jiffies(timeout) : MAX_SCHEDULE_TIMEOUT;
        if (!wait_for_completion_timeout(&ctx.done, expire)) {
            usb_kill_urb(u);
            retval = (ctx.status == -ENOENT ? -ETIMEDOUT : ctx.status);
        } else {
            retval = ctx.status;
        }
    }
out:
    if (actual_length)
        *actual_length = u->actual_length;
    usb_free_urb(u);
    return retval;
}

int usb_internal_control_msg(usb_device* usb_dev, unsigned int pipe, usb_ctrlrequest* cmd, void* data, int len,
                             int timeout)
{
    int length;
    urb* u = usb_alloc_urb(0, GFP_NOIO);
    if (!u)
        return -ENOMEM;
    usb_fill_control_urb(u, usb_dev, pipe, (unsigned char*)cmd, data, len, usb_api_blocking_completion,
                         nullptr);
    int retv = usb_start_wait_urb(u, timeout, &length);
    if (retv < 0)
        return retv;
    return length;
}

int usb_get_string(usb_device* dev, unsigned short langid, unsigned char index, void* buf, int size)
{
    int result = 0;
    for (int i = 0; i < 3; ++i) {
        result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                                 (USB_DT_STRING << 8) + index, langid, buf, size, USB_CTRL_GET_TIMEOUT);
        if (result == 0 || result == -EPIPE)
            continue;
        // A zeroed header is let through for the repair in
        // usb_string_sub; any other wrong type is no string.
        if (result > 1 && ((u8*)buf)[1] != USB_DT_STRING && (((u8*)buf)[0] || ((u8*)buf)[1])) {
            result = -ENODATA;
            continue;
        }
        break;
    }
    return result;
}

// Devices that return a zeroed header before good text get the header
// rebuilt from the printable characters that follow.
void usb_try_string_workarounds(unsigned char* buf, int* length)
{
    int newlength, oldlength = *length;
    for (newlength = 2; newlength + 1 < oldlength; newlength += 2)
        if (!(buf[newlength] >= 0x20 && buf[newlength] < 0x7f) || buf[newlength + 1])
            break;
    if (newlength > 2) {
        buf[0] = newlength;
        *length = newlength;
    }
}

int usb_string_sub(usb_device* dev, unsigned int langid, unsigned int index, unsigned char* buf)
{
    int rc;
    if (dev->quirks & USB_QUIRK_STRING_FETCH_255)
        rc = -EIO;
    else
        rc = usb_get_string(dev, langid, index, buf, 255);

    if (rc < 2) {
        rc = usb_get_string(dev, langid, index, buf, 2);
        if (rc == 2)
            rc = usb_get_string(dev, langid, index, buf, buf[0]);
    }

    if (rc >= 2) {
        if (!buf[0] && !buf[1])
            usb_try_string_workarounds(buf, &rc);
        if (buf[0] < rc)
            rc = buf[0];
        rc = rc - (rc & 1);
    }
    if (rc < 2)
        rc = (rc < 0 ? rc : -EINVAL);
    return rc;
}

int usb_get_langid(usb_device* dev, unsigned char* tbuf)
{
    int err;
    if (dev->have_langid)
        return 0;
    if (dev->string_langid < 0)
        return -EPIPE;

    err = usb_string_sub(dev, 0, 0, tbuf);
    if (err == -ENODATA || (err > 0 && err < 4)) {
        dev->string_langid = 0x0409;
        dev->have_langid = 1;
        dev_err(&dev->dev, "string descriptor 0 malformed (err = %d), defaulting to 0x%04x\n", err,
                dev->string_langid);
        return 0;
    }
    if (err < 0) {
        dev_err(&dev->dev, "string descriptor 0 read error: %d\n", err);
        dev->string_langid = -1;
        return -EPIPE;
    }
    dev->string_langid = tbuf[2] | (tbuf[3] << 8);
    dev->have_langid = 1;
    return 0;
}

} // namespace

extern "C" {

int usb_control_msg(usb_device* dev, unsigned int pipe, u8 request, u8 requesttype, u16 value, u16 index,
                    void* data, u16 size, int timeout)
{
    auto* dr = (usb_ctrlrequest*)kmalloc(sizeof(usb_ctrlrequest), GFP_NOIO);
    if (!dr)
        return -ENOMEM;
    dr->bRequestType = requesttype;
    dr->bRequest = request;
    dr->wValue = value;
    dr->wIndex = index;
    dr->wLength = size;
    int ret = usb_internal_control_msg(dev, pipe, dr, data, size, timeout);
    kfree(dr);
    return ret;
}

int usb_bulk_msg(usb_device* usb_dev, unsigned int pipe, void* data, int len, int* actual_length, int timeout)
{
    usb_host_endpoint* ep = usb_pipe_endpoint(usb_dev, pipe);
    if (!ep || len < 0)
        return -EINVAL;
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    if (!u)
        return -ENOMEM;
    if (usb_endpoint_xfer_int(&ep->desc)) {
        pipe = (pipe & ~(3u << 30)) | (PIPE_INTERRUPT << 30);
        usb_fill_int_urb(u, usb_dev, pipe, data, len, usb_api_blocking_completion, nullptr, ep->desc.bInterval);
    } else {
        usb_fill_bulk_urb(u, usb_dev, pipe, data, len, usb_api_blocking_completion, nullptr);
    }
    return usb_start_wait_urb(u, timeout, actual_length);
}

int usb_interrupt_msg(usb_device* usb_dev, unsigned int pipe, void* data, int len, int* actual_length,
                      int timeout)
{
    return usb_bulk_msg(usb_dev, pipe, data, len, actual_length, timeout);
}

int usb_get_descriptor(usb_device* dev, unsigned char type, unsigned char index, void* buf, int size)
{
    int result = 0;
    memset(buf, 0, size);
    for (int i = 0; i < 3; ++i) {
        result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                                 (type << 8) + index, 0, buf, size, USB_CTRL_GET_TIMEOUT);
        if (result <= 0 && result != -ETIMEDOUT)
            continue;
        if (result > 1 && ((u8*)buf)[1] != type) {
            result = -ENODATA;
            continue;
        }
        break;
    }
    return result;
}

int usb_string(usb_device* dev, int index, char* buf, size_t size)
{
    unsigned char* tbuf;
    int err;

    if (dev->state == USB_STATE_SUSPENDED)
        return -EHOSTUNREACH;
    if (size <= 0 || !buf || !index)
        return -EINVAL;
    buf[0] = 0;
    tbuf = (unsigned char*)kmalloc(256, GFP_NOIO);
    if (!tbuf)
        return -ENOMEM;

    err = usb_get_langid(dev, tbuf);
    if (err < 0)
        goto errout;
    err = usb_string_sub(dev, dev->string_langid, index, tbuf);
    if (err < 0)
        goto errout;

    size--;
    err = utf16s_to_utf8s((const u16*)&tbuf[2], (err - 2) / 2, UTF16_LITTLE_ENDIAN, (u8*)buf, size);
    buf[err] = 0;
errout:
    kfree(tbuf);
    return err;
}

#define MAX_USB_STRING_SIZE (127 * 3 + 1)

char* usb_cache_string(usb_device* udev, int index)
{
    if (index <= 0)
        return nullptr;
    char* buf = (char*)kmalloc(MAX_USB_STRING_SIZE, GFP_NOIO);
    if (!buf)
        return nullptr;
    int len = usb_string(udev, index, buf, MAX_USB_STRING_SIZE);
    if (len <= 0) {
        kfree(buf);
        return nullptr;
    }
    char* smallbuf = (char*)kmalloc(++len, GFP_NOIO);
    if (!smallbuf)
        return buf;
    memcpy(smallbuf, buf, len);
    kfree(buf);
    return smallbuf;
}

int usb_get_device_descriptor(usb_device* dev, unsigned int size)
{
    if (size > sizeof(dev->descriptor))
        return -EINVAL;
    auto* desc = (usb_device_descriptor*)kmalloc(sizeof(usb_device_descriptor), GFP_NOIO);
    if (!desc)
        return -ENOMEM;
    int ret = usb_get_descriptor(dev, USB_DT_DEVICE, 0, desc, size);
    if (ret >= 0)
        memcpy(&dev->descriptor, desc, size);
    kfree(desc);
    return ret;
}

int usb_get_status(usb_device* dev, int type, int target, void* data)
{
    auto* status = (u16*)kmalloc(sizeof(u16), GFP_KERNEL);
    if (!status)
        return -ENOMEM;
    int ret = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_STATUS, USB_DIR_IN | type, 0, target,
                              status, sizeof(*status), USB_CTRL_GET_TIMEOUT);
    memcpy(data, status, 2);
    kfree(status);
    return ret;
}

int usb_clear_halt(usb_device* dev, int pipe)
{
    int endp = usb_pipeendpoint(pipe);
    if (usb_pipein(pipe))
        endp |= USB_DIR_IN;
    int result = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_CLEAR_FEATURE, USB_RECIP_ENDPOINT,
                                 USB_ENDPOINT_HALT, endp, nullptr, 0, USB_CTRL_SET_TIMEOUT);
    if (result < 0)
        return result;
    usb_reset_endpoint(dev, endp);
    return 0;
}

} // extern "C"

namespace {

void sg_clean(usb_sg_request* io)
{
    if (io->urbs) {
        while (io->entries--)
            usb_free_urb(io->urbs[io->entries]);
        kfree(io->urbs);
        io->urbs = nullptr;
    }
    io->dev = nullptr;
}

void sg_complete(urb* u)
{
    auto* io = (usb_sg_request*)u->context;
    int status = u->status;

    spin_lock(&io->lock);
    if (io->status && (io->status != -ECONNRESET || status != -ECONNRESET) && u->actual_length) {
        dev_err(io->dev->bus->controller, "dev %s ep%d%s scatterlist error %d/%d\n", io->dev->devpath,
                usb_endpoint_num(&u->ep->desc), usb_urb_dir_in(u) ? "in" : "out", status, io->status);
    }
    if (io->status == 0 && status && status != -ECONNRESET) {
        int found = 0;
        io->status = status;
        spin_unlock(&io->lock);
        for (int i = 0; i < io->entries; i++) {
            if (!io->urbs[i] || !io->urbs[i]->dev)
                continue;
            if (found) {
                int retval = usb_unlink_urb(io->urbs[i]);
                if (retval != -EINPROGRESS && retval != -ENODEV && retval != -EBUSY && retval != -EIDRM)
                    dev_err(&io->dev->dev, "%s, unlink --> %d\n", __func__, retval);
            } else if (u == io->urbs[i]) {
                found = 1;
            }
        }
        spin_lock(&io->lock);
    }
    io->bytes += u->actual_length;
    io->count--;
    if (!io->count)
        complete(&io->complete);
    spin_unlock(&io->lock);
}

} // namespace

extern "C" {

int usb_sg_init(usb_sg_request* io, usb_device* dev, unsigned pipe, unsigned period, scatterlist* sg,
                int nents, size_t length, gfp_t mem_flags)
{
    int i, urb_flags, use_sg;

    if (!io || !dev || !sg || usb_pipecontrol(pipe) || usb_pipeisoc(pipe) || nents <= 0)
        return -EINVAL;

    spin_lock_init(&io->lock);
    io->dev = dev;
    io->pipe = pipe;

    if (dev->bus->sg_tablesize > 0) {
        use_sg = true;
        io->entries = 1;
    } else {
        use_sg = false;
        io->entries = nents;
    }

    io->urbs = (urb**)kmalloc(io->entries * sizeof(*io->urbs), mem_flags);
    if (!io->urbs)
        goto nomem;

    urb_flags = URB_NO_INTERRUPT;
    if (usb_pipein(pipe))
        urb_flags |= URB_SHORT_NOT_OK;

    {
        scatterlist* s;
        for_each_sg(sg, s, io->entries, i) {
            urb* u = usb_alloc_urb(0, mem_flags);
            if (!u) {
                io->entries = i;
                goto nomem;
            }
            io->urbs[i] = u;
            u->dev = nullptr;
            u->pipe = pipe;
            u->interval = period;
            u->transfer_flags = urb_flags;
            u->complete = sg_complete;
            u->context = io;
            u->sg = s;

            if (use_sg) {
                u->transfer_buffer = nullptr;
                u->num_sgs = nents;
                unsigned len = length;
                if (len == 0) {
                    scatterlist* sg2;
                    int j;
                    for_each_sg(sg, sg2, nents, j) len += sg2->length;
                }
                u->transfer_buffer_length = len;
            } else {
                u->transfer_buffer = sg_virt(s);
                unsigned len = s->length;
                if (length) {
                    len = min((size_t)len, length);
                    length -= len;
                    if (length == 0)
                        io->entries = i + 1;
                }
                u->transfer_buffer_length = len;
            }
        }
    }
    io->urbs[--i]->transfer_flags &= ~URB_NO_INTERRUPT;

    io->count = io->entries;
    io->status = 0;
    io->bytes = 0;
    init_completion(&io->complete);
    return 0;

nomem:
    sg_clean(io);
    return -ENOMEM;
}

void usb_sg_wait(usb_sg_request* io)
{
    int i;
    int entries = io->entries;

    spin_lock_irq(&io->lock);
    i = 0;
    while (i < entries && !io->status) {
        int retval;
        io->urbs[i]->dev = io->dev;
        retval = usb_submit_urb(io->urbs[i], GFP_ATOMIC);
        spin_unlock_irq(&io->lock);
        switch (retval) {
        case -ENXIO:
        case -EAGAIN:
        case -ENOMEM:
            retval = 0;
            yield();
            break;
        case 0:
            ++i;
            cpu_relax();
            break;
        default:
            io->urbs[i]->status = retval;
            usb_sg_cancel(io);
        }
        spin_lock_irq(&io->lock);
        if (retval && (io->status == 0 || io->status == -ECONNRESET))
            io->status = retval;
    }
    io->count -= entries - i;
    if (io->count == 0)
        complete(&io->complete);
    spin_unlock_irq(&io->lock);

    wait_for_completion(&io->complete);
    sg_clean(io);
}

void usb_sg_cancel(usb_sg_request* io)
{
    unsigned long flags;
    spin_lock_irqsave(&io->lock, flags);
    if (!io->status) {
        io->status = -ECONNRESET;
        spin_unlock(&io->lock);
        for (int i = 0; i < io->entries; i++) {
            if (!io->urbs[i]->dev)
                continue;
            int retval = usb_unlink_urb(io->urbs[i]);
            if (retval != -EINPROGRESS && retval != -ENODEV && retval != -EBUSY && retval != -EIDRM)
                dev_warn(&io->dev->dev, "%s, unlink --> %d\n", __func__, retval);
        }
        spin_lock(&io->lock);
    }
    spin_unlock_irqrestore(&io->lock, flags);
}

} // extern "C"
