// CAM slots: detection, reset and CIS validation, link negotiation and the
// movement of link fragments between each module and a per-slot receive
// ring, run by one thread per card; the "ca" node carries whole messages.
#define MODULE_PARAM_PREFIX "dvb_core."

#include <drelm/dvb/dvb_ca_en50221.h>
#include <drelm/dvb/dvb_ringbuffer.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/jiffies.h>
#include <drelm/kthread.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/vmalloc.h>
#include <asm/atomic.h>
#include <asm/uaccess.h>

int dvb_ca_en50221_debug;
module_param_named(cam_debug, dvb_ca_en50221_debug, int, 0644);

#define dprintk(...)                                                          \
    do {                                                                      \
        if (dvb_ca_en50221_debug)                                             \
            printk(__VA_ARGS__);                                              \
    } while (0)

namespace {

constexpr int LINK_BUF_MAX = 0x200;
constexpr int RX_BUFFER_SIZE = 65535;
constexpr int MAX_RX_PACKETS_PER_ITERATION = 10;

constexpr u8 CTRLIF_DATA = 0, CTRLIF_COMMAND = 1, CTRLIF_STATUS = 1, CTRLIF_SIZE_LOW = 2, CTRLIF_SIZE_HIGH = 3;
constexpr u8 CMDREG_HC = 1, CMDREG_SW = 2, CMDREG_SR = 4, CMDREG_RS = 8, IRQEN = 0x80;
constexpr u8 STATUSREG_RE = 1, STATUSREG_WE = 2, STATUSREG_FR = 0x40, STATUSREG_DA = 0x80;

enum slot_state {
    CA_SLOT_STATE_NONE = 0,
    CA_SLOT_STATE_UNINITIALISED = 1,
    CA_SLOT_STATE_RUNNING = 2,
    CA_SLOT_STATE_INVALID = 3,
    CA_SLOT_STATE_WAIT_READY = 4,
    CA_SLOT_STATE_VALIDATE = 5,
    CA_SLOT_STATE_WAIT_FREE = 6,
    CA_SLOT_STATE_LINK_INIT = 7,
};

struct dvb_ca_slot {
    int slot_state;
    mutex slot_lock;
    atomic_t camchange_count;
    int camchange_type;
    u32 config_base;
    u8 config_option;
    u8 da_irq_supported : 1;
    int link_buf_size;
    dvb_ringbuffer rx_buffer;
    unsigned long timeout;
};

struct dvb_ca_private {
    dvb_ca_en50221* pub;
    dvb_device* dvbdev;
    u32 flags;
    unsigned int slot_count;
    dvb_ca_slot* slot_info;
    wait_queue_head wait_queue;
    task_struct* thread;
    unsigned int open : 1;
    unsigned int wakeup : 1;
    unsigned long delay;
    int next_read_slot;
    mutex ioctl_mutex;
};

void thread_wakeup(dvb_ca_private* ca)
{
    dprintk("%s\n", "dvb_ca_en50221_thread_wakeup");
    ca->wakeup = 1;
    smp_mb();
    wake_up_process(ca->thread);
}

int check_camstatus(dvb_ca_private* ca, int slot)
{
    dvb_ca_slot* sl = &ca->slot_info[slot];
    if (ca->flags & CA_FLAG_IRQ_MODULE_CHANGE)
        return atomic_read(&sl->camchange_count) != 0;
    int slot_status = ca->pub->poll_slot_status ? ca->pub->poll_slot_status(ca->pub, slot, ca->open) : 0;
    bool cam_present_now = slot_status & CA_POLL_MODULE_PRESENT;
    bool cam_changed = slot_status & CA_POLL_MODULE_CHANGED;
    if (!cam_changed) {
        bool cam_present_old = sl->slot_state != CA_SLOT_STATE_NONE;
        cam_changed = cam_present_now != cam_present_old;
    }
    if (cam_changed) {
        sl->camchange_type = cam_present_now ? CA_MODULE_INSERTED : CA_MODULE_REMOVED;
        atomic_set(&sl->camchange_count, 1);
    } else if (sl->slot_state == CA_SLOT_STATE_WAIT_READY && (slot_status & CA_POLL_MODULE_READY)) {
        sl->slot_state = CA_SLOT_STATE_VALIDATE;
    }
    return cam_changed;
}

int wait_if_status(dvb_ca_private* ca, int slot, int waitfor, const char* name)
{
    unsigned long start = jiffies;
    unsigned long timeout = start + HZ / 10;
    while (true) {
        int res = ca->pub->read_cam_control(ca->pub, slot, CTRLIF_STATUS);
        if (res < 0)
            return -EIO;
        if (res & waitfor) {
            dprintk("%s succeeded timeout:%lu\n", name, jiffies - start);
            return 0;
        }
        if (time_after(jiffies, timeout))
            break;
        msleep(1);
    }
    dprintk("%s failed timeout:%lu\n", name, jiffies - start);
    return -ETIMEDOUT;
}

int read_data(dvb_ca_private* ca, int slot, u8* ebuf, int ecount)
{
    dvb_ca_slot* sl = &ca->slot_info[slot];
    u8 buf[LINK_BUF_MAX];
    int bytes_read;
    int status;

    if (!ebuf) {
        if (!sl->rx_buffer.data)
            return -EIO;
        if (dvb_ringbuffer_free(&sl->rx_buffer) < sl->link_buf_size + DVB_RINGBUFFER_PKTHDRSIZE)
            return -EAGAIN;
    }
    status = ca->pub->read_cam_control(ca->pub, slot, CTRLIF_STATUS);
    if (status < 0)
        return status;
    if (!(status & STATUSREG_DA))
        return 0;
    status = ca->pub->read_cam_control(ca->pub, slot, CTRLIF_SIZE_HIGH);
    if (status < 0)
        return status;
    bytes_read = status << 8;
    status = ca->pub->read_cam_control(ca->pub, slot, CTRLIF_SIZE_LOW);
    if (status < 0)
        return status;
    bytes_read |= status;

    if (!ebuf) {
        if (bytes_read > sl->link_buf_size) {
            printk("dvb_ca adapter %d: CAM tried to send a buffer larger than the link buffer size (%i > %i)!\n",
                   ca->dvbdev->adapter->num, bytes_read, sl->link_buf_size);
            sl->slot_state = CA_SLOT_STATE_LINK_INIT;
            return -EIO;
        }
        if (bytes_read < 2) {
            printk("dvb_ca adapter %d: CAM sent a buffer that was less than 2 bytes!\n", ca->dvbdev->adapter->num);
            sl->slot_state = CA_SLOT_STATE_LINK_INIT;
            return -EIO;
        }
    } else if (bytes_read > ecount) {
        printk("dvb_ca adapter %d: CAM tried to send a buffer larger than the ecount size!\n",
               ca->dvbdev->adapter->num);
        return -EIO;
    }
    // The staging buffer holds one link fragment at most.
    if (bytes_read > LINK_BUF_MAX) {
        sl->slot_state = CA_SLOT_STATE_LINK_INIT;
        return -EIO;
    }
    for (int i = 0; i < bytes_read; i++) {
        status = ca->pub->read_cam_control(ca->pub, slot, CTRLIF_DATA);
        if (status < 0)
            return status;
        buf[i] = (u8)status;
    }
    status = ca->pub->read_cam_control(ca->pub, slot, CTRLIF_STATUS);
    if (status < 0)
        return status;
    if (status & STATUSREG_RE) {
        sl->slot_state = CA_SLOT_STATE_LINK_INIT;
        return -EIO;
    }
    if (!ebuf)
        dvb_ringbuffer_pkt_write(&sl->rx_buffer, buf, bytes_read);
    else
        memcpy(ebuf, buf, bytes_read);
    dprintk("Received CA packet for slot %i connection id 0x%x last_frag:%i size:0x%x\n", slot, buf[0],
            (buf[1] & 0x80) == 0, bytes_read);
    if (bytes_read >= 2 && !(buf[1] & 0x80))
        wake_up_interruptible(&ca->wait_queue);
    return bytes_read;
}

int write_data(dvb_ca_private* ca, int slot, const u8* buf, int bytes_write)
{
    dvb_ca_slot* sl = &ca->slot_info[slot];
    int status;
    dprintk("%s\n", "dvb_ca_en50221_write_data");
    if (bytes_write > sl->link_buf_size)
        return -EINVAL;
    status = ca->pub->read_cam_control(ca->pub, slot, CTRLIF_STATUS);
    if (status < 0)
        return status;
    if (status & (STATUSREG_DA | STATUSREG_RE)) {
        if (status & STATUSREG_DA)
            thread_wakeup(ca);
        return -EAGAIN;
    }
    status = ca->pub->write_cam_control(ca->pub, slot, CTRLIF_COMMAND, IRQEN | CMDREG_HC);
    if (status)
        goto exit;
    status = ca->pub->read_cam_control(ca->pub, slot, CTRLIF_STATUS);
    if (status < 0)
        goto exit;
    if (!(status & STATUSREG_FR)) {
        status = -EAGAIN;
        goto exit;
    }
    status = ca->pub->write_cam_control(ca->pub, slot, CTRLIF_SIZE_HIGH, bytes_write >> 8);
    if (status)
        goto exit;
    status = ca->pub->write_cam_control(ca->pub, slot, CTRLIF_SIZE_LOW, bytes_write & 0xff);
    if (status)
        goto exit;
    for (int i = 0; i < bytes_write; i++) {
        status = ca->pub->write_cam_control(ca->pub, slot, CTRLIF_DATA, buf[i]);
        if (status)
            goto exit;
    }
    status = ca->pub->read_cam_control(ca->pub, slot, CTRLIF_STATUS);
    if (status < 0)
        goto exit;
    if (status & STATUSREG_WE) {
        sl->slot_state = CA_SLOT_STATE_LINK_INIT;
        status = -EIO;
        goto exit;
    }
    status = bytes_write;
    dprintk("Wrote CA packet for slot %i, connection id 0x%x last_frag:%i size:0x%x\n", slot, buf[0],
            (buf[1] & 0x80) == 0, bytes_write);
exit:
    ca->pub->write_cam_control(ca->pub, slot, CTRLIF_COMMAND, IRQEN);
    return status;
}

int link_init(dvb_ca_private* ca, int slot)
{
    dvb_ca_slot* sl = &ca->slot_info[slot];
    u8 buf[2];
    dprintk("%s\n", "dvb_ca_en50221_link_init");
    sl->da_irq_supported = 0;
    sl->link_buf_size = 2;
    int ret = ca->pub->write_cam_control(ca->pub, slot, CTRLIF_COMMAND, IRQEN | CMDREG_SR);
    if (ret)
        return ret;
    ret = wait_if_status(ca, slot, STATUSREG_DA, "dvb_ca_en50221_link_init");
    if (ret)
        return ret;
    ret = read_data(ca, slot, buf, 2);
    if (ret != 2)
        return -EIO;
    ret = ca->pub->write_cam_control(ca->pub, slot, CTRLIF_COMMAND, IRQEN);
    if (ret)
        return ret;
    int buf_size = (buf[0] << 8) | buf[1];
    if (buf_size > LINK_BUF_MAX)
        buf_size = LINK_BUF_MAX;
    sl->link_buf_size = buf_size;
    buf[0] = buf_size >> 8;
    buf[1] = buf_size & 0xff;
    dprintk("Chosen link buffer size of %i\n", buf_size);
    ret = ca->pub->write_cam_control(ca->pub, slot, CTRLIF_COMMAND, IRQEN | CMDREG_SW);
    if (ret)
        return ret;
    ret = wait_if_status(ca, slot, STATUSREG_FR, "dvb_ca_en50221_link_init");
    if (ret)
        return ret;
    ret = write_data(ca, slot, buf, 2);
    if (ret != 2)
        return -EIO;
    ret = ca->pub->write_cam_control(ca->pub, slot, CTRLIF_COMMAND, IRQEN);
    if (ret)
        return ret;
    return 0;
}

int read_tuple(dvb_ca_private* ca, int slot, int* address, int* tuple_type, int* tuple_length, u8* tuple)
{
    int _address = *address;
    int type = ca->pub->read_attribute_mem(ca->pub, slot, _address);
    if (type < 0)
        return type;
    if (type == 0xff) {
        dprintk("END OF CHAIN TUPLE type:0x%x\n", type);
        *address += 2;
        *tuple_type = type;
        *tuple_length = 0;
        return 0;
    }
    int length = ca->pub->read_attribute_mem(ca->pub, slot, _address + 2);
    if (length < 0)
        return length;
    _address += 4;
    dprintk("TUPLE type:0x%x length:%i\n", type, length);
    for (int i = 0; i < length; i++) {
        int v = ca->pub->read_attribute_mem(ca->pub, slot, _address + i * 2);
        if (v < 0)
            return v;
        tuple[i] = (u8)v;
        dprintk("  0x%02x: 0x%02x %c\n", i, tuple[i], (tuple[i] > 31 && tuple[i] < 127) ? tuple[i] : '.');
    }
    _address += length * 2;
    *tuple_type = type;
    *tuple_length = length;
    *address = _address;
    return 0;
}

const u8* findstr(const u8* haystack, int hlen, const char* needle, int nlen)
{
    if (hlen < nlen)
        return nullptr;
    for (int i = 0; i <= hlen - nlen; i++)
        if (!strncmp((const char*)haystack + i, needle, nlen))
            return haystack + i;
    return nullptr;
}

int parse_attributes(dvb_ca_private* ca, int slot)
{
    dvb_ca_slot* sl = &ca->slot_info[slot];
    int address = 0;
    int tuple_length, tuple_type;
    u8 tuple[257];
    int got_cftableentry = 0;
    int end_chain = 0;
    u16 manfid = 0, devid = 0;
    int status;

    constexpr int expected[] = {0x1D, 0x1C, 0x15};
    for (int want : expected) {
        status = read_tuple(ca, slot, &address, &tuple_type, &tuple_length, tuple);
        if (status < 0)
            return status;
        if (tuple_type != want)
            return -EINVAL;
    }
    status = read_tuple(ca, slot, &address, &tuple_type, &tuple_length, tuple);
    if (status < 0)
        return status;
    if (tuple_type != 0x20 || tuple_length != 4)
        return -EINVAL;
    manfid = (tuple[1] << 8) | tuple[0];
    devid = (tuple[3] << 8) | tuple[2];

    status = read_tuple(ca, slot, &address, &tuple_type, &tuple_length, tuple);
    if (status < 0)
        return status;
    if (tuple_type != 0x1A || tuple_length < 3)
        return -EINVAL;
    int rasz = tuple[0] & 3;
    if (tuple_length < (3 + rasz + 14))
        return -EINVAL;
    sl->config_base = 0;
    for (int i = 0; i < rasz + 1; i++)
        sl->config_base |= (u32)tuple[2 + i] << (8 * i);
    const u8* dvb_str = findstr(tuple, tuple_length, "DVB_CI_V", 8);
    if (!dvb_str)
        return -EINVAL;
    if (tuple_length < ((dvb_str - tuple) + 12))
        return -EINVAL;
    if (dvb_str[8] != '1' || dvb_str[9] != '.' || dvb_str[10] != '0' || dvb_str[11] != '0') {
        printk("dvb_ca adapter %d: Unsupported DVB CAM module version %c%c%c%c\n", ca->dvbdev->adapter->num,
               dvb_str[8], dvb_str[9], dvb_str[10], dvb_str[11]);
        return -EINVAL;
    }

    while (!end_chain && address < 0x1000) {
        status = read_tuple(ca, slot, &address, &tuple_type, &tuple_length, tuple);
        if (status < 0)
            return status;
        switch (tuple_type) {
        case 0x1B:
            if (tuple_length < (2 + 11 + 17))
                break;
            if (got_cftableentry)
                break;
            sl->config_option = tuple[0] & 0x3f;
            if (findstr(tuple, tuple_length, "DVB_HOST", 8) && findstr(tuple, tuple_length, "DVB_CI_MODULE", 13))
                got_cftableentry = 1;
            break;
        case 0x14:
            break;
        case 0xFF:
            end_chain = 1;
            break;
        default:
            dprintk("dvb_ca: Skipping unknown tuple type:0x%x length:0x%x\n", tuple_type, tuple_length);
            break;
        }
    }
    if (address > 0x1000 || !got_cftableentry)
        return -EINVAL;
    dprintk("Valid DVB CAM detected MANID:%x DEVID:%x CONFIGBASE:0x%x CONFIGOPTION:0x%x\n", manfid, devid,
            sl->config_base, sl->config_option);
    return 0;
}

int set_configoption(dvb_ca_private* ca, int slot)
{
    dvb_ca_slot* sl = &ca->slot_info[slot];
    ca->pub->write_attribute_mem(ca->pub, slot, sl->config_base, sl->config_option);
    int configoption = ca->pub->read_attribute_mem(ca->pub, slot, sl->config_base);
    dprintk("Set configoption 0x%x, read configoption 0x%x\n", sl->config_option, configoption & 0x3f);
    return 0;
}

int slot_shutdown(dvb_ca_private* ca, int slot)
{
    ca->pub->slot_shutdown(ca->pub, slot);
    ca->slot_info[slot].slot_state = CA_SLOT_STATE_NONE;
    wake_up_interruptible(&ca->wait_queue);
    dprintk("Slot %i shutdown\n", slot);
    return 0;
}

void update_delay(dvb_ca_private* ca)
{
    unsigned long delay = 60 * HZ;
    for (unsigned slot = 0; slot < ca->slot_count; slot++) {
        dvb_ca_slot* sl = &ca->slot_info[slot];
        unsigned long curdelay = 100 * HZ;
        switch (sl->slot_state) {
        case CA_SLOT_STATE_NONE:
        default:
            curdelay = (ca->flags & CA_FLAG_IRQ_MODULE_CHANGE) ? 60 * HZ : 5 * HZ;
            break;
        case CA_SLOT_STATE_INVALID:
            curdelay = (ca->flags & CA_FLAG_IRQ_MODULE_CHANGE) ? 60 * HZ : HZ / 10;
            break;
        case CA_SLOT_STATE_UNINITIALISED:
        case CA_SLOT_STATE_WAIT_READY:
        case CA_SLOT_STATE_VALIDATE:
        case CA_SLOT_STATE_WAIT_FREE:
        case CA_SLOT_STATE_LINK_INIT:
            curdelay = HZ / 10;
            break;
        case CA_SLOT_STATE_RUNNING:
            curdelay = (ca->flags & CA_FLAG_IRQ_MODULE_CHANGE) ? 60 * HZ : HZ / 10;
            if (ca->open && (!sl->da_irq_supported || !(ca->flags & CA_FLAG_IRQ_DATA)))
                curdelay = HZ / 10;
            break;
        }
        if (curdelay < delay)
            delay = curdelay;
    }
    ca->delay = delay;
}

// A module that fails validation or link set-up may simply have been
// pulled out: a polling driver is asked before the slot is declared bad.
bool module_absent(dvb_ca_private* ca, int slot)
{
    return !(ca->flags & CA_FLAG_IRQ_MODULE_CHANGE) && ca->pub->poll_slot_status &&
           !(ca->pub->poll_slot_status(ca->pub, slot, 0) & CA_POLL_MODULE_PRESENT);
}

void slot_state_machine(dvb_ca_private* ca, int slot)
{
    dvb_ca_slot* sl = &ca->slot_info[slot];
    int adapter = ca->dvbdev->adapter->num;
    switch (sl->slot_state) {
    case CA_SLOT_STATE_NONE:
    case CA_SLOT_STATE_INVALID:
        break;
    case CA_SLOT_STATE_UNINITIALISED:
        sl->slot_state = CA_SLOT_STATE_WAIT_READY;
        ca->pub->slot_reset(ca->pub, slot);
        sl->timeout = jiffies + 10 * HZ;
        break;
    case CA_SLOT_STATE_WAIT_READY:
        if (time_after(jiffies, sl->timeout)) {
            printk("dvb_ca adaptor %d: PC card did not respond :(\n", adapter);
            sl->slot_state = CA_SLOT_STATE_INVALID;
            update_delay(ca);
        }
        break;
    case CA_SLOT_STATE_VALIDATE:
        if (parse_attributes(ca, slot) != 0) {
            if (module_absent(ca, slot)) {
                sl->slot_state = CA_SLOT_STATE_NONE;
                update_delay(ca);
                break;
            }
            printk("dvb_ca adapter %d: Invalid PC card inserted :(\n", adapter);
            sl->slot_state = CA_SLOT_STATE_INVALID;
            update_delay(ca);
            break;
        }
        set_configoption(ca, slot);
        if (ca->pub->write_cam_control(ca->pub, slot, CTRLIF_COMMAND, CMDREG_RS) != 0) {
            printk("dvb_ca adapter %d: Unable to reset CAM IF\n", adapter);
            sl->slot_state = CA_SLOT_STATE_INVALID;
            update_delay(ca);
            break;
        }
        dprintk("DVB CAM validated successfully\n");
        sl->timeout = jiffies + 10 * HZ;
        sl->slot_state = CA_SLOT_STATE_WAIT_FREE;
        ca->wakeup = 1;
        break;
    case CA_SLOT_STATE_WAIT_FREE:
        if (time_after(jiffies, sl->timeout)) {
            printk("dvb_ca adapter %d: DVB CAM did not respond :(\n", adapter);
            sl->slot_state = CA_SLOT_STATE_INVALID;
            update_delay(ca);
            break;
        }
        {
            int flags = ca->pub->read_cam_control(ca->pub, slot, CTRLIF_STATUS);
            if (flags >= 0 && (flags & STATUSREG_FR)) {
                sl->slot_state = CA_SLOT_STATE_LINK_INIT;
                ca->wakeup = 1;
            }
        }
        break;
    case CA_SLOT_STATE_LINK_INIT:
        if (link_init(ca, slot) != 0) {
            if (module_absent(ca, slot)) {
                sl->slot_state = CA_SLOT_STATE_NONE;
                update_delay(ca);
                break;
            }
            printk("dvb_ca adapter %d: DVB CAM link initialisation failed :(\n", adapter);
            sl->slot_state = CA_SLOT_STATE_INVALID;
            update_delay(ca);
            break;
        }
        if (!sl->rx_buffer.data) {
            void* rxbuf = vmalloc(RX_BUFFER_SIZE);
            if (!rxbuf) {
                printk("dvb_ca adapter %d: Unable to allocate CAM rx buffer :(\n", adapter);
                sl->slot_state = CA_SLOT_STATE_INVALID;
                update_delay(ca);
                break;
            }
            dvb_ringbuffer_init(&sl->rx_buffer, rxbuf, RX_BUFFER_SIZE);
        }
        ca->pub->slot_ts_enable(ca->pub, slot);
        sl->slot_state = CA_SLOT_STATE_RUNNING;
        update_delay(ca);
        printk("dvb_ca adapter %d: DVB CAM detected and initialised successfully\n", adapter);
        break;
    case CA_SLOT_STATE_RUNNING:
        if (!ca->open)
            break;
        for (int pktcount = 0; pktcount < MAX_RX_PACKETS_PER_ITERATION; pktcount++) {
            if (!ca->open)
                break;
            if (check_camstatus(ca, slot)) {
                ca->wakeup = 1;
                break;
            }
            if (read_data(ca, slot, nullptr, 0) <= 0)
                break;
            if (pktcount == MAX_RX_PACKETS_PER_ITERATION - 1)
                ca->wakeup = 1;
        }
        break;
    }
}

int ca_thread(void* data)
{
    auto* ca = (dvb_ca_private*)data;
    dprintk("%s\n", "dvb_ca_en50221_thread");
    update_delay(ca);
    while (!kthread_should_stop()) {
        // The state is set before the flag is looked at, so that a wake-up
        // between the two is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (!ca->wakeup) {
            schedule_timeout(ca->delay);
            if (kthread_should_stop())
                return 0;
        } else {
            __set_current_state(TASK_RUNNING);
        }
        ca->wakeup = 0;
        for (unsigned slot = 0; slot < ca->slot_count; slot++) {
            dvb_ca_slot* sl = &ca->slot_info[slot];
            mutex_lock(&sl->slot_lock);
            while (check_camstatus(ca, slot)) {
                if (sl->slot_state != CA_SLOT_STATE_NONE)
                    slot_shutdown(ca, slot);
                if (sl->camchange_type == CA_MODULE_INSERTED)
                    sl->slot_state = CA_SLOT_STATE_UNINITIALISED;
                update_delay(ca);
                atomic_dec(&sl->camchange_count);
            }
            slot_state_machine(ca, slot);
            mutex_unlock(&sl->slot_lock);
        }
    }
    return 0;
}

