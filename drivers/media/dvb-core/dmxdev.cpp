// The demux node (one filter per open: sections or PES/TS packets) and the
// DVR node (recording of all DVR-bound filters; playback into the demux).
#define MODULE_PARAM_PREFIX "dvb_core."

#include <drelm/dvb/dmxdev.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/jiffies.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>

int dmxdev_debug;
module_param_named(debug, dmxdev_debug, int, 0644);

#define dprintk(...)                                                          \
    do {                                                                      \
        if (dmxdev_debug)                                                     \
            printk(__VA_ARGS__);                                              \
    } while (0)

namespace {

constexpr size_t FILTER_BUFFER_SIZE = 8192;
constexpr size_t DVR_BUFFER_SIZE = 10 * 188 * 1024;

// Buffer sizes come from user space: a size the memory cannot hold is the
// caller's error, not an allocation failure worth a report.
void* buffer_alloc(size_t size) { return __vmalloc(size, GFP_KERNEL | GFP_ZONE_HIGH | GFP_QUIET, PAGE_KERNEL); }

int buffer_write(dvb_ringbuffer* buf, const u8* src, size_t len)
{
    if (!len || !buf->data)
        return 0;
    ssize_t free = dvb_ringbuffer_free(buf);
    if ((ssize_t)len > free) {
        dprintk("dmxdev: buffer overflow\n");
        return -EOVERFLOW;
    }
    return (int)dvb_ringbuffer_write(buf, src, len);
}

// A reader whose buffer may be resized under it names the mutex the resize
// holds: the ring's positions and storage are taken under it for each
// copy, so that a copy never uses the positions of one storage with the
// other.
ssize_t buffer_read(dvb_ringbuffer* src, int non_blocking, char* buf, size_t count, mutex* resize_lock = nullptr)
{
    if (!src->data)
        return 0;
    if (src->error) {
        ssize_t ret = src->error;
        dvb_ringbuffer_flush(src);
        return ret;
    }
    ssize_t ret = 0;
    size_t todo = count;
    for (; todo > 0; ) {
        if (non_blocking && dvb_ringbuffer_empty(src)) {
            ret = -EWOULDBLOCK;
            break;
        }
        if (src->waitable != 1) {
            ret = -EINTR;
            break;
        }
        int w = wait_event_interruptible(src->queue, !dvb_ringbuffer_empty(src) || src->error != 0 ||
                                                         src->waitable != 1);
        if (w < 0) {
            ret = src->waitable != 1 ? -EINTR : -ERESTARTSYS;
            break;
        }
        if (src->waitable != 1) {
            ret = -EINTR;
            break;
        }
        if (src->error) {
            ret = src->error;
            dvb_ringbuffer_flush(src);
            break;
        }
        if (resize_lock && mutex_lock_interruptible(resize_lock)) {
            ret = -ERESTARTSYS;
            break;
        }
        size_t avail = src->data ? dvb_ringbuffer_avail(src) : 0;
        if (avail > todo)
            avail = todo;
        ret = avail ? dvb_ringbuffer_read_user(src, (u8*)buf, avail) : 0;
        if (resize_lock)
            mutex_unlock(resize_lock);
        if (ret < 0)
            break;
        buf += ret;
        todo -= ret;
    }
    return count - todo ? (ssize_t)(count - todo) : ret;
}

dmx_frontend* get_fe(dmx_demux* demux, u32 type)
{
    list_head* head = demux->get_frontends(demux);
    if (!head)
        return nullptr;
    for (dmx_frontend* fe : list_entries(head, &dmx_frontend::connectivity_list))
        if (fe->source == type)
            return fe;
    return nullptr;
}

// ---- DVR node ----

int dvb_dvr_open(inode*, file* f)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* dmx = (dmxdev*)dvbdev->priv;
    dprintk("function : %s\n", __func__);
    if (mutex_lock_interruptible(&dmx->mutex))
        return -ERESTARTSYS;
    if (dmx->exit) {
        mutex_unlock(&dmx->mutex);
        return -ENODEV;
    }
    if ((f->f_flags & O_ACCMODE) == O_RDWR) {
        if (!(dmx->capabilities & DEMUX_CAP_DUPLEX)) {
            mutex_unlock(&dmx->mutex);
            return -EOPNOTSUPP;
        }
    }
    if ((f->f_flags & O_ACCMODE) == O_RDONLY) {
        if (!dvbdev->readers) {
            mutex_unlock(&dmx->mutex);
            return -EBUSY;
        }
        // Storage a resize made before any reader came is this reader's.
        if (dmx->dvr_buffer.data) {
            dvb_ringbuffer_init(&dmx->dvr_buffer, dmx->dvr_buffer.data, dmx->dvr_buffer.size);
        } else {
            void* mem = vmalloc(DVR_BUFFER_SIZE);
            if (!mem) {
                mutex_unlock(&dmx->mutex);
                return -ENOMEM;
            }
            dvb_ringbuffer_init(&dmx->dvr_buffer, mem, DVR_BUFFER_SIZE);
        }
        dvbdev->readers--;
    }
    if ((f->f_flags & O_ACCMODE) == O_WRONLY) {
        dmx->dvr_orig_fe = dmx->demux->frontend;
        if (!dmx->demux->write) {
            mutex_unlock(&dmx->mutex);
            return -EOPNOTSUPP;
        }
        dmx_frontend* front = get_fe(dmx->demux, DMX_MEMORY_FE);
        if (!front) {
            mutex_unlock(&dmx->mutex);
            return -EINVAL;
        }
        dmx->demux->disconnect_frontend(dmx->demux);
        dmx->demux->connect_frontend(dmx->demux, front);
    }
    dvbdev->users++;
    mutex_unlock(&dmx->mutex);
    return 0;
}