// ---- The node ----

int io_read_condition(dvb_ca_private* ca, int* result, int* _slot)
{
    int slot, slot_count = 0;
    int idx;
    size_t fraglen;
    int connection_id = -1;
    int found = 0;
    u8 hdr[2];

    slot = ca->next_read_slot;
    while (slot_count < (int)ca->slot_count && !found) {
        dvb_ca_slot* sl = &ca->slot_info[slot];
        if (sl->slot_state != CA_SLOT_STATE_RUNNING)
            goto nextslot;
        if (!sl->rx_buffer.data)
            return 0;
        idx = (int)dvb_ringbuffer_pkt_next(&sl->rx_buffer, (size_t)-1, &fraglen);
        while (idx != -1) {
            dvb_ringbuffer_pkt_read(&sl->rx_buffer, idx, 0, hdr, 2);
            if (connection_id == -1)
                connection_id = hdr[0];
            if (hdr[0] == connection_id && !(hdr[1] & 0x80)) {
                *_slot = slot;
                found = 1;
                break;
            }
            idx = (int)dvb_ringbuffer_pkt_next(&sl->rx_buffer, idx, &fraglen);
        }
    nextslot:
        slot = (slot + 1) % ca->slot_count;
        slot_count++;
    }
    ca->next_read_slot = slot;
    *result = found;
    return found;
}

ssize_t dvb_ca_en50221_io_write(file* f, const char* buf, size_t count, loff_t*)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* ca = (dvb_ca_private*)dvbdev->priv;
    u8 slot, connection_id;
    u8 fragbuf[LINK_BUF_MAX];
    dprintk("%s\n", __func__);

    if (count < 2)
        return -EINVAL;
    if (copy_from_user(&slot, buf, 1))
        return -EFAULT;
    if (copy_from_user(&connection_id, buf + 1, 1))
        return -EFAULT;
    buf += 2;
    count -= 2;
    if (slot >= ca->slot_count)
        return -EINVAL;
    dvb_ca_slot* sl = &ca->slot_info[slot];
    if (sl->slot_state != CA_SLOT_STATE_RUNNING)
        return -EINVAL;

    int fragmax = sl->link_buf_size - 2;
    if (fragmax > LINK_BUF_MAX - 2)
        fragmax = LINK_BUF_MAX - 2;
    // A link too small for any payload can carry no message.
    if (fragmax <= 0 && count > 0)
        return -EIO;
    size_t fragpos = 0;
    while (fragpos < count) {
        int fraglen = (int)(count - fragpos);
        if (fraglen > fragmax)
            fraglen = fragmax;
        fragbuf[0] = connection_id;
        fragbuf[1] = ((fragpos + fraglen) < count) ? 0x80 : 0x00;
        if (copy_from_user(fragbuf + 2, buf + fragpos, fraglen))
            return -EFAULT;
        unsigned long timeout = jiffies + HZ / 2;
        int written = 0;
        while (!time_after(jiffies, timeout)) {
            if (sl->slot_state != CA_SLOT_STATE_RUNNING)
                return -EIO;
            mutex_lock(&sl->slot_lock);
            int status = write_data(ca, slot, fragbuf, fraglen + 2);
            mutex_unlock(&sl->slot_lock);
            if (status == fraglen + 2) {
                written = 1;
                break;
            }
            if (status != -EAGAIN)
                return status;
            msleep(1);
        }
        if (!written)
            return -EIO;
        fragpos += fraglen;
    }
    return count + 2;
}