int dvb_dvr_release(inode*, file* f)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* dmx = (dmxdev*)dvbdev->priv;
    mutex_lock(&dmx->mutex);
    if ((f->f_flags & O_ACCMODE) == O_WRONLY) {
        dmx->demux->disconnect_frontend(dmx->demux);
        dmx->demux->connect_frontend(dmx->demux, dmx->dvr_orig_fe);
    }
    if ((f->f_flags & O_ACCMODE) == O_RDONLY) {
        dvbdev->readers++;
        if (dmx->dvr_buffer.data) {
            void* mem = dmx->dvr_buffer.data;
            spin_lock_irq(&dmx->lock);
            dmx->dvr_buffer.data = nullptr;
            spin_unlock_irq(&dmx->lock);
            vfree(mem);
        }
    }
    dvbdev->users--;
    if (dvbdev->users == 1 && dmx->exit == 1) {
        mutex_unlock(&dmx->mutex);
        dvb_detach_fops(f);
        wake_up(&dvbdev->wait_queue);
    } else {
        mutex_unlock(&dmx->mutex);
    }
    return 0;
}

ssize_t dvb_dvr_write(file* f, const char* buf, size_t count, loff_t*)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* dmx = (dmxdev*)dvbdev->priv;
    if (!dmx->demux->write)
        return -EOPNOTSUPP;
    if ((f->f_flags & O_ACCMODE) != O_WRONLY)
        return -EINVAL;
    if (mutex_lock_interruptible(&dmx->mutex))
        return -ERESTARTSYS;
    if (dmx->exit) {
        mutex_unlock(&dmx->mutex);
        return -ENODEV;
    }
    int ret = dmx->demux->write(dmx->demux, buf, count);
    mutex_unlock(&dmx->mutex);
    return ret;
}

ssize_t dvb_dvr_read(file* f, char* buf, size_t count, loff_t*)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* dmx = (dmxdev*)dvbdev->priv;
    if (dmx->exit)
        return -ENODEV;
    if (!count)
        return 0;
    return buffer_read(&dmx->dvr_buffer, f->f_flags & O_NONBLOCK, buf, count, &dmx->mutex);
}

int dvb_dvr_set_buffer_size(dmxdev* dmx, unsigned long size)
{
    dvb_ringbuffer* buf = &dmx->dvr_buffer;
    dprintk("function : %s\n", __func__);
    if ((ssize_t)size == buf->size)
        return 0;
    if (!size)
        return -EINVAL;
    void* newmem = buffer_alloc(size);
    if (!newmem)
        return -ENOMEM;
    void* oldmem = buf->data;
    spin_lock_irq(&dmx->lock);
    buf->data = (u8*)newmem;
    buf->size = size;
    dvb_ringbuffer_reset(buf);
    spin_unlock_irq(&dmx->lock);
    vfree(oldmem);
    return 0;
}

int dvb_dvr_do_ioctl(file* f, unsigned int cmd, void* parg)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* dmx = (dmxdev*)dvbdev->priv;
    if (mutex_lock_interruptible(&dmx->mutex))
        return -ERESTARTSYS;
    int ret;
    switch (cmd) {
    case DEMUX_REQ_SET_BUFFER_SIZE:
        ret = dvb_dvr_set_buffer_size(dmx, (unsigned long)parg);
        break;
    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock(&dmx->mutex);
    return ret;
}

long dvb_dvr_ioctl(file* f, unsigned int cmd, unsigned long arg) { return dvb_usercopy(f, cmd, arg, dvb_dvr_do_ioctl); }

unsigned int dvb_dvr_poll(file* f, poll_table* wait)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* dmx = (dmxdev*)dvbdev->priv;
    dprintk("function : %s\n", __func__);
    poll_wait(f, &dmx->dvr_buffer.queue, wait);
    unsigned int mask = 0;
    if ((f->f_flags & O_ACCMODE) == O_RDONLY) {
        if (dmx->dvr_buffer.error)
            mask |= POLLIN | POLLRDNORM | POLLPRI | POLLERR;
        if (!dvb_ringbuffer_empty(&dmx->dvr_buffer))
            mask |= POLLIN | POLLRDNORM | POLLPRI;
    } else {
        mask |= POLLOUT | POLLWRNORM | POLLPRI;
    }
    return mask;
}