ssize_t dvb_ca_en50221_io_read(file* f, char* buf, size_t count, loff_t*)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* ca = (dvb_ca_private*)dvbdev->priv;
    int status;
    int result = 0;
    u8 hdr[2];
    int slot;
    int connection_id = -1;
    size_t idx, idx2;
    int last_fragment = 0;
    size_t fraglen;
    int pktlen;
    int dispose = 0;
    dprintk("%s\n", __func__);

    if (count < 2)
        return -EINVAL;
    if (io_read_condition(ca, &result, &slot) == 0) {
        if (f->f_flags & O_NONBLOCK)
            return -EWOULDBLOCK;
        status = wait_event_interruptible(ca->wait_queue, io_read_condition(ca, &result, &slot));
        if (status < 0 || result < 0) {
            if (result)
                return result;
            return -ERESTARTSYS;
        }
    }
    dvb_ca_slot* sl = &ca->slot_info[slot];
    idx = dvb_ringbuffer_pkt_next(&sl->rx_buffer, (size_t)-1, &fraglen);
    pktlen = 2;
    do {
        if (idx == (size_t)-1) {
            printk("dvb_ca adapter %d: BUG: read packet ended before last_fragment encountered\n",
                   ca->dvbdev->adapter->num);
            return -EIO;
        }
        dvb_ringbuffer_pkt_read(&sl->rx_buffer, idx, 0, hdr, 2);
        if (connection_id == -1)
            connection_id = hdr[0];
        if (hdr[0] == connection_id) {
            if (pktlen < (int)count) {
                if ((pktlen + (int)fraglen - 2) > (int)count)
                    fraglen = count - pktlen;
                else
                    fraglen -= 2;
                status = (int)dvb_ringbuffer_pkt_read_user(&sl->rx_buffer, idx, 2, (u8*)buf + pktlen, fraglen);
                if (status < 0)
                    return status;
                pktlen += fraglen;
            }
            if ((hdr[1] & 0x80) == 0)
                last_fragment = 1;
            dispose = 1;
        }
        idx2 = dvb_ringbuffer_pkt_next(&sl->rx_buffer, idx, &fraglen);
        if (dispose)
            dvb_ringbuffer_pkt_dispose(&sl->rx_buffer, idx);
        idx = idx2;
        dispose = 0;
    } while (!last_fragment);

    hdr[0] = slot;
    hdr[1] = connection_id;
    if (copy_to_user(buf, hdr, 2))
        return -EFAULT;
    return pktlen;
}

int dvb_ca_en50221_io_open(inode* ino, file* f)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* ca = (dvb_ca_private*)dvbdev->priv;
    dprintk("%s\n", __func__);
    if (!try_module_get(ca->pub->owner))
        return -EIO;
    int err = dvb_generic_open(ino, f);
    if (err < 0) {
        module_put(ca->pub->owner);
        return err;
    }
    for (unsigned i = 0; i < ca->slot_count; i++) {
        dvb_ca_slot* sl = &ca->slot_info[i];
        if (sl->slot_state == CA_SLOT_STATE_RUNNING && sl->rx_buffer.data)
            dvb_ringbuffer_flush(&sl->rx_buffer);
    }
    ca->open = 1;
    update_delay(ca);
    thread_wakeup(ca);
    return 0;
}

int dvb_ca_en50221_io_release(inode* ino, file* f)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* ca = (dvb_ca_private*)dvbdev->priv;
    dprintk("%s\n", __func__);
    ca->open = 0;
    update_delay(ca);
    int err = dvb_generic_release(ino, f);
    module_put(ca->pub->owner);
    return err;
}

unsigned int dvb_ca_en50221_io_poll(file* f, poll_table* wait)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* ca = (dvb_ca_private*)dvbdev->priv;
    int result = 0;
    int slot;
    dprintk("%s\n", __func__);
    if (io_read_condition(ca, &result, &slot) == 1)
        return POLLIN;
    poll_wait(f, &ca->wait_queue, wait);
    if (io_read_condition(ca, &result, &slot) == 1)
        return POLLIN;
    return 0;
}