loff_t dmx_default_llseek(file*, loff_t, int) { return -ESPIPE; }

const file_operations dvb_dvr_fops = {
    .owner = THIS_MODULE,
    .llseek = dmx_default_llseek,
    .read = dvb_dvr_read,
    .write = dvb_dvr_write,
    .poll = dvb_dvr_poll,
    .unlocked_ioctl = dvb_dvr_ioctl,
    .open = dvb_dvr_open,
    .release = dvb_dvr_release,
};

// ---- Filters ----

void filter_state_set(dmxdev_filter* filter, int state)
{
    spin_lock_irq(&filter->dev->lock);
    filter->state = state;
    spin_unlock_irq(&filter->dev->lock);
}

int filter_set_buffer_size(dmxdev_filter* filter, unsigned long size)
{
    dvb_ringbuffer* buf = &filter->buffer;
    if ((ssize_t)size == buf->size)
        return 0;
    if (!size)
        return -EINVAL;
    if (filter->state >= DEMUX_FILTER_GO)
        return -EBUSY;
    void* newmem = buffer_alloc(size);
    if (!newmem)
        return -ENOMEM;
    void* oldmem = buf->data;
    spin_lock_irq(&filter->dev->lock);
    buf->data = (u8*)newmem;
    buf->size = size;
    dvb_ringbuffer_reset(buf);
    spin_unlock_irq(&filter->dev->lock);
    vfree(oldmem);
    return 0;
}

void filter_timeout(unsigned long data)
{
    auto* filter = (dmxdev_filter*)data;
    unsigned long flags;
    filter->buffer.error = -ETIMEDOUT;
    spin_lock_irqsave(&filter->dev->lock, flags);
    filter->state = DEMUX_FILTER_TIMED_OUT;
    spin_unlock_irqrestore(&filter->dev->lock, flags);
    wake_up(&filter->buffer.queue);
}

void filter_timer(dmxdev_filter* filter)
{
    dmx_sct_filter_params* para = &filter->params.sec;
    del_timer(&filter->timer);
    if (para->timeout) {
        filter->timer.function = filter_timeout;
        filter->timer.data = (unsigned long)filter;
        filter->timer.expires = jiffies + 1 + (HZ / 2 + HZ * (unsigned long)para->timeout) / 1000;
        add_timer(&filter->timer);
    }
}

int section_callback(const u8* buffer1, size_t buffer1_len, const u8* buffer2, size_t buffer2_len,
                     dmx_section_filter* filter, int)
{
    auto* dmxdevfilter = (dmxdev_filter*)filter->priv;
    if (dmxdevfilter->buffer.error) {
        wake_up(&dmxdevfilter->buffer.queue);
        return 0;
    }
    spin_lock(&dmxdevfilter->dev->lock);
    if (dmxdevfilter->state != DEMUX_FILTER_GO) {
        spin_unlock(&dmxdevfilter->dev->lock);
        return 0;
    }
    del_timer(&dmxdevfilter->timer);
    dprintk("dmxdev: section callback %*ph\n", 6, buffer1);
    int ret = buffer_write(&dmxdevfilter->buffer, buffer1, buffer1_len);
    if (ret == (int)buffer1_len)
        ret = buffer_write(&dmxdevfilter->buffer, buffer2, buffer2_len);
    if (ret < 0) {
        dvb_ringbuffer_flush(&dmxdevfilter->buffer);
        dmxdevfilter->buffer.error = ret;
    }
    if (dmxdevfilter->params.sec.flags & DEMUX_FLAG_ONE_SHOT)
        dmxdevfilter->state = DEMUX_FILTER_DONE;
    spin_unlock(&dmxdevfilter->dev->lock);
    wake_up(&dmxdevfilter->buffer.queue);
    return 0;
}

int ts_callback(const u8* buffer1, size_t buffer1_len, const u8* buffer2, size_t buffer2_len, dmx_ts_feed* feed, int)
{
    auto* dmxdevfilter = (dmxdev_filter*)feed->priv;
    spin_lock(&dmxdevfilter->dev->lock);
    if (dmxdevfilter->params.pes.output == DEMUX_OUTPUT_DECODER) {
        spin_unlock(&dmxdevfilter->dev->lock);
        return 0;
    }
    dvb_ringbuffer* buffer;
    if (dmxdevfilter->params.pes.output == DEMUX_OUTPUT_FILTER_BUFFER || dmxdevfilter->params.pes.output == DEMUX_OUTPUT_TS_FILTER_BUFFER)
        buffer = &dmxdevfilter->buffer;
    else
        buffer = &dmxdevfilter->dev->dvr_buffer;
    if (buffer->error) {
        spin_unlock(&dmxdevfilter->dev->lock);
        wake_up(&buffer->queue);
        return 0;
    }
    int ret = buffer_write(buffer, buffer1, buffer1_len);
    if (ret == (int)buffer1_len)
        ret = buffer_write(buffer, buffer2, buffer2_len);
    if (ret < 0) {
        dvb_ringbuffer_flush(buffer);
        buffer->error = ret;
    }
    spin_unlock(&dmxdevfilter->dev->lock);
    wake_up(&buffer->queue);
    return 0;
}