int dvb_ca_en50221_io_do_ioctl(file* f, unsigned int cmd, void* parg)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* ca = (dvb_ca_private*)dvbdev->priv;
    int err = 0;
    dprintk("%s\n", __func__);
    if (mutex_lock_interruptible(&ca->ioctl_mutex))
        return -ERESTARTSYS;
    switch (cmd) {
    case CA_REQ_RESET:
        for (unsigned slot = 0; slot < ca->slot_count; slot++) {
            dvb_ca_slot* sl = &ca->slot_info[slot];
            mutex_lock(&sl->slot_lock);
            if (sl->slot_state != CA_SLOT_STATE_NONE) {
                slot_shutdown(ca, slot);
                if (ca->flags & CA_FLAG_IRQ_MODULE_CHANGE)
                    dvb_ca_en50221_camchange_irq(ca->pub, slot, CA_MODULE_INSERTED);
            }
            mutex_unlock(&sl->slot_lock);
        }
        ca->next_read_slot = 0;
        thread_wakeup(ca);
        break;
    case CA_REQ_GET_CAPS: {
        auto* caps = (ca_caps*)parg;
        caps->slot_num = ca->slot_count;
        caps->slot_type = CA_SLOT_LINK_LAYER;
        caps->descr_num = 0;
        caps->descr_type = 0;
        break;
    }
    case CA_REQ_GET_SLOT_INFO: {
        auto* info = (ca_slot_info*)parg;
        if (info->num < 0 || info->num >= (int)ca->slot_count) {
            err = -EINVAL;
            break;
        }
        info->type = CA_SLOT_LINK_LAYER;
        info->flags = 0;
        int state = ca->slot_info[info->num].slot_state;
        if (state != CA_SLOT_STATE_NONE && state != CA_SLOT_STATE_INVALID)
            info->flags = CA_SLOT_MODULE_PRESENT;
        if (state == CA_SLOT_STATE_RUNNING)
            info->flags |= CA_SLOT_MODULE_READY;
        break;
    }
    default:
        err = -EINVAL;
        break;
    }
    mutex_unlock(&ca->ioctl_mutex);
    return err;
}

long dvb_ca_en50221_io_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    return dvb_usercopy(f, cmd, arg, dvb_ca_en50221_io_do_ioctl);
}

loff_t ca_noop_llseek(file*, loff_t, int) { return 0; }

const file_operations dvb_ca_fops = {
    .owner = THIS_MODULE,
    .llseek = ca_noop_llseek,
    .read = dvb_ca_en50221_io_read,
    .write = dvb_ca_en50221_io_write,
    .poll = dvb_ca_en50221_io_poll,
    .unlocked_ioctl = dvb_ca_en50221_io_ioctl,
    .open = dvb_ca_en50221_io_open,
    .release = dvb_ca_en50221_io_release,
};

const dvb_device dvbdev_ca = {
    .fops = &dvb_ca_fops,
    .readers = 1,
    .writers = 1,
    .users = 1,
};

} // namespace

extern "C" void dvb_ca_en50221_camchange_irq(dvb_ca_en50221* pubca, int slot, int change_type)
{
    auto* ca = (dvb_ca_private*)pubca->priv;
    dprintk("CAMCHANGE IRQ slot:%i change_type:%i\n", slot, change_type);
    switch (change_type) {
    case CA_MODULE_REMOVED:
    case CA_MODULE_INSERTED:
        break;
    default:
        return;
    }
    ca->slot_info[slot].camchange_type = change_type;
    atomic_inc(&ca->slot_info[slot].camchange_count);
    thread_wakeup(ca);
}
EXPORT_SYMBOL(dvb_ca_en50221_camchange_irq);