void feed_stop(dmxdev_filter* dmxdevfilter)
{
    filter_state_set(dmxdevfilter, DEMUX_FILTER_SET);
    switch (dmxdevfilter->type) {
    case DMXDEV_TYPE_SEC:
        del_timer(&dmxdevfilter->timer);
        dmxdevfilter->feed.sec->stop_filtering(dmxdevfilter->feed.sec);
        break;
    case DMXDEV_TYPE_PES:
        for (dmxdev_feed* feed : list_entries(&dmxdevfilter->feed.ts, &dmxdev_feed::next))
            if (feed->ts)
                feed->ts->stop_filtering(feed->ts);
        break;
    }
}

int feed_start(dmxdev_filter* filter)
{
    filter_state_set(filter, DEMUX_FILTER_GO);
    switch (filter->type) {
    case DMXDEV_TYPE_SEC:
        return filter->feed.sec->start_filtering(filter->feed.sec);
    case DMXDEV_TYPE_PES:
        for (dmxdev_feed* feed : list_entries(&filter->feed.ts, &dmxdev_feed::next)) {
            int ret = feed->ts ? feed->ts->start_filtering(feed->ts) : 0;
            if (ret < 0) {
                feed_stop(filter);
                return ret;
            }
        }
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

// After a section filter leaves a feed it may share with another filter.
int feed_restart(dmxdev_filter* filter)
{
    dmxdev* dmx = filter->dev;
    u16 pid = filter->params.sec.pid;
    for (int i = 0; i < dmx->filternum; i++)
        if (dmx->filter[i].state >= DEMUX_FILTER_GO && dmx->filter[i].type == DMXDEV_TYPE_SEC &&
            dmx->filter[i].params.sec.pid == pid) {
            feed_start(&dmx->filter[i]);
            return 0;
        }
    filter->dev->demux->release_section_feed(dmx->demux, filter->feed.sec);
    return 0;
}

// Entries whose feed failed to start hold none.
void release_ts_feeds(dmxdev_filter* dmxdevfilter)
{
    dmx_demux* demux = dmxdevfilter->dev->demux;
    for (dmxdev_feed* feed : list_entries(&dmxdevfilter->feed.ts, &dmxdev_feed::next)) {
        if (feed->ts)
            demux->release_ts_feed(demux, feed->ts);
        feed->ts = nullptr;
    }
}

int filter_stop(dmxdev_filter* dmxdevfilter)
{
    if (dmxdevfilter->state < DEMUX_FILTER_GO)
        return 0;
    switch (dmxdevfilter->type) {
    case DMXDEV_TYPE_SEC:
        if (!dmxdevfilter->feed.sec)
            break;
        feed_stop(dmxdevfilter);
        if (dmxdevfilter->filter.sec)
            dmxdevfilter->feed.sec->release_filter(dmxdevfilter->feed.sec, dmxdevfilter->filter.sec);
        feed_restart(dmxdevfilter);
        dmxdevfilter->feed.sec = nullptr;
        break;
    case DMXDEV_TYPE_PES:
        feed_stop(dmxdevfilter);
        release_ts_feeds(dmxdevfilter);
        break;
    default:
        return -EINVAL;
    }
    dvb_ringbuffer_flush(&dmxdevfilter->buffer);
    return 0;
}

void delete_pids(dmxdev_filter* dmxdevfilter)
{
    list_head* pos = dmxdevfilter->feed.ts.next;
    while (pos != &dmxdevfilter->feed.ts) {
        list_head* n = pos->next;
        dmxdev_feed* feed = list_entry(pos, dmxdev_feed, next);
        list_del(&feed->next);
        kfree(feed);
        pos = n;
    }
}

int filter_reset(dmxdev_filter* dmxdevfilter)
{
    if (dmxdevfilter->state < DEMUX_FILTER_SET)
        return 0;
    if (dmxdevfilter->type == DMXDEV_TYPE_PES)
        delete_pids(dmxdevfilter);
    dmxdevfilter->type = DMXDEV_TYPE_NONE;
    filter_state_set(dmxdevfilter, DEMUX_FILTER_ALLOCATED);
    return 0;
}

int start_feed(dmxdev* dmx, dmxdev_filter* filter, dmxdev_feed* feed)
{
    dmx_pes_filter_params* para = &filter->params.pes;
    int otype = para->output;
    int ts_type = 0;
    int ts_pes = para->pes_type;
    if (otype == DEMUX_OUTPUT_DVR)
        ts_type |= TS_FEED_PACKETS;
    else if (otype == DEMUX_OUTPUT_TS_FILTER_BUFFER)
        ts_type |= TS_FEED_PACKETS | TS_FEED_DEMUX_DEVICE;
    else if (otype == DEMUX_OUTPUT_FILTER_BUFFER)
        ts_type |= TS_FEED_PACKETS | TS_FEED_DEMUX_DEVICE | TS_FEED_PAYLOAD;
    if (ts_pes < DMX_PES_OTHER)
        ts_type |= TS_FEED_DECODER;

    int ret = dmx->demux->allocate_ts_feed(dmx->demux, &feed->ts, ts_callback);
    if (ret < 0)
        return ret;
    feed->ts->priv = filter;
    timespec timeout = {0, 0};
    ret = feed->ts->set(feed->ts, feed->pid, ts_type, ts_pes, 32768, timeout);
    if (ret >= 0)
        ret = feed->ts->start_filtering(feed->ts);
    if (ret < 0) {
        // The slot goes back to the demux: the entry must not keep it.
        dmx->demux->release_ts_feed(dmx->demux, feed->ts);
        feed->ts = nullptr;
        return ret;
    }
    return 0;
}

int filter_start(dmxdev_filter* filter)
{
    dmxdev* dmx = filter->dev;
    if (filter->state < DEMUX_FILTER_SET)
        return -EINVAL;
    if (filter->state >= DEMUX_FILTER_GO)
        filter_stop(filter);

    if (!filter->buffer.data) {
        void* mem = buffer_alloc(filter->buffer.size);
        if (!mem)
            return -ENOMEM;
        spin_lock_irq(&filter->dev->lock);
        filter->buffer.data = (u8*)mem;
        spin_unlock_irq(&filter->dev->lock);
    }
    dvb_ringbuffer_flush(&filter->buffer);

    switch (filter->type) {
    case DMXDEV_TYPE_SEC: {
        dmx_sct_filter_params* para = &filter->params.sec;
        dmx_section_filter** secfilter = &filter->filter.sec;
        dmx_section_feed** secfeed = &filter->feed.sec;
        *secfilter = nullptr;
        *secfeed = nullptr;

        for (int i = 0; i < dmx->filternum; i++) {
            if (dmx->filter[i].state >= DEMUX_FILTER_GO && dmx->filter[i].type == DMXDEV_TYPE_SEC &&
                dmx->filter[i].params.sec.pid == para->pid) {
                *secfeed = dmx->filter[i].feed.sec;
                break;
            }
        }
        int ret;
        if (!*secfeed) {
            ret = dmx->demux->allocate_section_feed(dmx->demux, secfeed, section_callback);
            if (ret < 0) {
                printk("DVB (%s): could not alloc feed\n", "dvb_dmxdev_filter_start");
                return ret;
            }
            ret = (*secfeed)->set(*secfeed, para->pid, 32768, (para->flags & DEMUX_FLAG_CHECK_CRC) ? 1 : 0);
            if (ret < 0) {
                printk("DVB (%s): could not set feed\n", "dvb_dmxdev_filter_start");
                feed_restart(filter);
                return ret;
            }
        } else {
            feed_stop(filter);
        }

        ret = (*secfeed)->allocate_filter(*secfeed, secfilter);
        if (ret < 0) {
            feed_restart(filter);
            dprintk("could not get filter\n");
            return ret;
        }
        (*secfilter)->priv = filter;
        memcpy(&((*secfilter)->filter_value[3]), &(para->filter.filter[1]), DMX_FILTER_SIZE - 1);
        memcpy(&(*secfilter)->filter_mask[3], &para->filter.mask[1], DMX_FILTER_SIZE - 1);
        memcpy(&(*secfilter)->filter_mode[3], &para->filter.mode[1], DMX_FILTER_SIZE - 1);
        (*secfilter)->filter_value[0] = para->filter.filter[0];
        (*secfilter)->filter_mask[0] = para->filter.mask[0];
        (*secfilter)->filter_mode[0] = para->filter.mode[0];
        (*secfilter)->filter_mask[1] = 0;
        (*secfilter)->filter_mask[2] = 0;

        filter->todo = 0;
        ret = filter->feed.sec->start_filtering(filter->feed.sec);
        if (ret < 0)
            return ret;
        filter_timer(filter);
        break;
    }
    case DMXDEV_TYPE_PES:
        for (dmxdev_feed* feed : list_entries(&filter->feed.ts, &dmxdev_feed::next)) {
            int ret = start_feed(dmx, filter, feed);
            if (ret < 0) {
                // The filter is not running yet, so stop the feeds started
                // so far here rather than through filter_stop.
                feed_stop(filter);
                release_ts_feeds(filter);
                return ret;
            }
        }
        break;
    default:
        return -EINVAL;
    }
    filter_state_set(filter, DEMUX_FILTER_GO);
    return 0;
}

int dvb_demux_open(inode*, file* f)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* dmx = (dmxdev*)dvbdev->priv;
    if (!dmx->filter)
        return -EINVAL;
    if (mutex_lock_interruptible(&dmx->mutex))
        return -ERESTARTSYS;
    int i;
    for (i = 0; i < dmx->filternum; i++)
        if (dmx->filter[i].state == DEMUX_FILTER_FREE)
            break;
    if (i == dmx->filternum) {
        mutex_unlock(&dmx->mutex);
        return -EMFILE;
    }
    dmxdev_filter* filter = &dmx->filter[i];
    mutex_init(&filter->mutex);
    f->f_private = filter;
    dvb_ringbuffer_init(&filter->buffer, nullptr, FILTER_BUFFER_SIZE);
    filter->type = DMXDEV_TYPE_NONE;
    filter_state_set(filter, DEMUX_FILTER_ALLOCATED);
    init_timer(&filter->timer);
    dvbdev->users++;
    mutex_unlock(&dmx->mutex);
    return 0;
}

int filter_free(dmxdev* dmx, dmxdev_filter* filter)
{
    mutex_lock(&dmx->mutex);
    mutex_lock(&filter->mutex);
    filter_stop(filter);
    filter_reset(filter);
    if (filter->buffer.data) {
        void* mem = filter->buffer.data;
        spin_lock_irq(&dmx->lock);
        filter->buffer.data = nullptr;
        spin_unlock_irq(&dmx->lock);
        vfree(mem);
    }
    filter_state_set(filter, DEMUX_FILTER_FREE);
    wake_up(&filter->buffer.queue);
    mutex_unlock(&filter->mutex);
    mutex_unlock(&dmx->mutex);
    return 0;
}

void invert_mode(dmx_filter* filter)
{
    for (int i = 0; i < DMX_FILTER_SIZE; i++)
        filter->mode[i] ^= 0xff;
}

int add_pid(dmxdev* dmx, dmxdev_filter* filter, u16 pid)
{
    if (filter->type != DMXDEV_TYPE_PES || filter->state < DEMUX_FILTER_SET)
        return -EINVAL;
    if (filter->params.pes.output != DEMUX_OUTPUT_TS_FILTER_BUFFER && !list_empty(&filter->feed.ts))
        return -EINVAL;
    auto* feed = (dmxdev_feed*)kzalloc(sizeof(dmxdev_feed), GFP_KERNEL);
    if (!feed)
        return -ENOMEM;
    feed->pid = pid;
    list_add(&feed->next, &filter->feed.ts);
    if (filter->state >= DEMUX_FILTER_GO)
        return start_feed(dmx, filter, feed);
    return 0;
}

int remove_pid(dmxdev*, dmxdev_filter* filter, u16 pid)
{
    if (filter->type != DMXDEV_TYPE_PES || filter->state < DEMUX_FILTER_SET)
        return -EINVAL;
    list_head* pos = filter->feed.ts.next;
    while (pos != &filter->feed.ts) {
        list_head* n = pos->next;
        dmxdev_feed* feed = list_entry(pos, dmxdev_feed, next);
        if (feed->pid == pid && feed->ts) {
            feed->ts->stop_filtering(feed->ts);
            filter->dev->demux->release_ts_feed(filter->dev->demux, feed->ts);
            list_del(&feed->next);
            kfree(feed);
        }
        pos = n;
    }
    return 0;
}

int filter_set(dmxdev_filter* dmxdevfilter, dmx_sct_filter_params* params)
{
    filter_stop(dmxdevfilter);
    // The PID entries of a former PES filter would be lost with the list.
    if (dmxdevfilter->type == DMXDEV_TYPE_PES && dmxdevfilter->state >= DEMUX_FILTER_SET)
        delete_pids(dmxdevfilter);
    dmxdevfilter->type = DMXDEV_TYPE_SEC;
    memcpy(&dmxdevfilter->params.sec, params, sizeof(dmx_sct_filter_params));
    invert_mode(&dmxdevfilter->params.sec.filter);
    filter_state_set(dmxdevfilter, DEMUX_FILTER_SET);
    if (params->flags & DEMUX_FLAG_START_AT_ONCE)
        return filter_start(dmxdevfilter);
    return 0;
}

int pes_filter_set(dmxdev* dmx, dmxdev_filter* dmxdevfilter, dmx_pes_filter_params* params)
{
    filter_stop(dmxdevfilter);
    filter_reset(dmxdevfilter);
    if (params->pes_type > DMX_PES_OTHER)
        return -EINVAL;
    dmxdevfilter->type = DMXDEV_TYPE_PES;
    memcpy(&dmxdevfilter->params, params, sizeof(dmx_pes_filter_params));
    INIT_LIST_HEAD(&dmxdevfilter->feed.ts);
    filter_state_set(dmxdevfilter, DEMUX_FILTER_SET);
    int ret = add_pid(dmx, dmxdevfilter, dmxdevfilter->params.pes.pid);
    if (ret < 0)
        return ret;
    if (params->flags & DEMUX_FLAG_START_AT_ONCE)
        return filter_start(dmxdevfilter);
    return 0;
}

ssize_t read_sec(dmxdev_filter* dfil, file* f, char* buf, size_t count)
{
    ssize_t done = 0;
    if (dfil->todo <= 0) {
        size_t hcount = 3 + dfil->todo;
        if (hcount > count)
            hcount = count;
        ssize_t result = buffer_read(&dfil->buffer, f->f_flags & O_NONBLOCK, buf, hcount);
        if (result < 0) {
            dfil->todo = 0;
            return result;
        }
        if (copy_from_user(dfil->secheader - dfil->todo, buf, result))
            return -EFAULT;
        buf += result;
        done = result;
        count -= result;
        dfil->todo -= result;
        if (dfil->todo > -3)
            return done;
        dfil->todo = ((dfil->secheader[1] << 8) | dfil->secheader[2]) & 0xfff;
        if (!count)
            return done;
    }
    if (count > (size_t)dfil->todo)
        count = dfil->todo;
    ssize_t result = buffer_read(&dfil->buffer, f->f_flags & O_NONBLOCK, buf, count);
    if (result < 0)
        return result;
    dfil->todo -= result;
    return result + done;
}

ssize_t dvb_demux_read(file* f, char* buf, size_t count, loff_t*)
{
    auto* dmxdevfilter = (dmxdev_filter*)f->f_private;
    if (mutex_lock_interruptible(&dmxdevfilter->mutex))
        return -ERESTARTSYS;
    ssize_t ret;
    if (!count)
        ret = 0;
    else if (dmxdevfilter->type == DMXDEV_TYPE_SEC)
        ret = read_sec(dmxdevfilter, f, buf, count);
    else
        ret = buffer_read(&dmxdevfilter->buffer, f->f_flags & O_NONBLOCK, buf, count);
    mutex_unlock(&dmxdevfilter->mutex);
    return ret;
}

// Makes a reader blocked on this filter leave, then takes its mutex.
int lock_filter_for_change(dmxdev_filter* filter)
{
    filter->buffer.waitable = 0;
    if (waitqueue_active(&filter->buffer.queue))
        wake_up(&filter->buffer.queue);
    int err = mutex_lock_interruptible(&filter->mutex);
    filter->buffer.waitable = 1;
    return err ? -ERESTARTSYS : 0;
}

int dvb_demux_do_ioctl(file* f, unsigned int cmd, void* parg)
{
    auto* dmxdevfilter = (dmxdev_filter*)f->f_private;
    dmxdev* dmx = dmxdevfilter->dev;
    unsigned long arg = (unsigned long)parg;
    int ret = 0;

    if (mutex_lock_interruptible(&dmx->mutex))
        return -ERESTARTSYS;

    switch (cmd) {
    case DEMUX_REQ_START:
    case DEMUX_REQ_STOP:
    case DEMUX_REQ_SET_SECTION_FILTER:
    case DEMUX_REQ_SET_PES_FILTER:
    case DEMUX_REQ_SET_BUFFER_SIZE:
    case DEMUX_REQ_ADD_PID:
    case DEMUX_REQ_REMOVE_PID:
        if (lock_filter_for_change(dmxdevfilter)) {
            mutex_unlock(&dmx->mutex);
            return -ERESTARTSYS;
        }
        switch (cmd) {
        case DEMUX_REQ_START:
            if (dmxdevfilter->state < DEMUX_FILTER_SET)
                ret = -EINVAL;
            else
                ret = filter_start(dmxdevfilter);
            break;
        case DEMUX_REQ_STOP:
            ret = filter_stop(dmxdevfilter);
            break;
        case DEMUX_REQ_SET_SECTION_FILTER:
            ret = filter_set(dmxdevfilter, (dmx_sct_filter_params*)parg);
            break;
        case DEMUX_REQ_SET_PES_FILTER:
            ret = pes_filter_set(dmx, dmxdevfilter, (dmx_pes_filter_params*)parg);
            break;
        case DEMUX_REQ_SET_BUFFER_SIZE:
            ret = filter_set_buffer_size(dmxdevfilter, arg);
            break;
        case DEMUX_REQ_ADD_PID:
            ret = add_pid(dmx, dmxdevfilter, *(u16*)parg);
            break;
        case DEMUX_REQ_REMOVE_PID:
            ret = remove_pid(dmx, dmxdevfilter, *(u16*)parg);
            break;
        }
        mutex_unlock(&dmxdevfilter->mutex);
        break;
    case DEMUX_REQ_GET_PES_PIDS:
        if (!dmx->demux->get_pes_pids) {
            ret = -EINVAL;
            break;
        }
        dmx->demux->get_pes_pids(dmx->demux, (u16*)parg);
        break;
    case DEMUX_REQ_GET_CAPS:
        if (!dmx->demux->get_caps) {
            ret = -EINVAL;
            break;
        }
        ret = dmx->demux->get_caps(dmx->demux, parg);
        break;
    case DEMUX_REQ_SET_SOURCE:
        if (!dmx->demux->set_source) {
            ret = -EINVAL;
            break;
        }
        ret = dmx->demux->set_source(dmx->demux, parg);
        break;
    case DEMUX_REQ_GET_STC: {
        if (!dmx->demux->get_stc) {
            ret = -EINVAL;
            break;
        }
        auto* stc = (dmx_stc*)parg;
        ret = dmx->demux->get_stc(dmx->demux, stc->num, &stc->stc, &stc->base);
        break;
    }
    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock(&dmx->mutex);
    return ret;
}

long dvb_demux_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    return dvb_usercopy(f, cmd, arg, dvb_demux_do_ioctl);
}

unsigned int dvb_demux_poll(file* f, poll_table* wait)
{
    auto* dmxdevfilter = (dmxdev_filter*)f->f_private;
    if (!dmxdevfilter)
        return -EINVAL;
    poll_wait(f, &dmxdevfilter->buffer.queue, wait);
    if (dmxdevfilter->state != DEMUX_FILTER_GO && dmxdevfilter->state != DEMUX_FILTER_DONE &&
        dmxdevfilter->state != DEMUX_FILTER_TIMED_OUT)
        return 0;
    unsigned int mask = 0;
    if (dmxdevfilter->buffer.error)
        mask |= POLLIN | POLLRDNORM | POLLPRI | POLLERR;
    if (!dvb_ringbuffer_empty(&dmxdevfilter->buffer))
        mask |= POLLIN | POLLRDNORM | POLLPRI;
    return mask;
}

int dvb_demux_release(inode*, file* f)
{
    auto* dmxdevfilter = (dmxdev_filter*)f->f_private;
    dmxdev* dmx = dmxdevfilter->dev;
    filter_free(dmx, dmxdevfilter);
    mutex_lock(&dmx->mutex);
    dmx->dvbdev->users--;
    if (dmx->dvbdev->users == 1 && dmx->exit == 1) {
        mutex_unlock(&dmx->mutex);
        dvb_detach_fops(f);
        wake_up(&dmx->dvbdev->wait_queue);
    } else {
        mutex_unlock(&dmx->mutex);
    }
    return 0;
}

const file_operations dvb_demux_fops = {
    .owner = THIS_MODULE,
    .llseek = dmx_default_llseek,
    .read = dvb_demux_read,
    .poll = dvb_demux_poll,
    .unlocked_ioctl = dvb_demux_ioctl,
    .open = dvb_demux_open,
    .release = dvb_demux_release,
};

const dvb_device dvbdev_demux = {
    .fops = &dvb_demux_fops,
    .readers = 0,
    .writers = 1,
    .users = 1,
};

const dvb_device dvbdev_dvr = {
    .fops = &dvb_dvr_fops,
    .readers = 1,
    .writers = 0,
    .users = 1,
};

} // namespace