extern "C" void dvb_ca_en50221_camready_irq(dvb_ca_en50221* pubca, int slot)
{
    auto* ca = (dvb_ca_private*)pubca->priv;
    dprintk("CAMREADY IRQ slot:%i\n", slot);
    if (ca->slot_info[slot].slot_state == CA_SLOT_STATE_WAIT_READY) {
        ca->slot_info[slot].slot_state = CA_SLOT_STATE_VALIDATE;
        thread_wakeup(ca);
    }
}
EXPORT_SYMBOL(dvb_ca_en50221_camready_irq);

extern "C" void dvb_ca_en50221_frda_irq(dvb_ca_en50221* pubca, int slot)
{
    auto* ca = (dvb_ca_private*)pubca->priv;
    dprintk("FR/DA IRQ slot:%i\n", slot);
    switch (ca->slot_info[slot].slot_state) {
    case CA_SLOT_STATE_LINK_INIT: {
        int flags = ca->pub->read_cam_control(pubca, slot, CTRLIF_STATUS);
        if (flags >= 0 && (flags & STATUSREG_DA)) {
            dprintk("CAM supports DA IRQ\n");
            ca->slot_info[slot].da_irq_supported = 1;
        }
        break;
    }
    case CA_SLOT_STATE_RUNNING:
        if (ca->open)
            thread_wakeup(ca);
        break;
    }
}
EXPORT_SYMBOL(dvb_ca_en50221_frda_irq);

extern "C" int dvb_ca_en50221_init(dvb_adapter* dvb_adapter, dvb_ca_en50221* pubca, int flags, int slot_count)
{
    dprintk("%s\n", __func__);
    if (slot_count < 1)
        return -EINVAL;
    auto* ca = (dvb_ca_private*)kzalloc(sizeof(dvb_ca_private), GFP_KERNEL);
    if (!ca)
        return -ENOMEM;
    ca->pub = pubca;
    ca->flags = flags;
    ca->slot_count = slot_count;
    ca->slot_info = (dvb_ca_slot*)kcalloc(slot_count, sizeof(dvb_ca_slot), GFP_KERNEL);
    if (!ca->slot_info) {
        kfree(ca);
        return -ENOMEM;
    }
    init_waitqueue_head(&ca->wait_queue);
    ca->open = 0;
    ca->wakeup = 0;
    ca->next_read_slot = 0;
    pubca->priv = ca;

    int ret = dvb_register_device(dvb_adapter, &ca->dvbdev, &dvbdev_ca, ca, DVB_DEVICE_CA);
    if (ret)
        goto free_slot_info;
    for (int i = 0; i < slot_count; i++) {
        dvb_ca_slot* sl = &ca->slot_info[i];
        memset(sl, 0, sizeof(*sl));
        sl->slot_state = CA_SLOT_STATE_NONE;
        atomic_set(&sl->camchange_count, 0);
        sl->camchange_type = CA_MODULE_REMOVED;
        mutex_init(&sl->slot_lock);
    }
    mutex_init(&ca->ioctl_mutex);
    if (signal_pending(current)) {
        ret = -EINTR;
        goto unregister_device;
    }
    mb();
    ca->thread = kthread_run(ca_thread, ca, "kdvb-ca-%i:%i", ca->dvbdev->adapter->num, ca->dvbdev->id);
    if (IS_ERR(ca->thread)) {
        ret = (int)PTR_ERR(ca->thread);
        printk("dvb_ca_init: failed to start kernel_thread (%d)\n", ret);
        goto unregister_device;
    }
    return 0;

unregister_device:
    dvb_unregister_device(ca->dvbdev);
free_slot_info:
    kfree(ca->slot_info);
    kfree(ca);
    pubca->priv = nullptr;
    return ret;
}
EXPORT_SYMBOL(dvb_ca_en50221_init);

extern "C" void dvb_ca_en50221_release(dvb_ca_en50221* pubca)
{
    auto* ca = (dvb_ca_private*)pubca->priv;
    dprintk("%s\n", __func__);
    kthread_stop(ca->thread);
    for (unsigned i = 0; i < ca->slot_count; i++) {
        slot_shutdown(ca, i);
        vfree(ca->slot_info[i].rx_buffer.data);
    }
    kfree(ca->slot_info);
    dvb_unregister_device(ca->dvbdev);
    kfree(ca);
    pubca->priv = nullptr;
}
EXPORT_SYMBOL(dvb_ca_en50221_release);