extern "C" int dvb_dmxdev_init(dmxdev* dmx, dvb_adapter* adap)
{
    if (dmx->demux->open(dmx->demux) < 0)
        return -EUSERS;
    dmx->filter = (dmxdev_filter*)vmalloc(dmx->filternum * sizeof(dmxdev_filter));
    if (!dmx->filter)
        return -ENOMEM;
    mutex_init(&dmx->mutex);
    spin_lock_init(&dmx->lock);
    for (int i = 0; i < dmx->filternum; i++) {
        memset(&dmx->filter[i], 0, sizeof(dmxdev_filter));
        dmx->filter[i].dev = dmx;
        dmx->filter[i].buffer.data = nullptr;
        filter_state_set(&dmx->filter[i], DEMUX_FILTER_FREE);
    }
    dvb_register_device(adap, &dmx->dvbdev, &dvbdev_demux, dmx, DVB_DEVICE_DEMUX);
    dvb_register_device(adap, &dmx->dvr_dvbdev, &dvbdev_dvr, dmx, DVB_DEVICE_DVR);
    dvb_ringbuffer_init(&dmx->dvr_buffer, nullptr, 8192);
    return 0;
}
EXPORT_SYMBOL(dvb_dmxdev_init);

extern "C" void dvb_dmxdev_release(dmxdev* dmx)
{
    dmx->exit = 1;
    if (dmx->dvbdev->users > 1)
        wait_event(dmx->dvbdev->wait_queue, dmx->dvbdev->users == 1);
    if (dmx->dvr_dvbdev->users > 1)
        wait_event(dmx->dvr_dvbdev->wait_queue, dmx->dvr_dvbdev->users == 1);
    dvb_unregister_device(dmx->dvbdev);
    dvb_unregister_device(dmx->dvr_dvbdev);
    // A resize with no reader after it leaves storage behind.
    vfree(dmx->dvr_buffer.data);
    dmx->dvr_buffer.data = nullptr;
    vfree(dmx->filter);
    dmx->filter = nullptr;
    dmx->demux->close(dmx->demux);
}
EXPORT_SYMBOL(dvb_dmxdev_release);
