// The ports of a client and the subscriptions between ports: exclusive and
// time-stamping connections, their permission rules, and the owners'
// hooks and notifications when one is made or broken.
#include "seq_clientmgr.h"
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

void port_subs_info_init(snd_seq_port_subs_info* grp)
{
    INIT_LIST_HEAD(&grp->list_head);
    grp->count = 0;
    grp->exclusive = false;
    rwlock_init(&grp->list_lock);
    init_rwsem(&grp->list_mutex);
    grp->open = nullptr;
    grp->close = nullptr;
}

bool addr_match(const snd_seq_addr* r, const snd_seq_addr* s) { return r->client == s->client && r->port == s->port; }

bool match_subs_info(const snd_seq_port_subscribe* r, const snd_seq_port_subscribe* s)
{
    if (!addr_match(&r->sender, &s->sender) || !addr_match(&r->dest, &s->dest))
        return false;
    if (!r->flags)
        return true;
    return r->flags == s->flags && r->queue == s->queue;
}

// The port at an address with its client, both locked; none when either
// is gone.
snd_seq_client_port* get_client_port(const snd_seq_addr* addr, snd_seq_client** cp)
{
    *cp = snd_seq_client_use_ptr(addr->client);
    if (!*cp)
        return nullptr;
    snd_seq_client_port* p = snd_seq_port_use_ptr(*cp, addr->port);
    if (!p) {
        snd_seq_client_unlock(*cp);
        *cp = nullptr;
    }
    return p;
}

int subscribe_port(snd_seq_client* client, snd_seq_client_port* port, snd_seq_port_subs_info* grp,
                   snd_seq_port_subscribe* info, bool send_ack)
{
    if (!try_module_get(port->owner))
        return -EFAULT;
    grp->count++;
    int err = 0;
    if (grp->open && (port->callback_all || grp->count == 1)) {
        err = grp->open(port->private_data, info);
        if (err < 0) {
            module_put(port->owner);
            grp->count--;
        }
    }
    if (err >= 0 && send_ack && client->type == SNDRV_SEQ_CLIENT_USER)
        snd_seq_client_notify_subscription(port->addr.client, port->addr.port, info, SNDRV_SEQ_EVENT_PORT_SUBSCRIBED);
    return err;
}

int unsubscribe_port(snd_seq_client* client, snd_seq_client_port* port, snd_seq_port_subs_info* grp,
                     snd_seq_port_subscribe* info, bool send_ack)
{
    if (!grp->count)
        return -EINVAL;
    grp->count--;
    int err = 0;
    if (grp->close && (port->callback_all || grp->count == 0))
        err = grp->close(port->private_data, info);
    if (send_ack && client->type == SNDRV_SEQ_CLIENT_USER)
        snd_seq_client_notify_subscription(port->addr.client, port->addr.port, info, SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED);
    module_put(port->owner);
    return err;
}

// Unlinks one subscription from a group; the sender-side spinlock keeps
// atomic delivery out while the lists change.
void unlink_subs(snd_seq_port_subs_info* grp, list_head* entry)
{
    unsigned long flags;
    write_lock_irqsave(&grp->list_lock, flags);
    list_del_init(entry);
    write_unlock_irqrestore(&grp->list_lock, flags);
}

// Breaks every subscription of one side of a port that is going away.
void clear_subscriber_list(snd_seq_client* client, snd_seq_client_port* port, snd_seq_port_subs_info* grp, bool is_src)
{
    for (;;) {
        snd_seq_subscribers* subs;
        {
            down_write(&grp->list_mutex);
            if (list_empty(&grp->list_head)) {
                up_write(&grp->list_mutex);
                return;
            }
            list_head* p = grp->list_head.next;
            subs = is_src ? list_entry(p, snd_seq_subscribers, src_list)
                          : list_entry(p, snd_seq_subscribers, dest_list);
            unlink_subs(grp, p);
            unsubscribe_port(client, port, grp, &subs->info, false);
            up_write(&grp->list_mutex);
        }
        snd_seq_client* c;
        snd_seq_client_port* aport = get_client_port(is_src ? &subs->info.dest : &subs->info.sender, &c);
        if (!aport) {
            // The other end is going too: the last of the two frees it.
            if (atomic_dec_and_test(&subs->ref_count))
                kfree(subs);
            continue;
        }
        snd_seq_port_subs_info* agrp = is_src ? &aport->c_dest : &aport->c_src;
        down_write(&agrp->list_mutex);
        if (is_src) {
            // The other group is the receiver's: the sender's lock is ours.
            unsigned long flags;
            write_lock_irqsave(&grp->list_lock, flags);
            list_del_init(&subs->dest_list);
            write_unlock_irqrestore(&grp->list_lock, flags);
        } else {
            unlink_subs(agrp, &subs->src_list);
        }
        unsubscribe_port(c, aport, agrp, &subs->info, true);
        up_write(&agrp->list_mutex);
        kfree(subs);
        snd_seq_port_unlock(aport);
        snd_seq_client_unlock(c);
    }
}

void port_delete(snd_seq_client* client, snd_seq_client_port* port)
{
    port->closing = true;
    snd_use_lock_sync_helper(&port->use_lock);
    clear_subscriber_list(client, port, &port->c_src, true);
    clear_subscriber_list(client, port, &port->c_dest, false);
    if (port->private_free)
        port->private_free(port->private_data);
    kfree(port);
}

}  // namespace

extern "C" {

snd_seq_client_port* snd_seq_port_use_ptr(snd_seq_client* client, int num)
{
    if (!client)
        return nullptr;
    unsigned long flags;
    read_lock_irqsave(&client->ports_lock, flags);
    snd_seq_client_port* found = nullptr;
    for (snd_seq_client_port* port : list_entries(&client->ports_list_head, &snd_seq_client_port::list)) {
        if (port->addr.port == num) {
            if (!port->closing) {
                snd_use_lock_use(&port->use_lock);
                found = port;
            }
            break;
        }
    }
    read_unlock_irqrestore(&client->ports_lock, flags);
    return found;
}

snd_seq_client_port* snd_seq_port_query_nearest(snd_seq_client* client, snd_seq_port_info* pinfo)
{
    int num = pinfo->addr.port;
    unsigned long flags;
    read_lock_irqsave(&client->ports_lock, flags);
    snd_seq_client_port* found = nullptr;
    for (snd_seq_client_port* port : list_entries(&client->ports_list_head, &snd_seq_client_port::list)) {
        if (port->addr.port < num)
            continue;
        if (!found || port->addr.port < found->addr.port)
            found = port;
        if (port->addr.port == num)
            break;
    }
    if (found) {
        if (found->closing)
            found = nullptr;
        else
            snd_use_lock_use(&found->use_lock);
    }
    read_unlock_irqrestore(&client->ports_lock, flags);
    return found;
}

snd_seq_client_port* snd_seq_create_port(snd_seq_client* client, int port)
{
    if (!client)
        return nullptr;
    if (client->num_ports >= SNDRV_SEQ_MAX_CLIENT_PORTS) {
        printk(KERN_WARNING "too many ports for client %d\n", client->number);
        return nullptr;
    }
    auto* new_port = (snd_seq_client_port*)kzalloc(sizeof(snd_seq_client_port), GFP_KERNEL);
    if (!new_port)
        return nullptr;
    new_port->addr.client = (u8)client->number;
    new_port->owner = THIS_MODULE;
    snd_use_lock_init(&new_port->use_lock);
    port_subs_info_init(&new_port->c_src);
    port_subs_info_init(&new_port->c_dest);
    int num = port >= 0 ? port : 0;
    {
        mutex_guard g(&client->ports_mutex);
        unsigned long flags;
        write_lock_irqsave(&client->ports_lock, flags);
        list_head* pos = client->ports_list_head.next;
        for (; pos != &client->ports_list_head; pos = pos->next) {
            snd_seq_client_port* p = list_entry(pos, snd_seq_client_port, list);
            if (p->addr.port > num)
                break;
            if (port < 0)
                num = p->addr.port + 1;
        }
        list_add_tail(&new_port->list, pos);
        client->num_ports++;
        new_port->addr.port = (u8)num;
        write_unlock_irqrestore(&client->ports_lock, flags);
    }
    snprintf(new_port->name, sizeof(new_port->name), "port-%d", num);
    return new_port;
}

int snd_seq_delete_port(snd_seq_client* client, int port)
{
    snd_seq_client_port* found = nullptr;
    {
        mutex_guard g(&client->ports_mutex);
        unsigned long flags;
        write_lock_irqsave(&client->ports_lock, flags);
        for (snd_seq_client_port* p : list_entries(&client->ports_list_head, &snd_seq_client_port::list)) {
            if (p->addr.port == port) {
                list_del(&p->list);
                client->num_ports--;
                found = p;
                break;
            }
        }
        write_unlock_irqrestore(&client->ports_lock, flags);
    }
    if (!found)
        return -ENOENT;
    port_delete(client, found);
    return 0;
}

int snd_seq_delete_all_ports(snd_seq_client* client)
{
    list_head deleted_list;
    INIT_LIST_HEAD(&deleted_list);
    {
        mutex_guard g(&client->ports_mutex);
        unsigned long flags;
        write_lock_irqsave(&client->ports_lock, flags);
        list_splice_init(&client->ports_list_head, &deleted_list);
        client->num_ports = 0;
        write_unlock_irqrestore(&client->ports_lock, flags);
    }
    while (!list_empty(&deleted_list)) {
        snd_seq_client_port* port = list_first_entry(&deleted_list, snd_seq_client_port, list);
        list_del(&port->list);
        snd_seq_system_broadcast(port->addr.client, port->addr.port, SNDRV_SEQ_EVENT_PORT_EXIT);
        port_delete(client, port);
    }
    return 0;
}

int snd_seq_set_port_info(snd_seq_client_port* port, snd_seq_port_info* info)
{
    if (!port || !info)
        return -EINVAL;
    if (info->name[0]) {
        // The record's name need not be terminated.
        size_t len = strnlen(info->name, sizeof(port->name) - 1);
        memcpy(port->name, info->name, len);
        port->name[len] = 0;
    }
    port->capability = info->capability;
    port->type = info->type;
    port->midi_channels = info->midi_channels;
    port->midi_voices = info->midi_voices;
    port->synth_voices = info->synth_voices;
    port->timestamping = info->flags & SNDRV_SEQ_PORT_FLG_TIMESTAMP;
    port->time_real = info->flags & SNDRV_SEQ_PORT_FLG_TIME_REAL;
    port->time_queue = info->time_queue;
    return 0;
}

int snd_seq_get_port_info(snd_seq_client_port* port, snd_seq_port_info* info)
{
    if (!port || !info)
        return -EINVAL;
    strlcpy(info->name, port->name, sizeof(info->name));
    info->capability = port->capability;
    info->type = port->type;
    info->midi_channels = port->midi_channels;
    info->midi_voices = port->midi_voices;
    info->synth_voices = port->synth_voices;
    info->read_use = (int)port->c_src.count;
    info->write_use = (int)port->c_dest.count;
    info->flags = 0;
    if (port->timestamping) {
        info->flags |= SNDRV_SEQ_PORT_FLG_TIMESTAMP;
        if (port->time_real)
            info->flags |= SNDRV_SEQ_PORT_FLG_TIME_REAL;
        info->time_queue = (u8)port->time_queue;
    }
    return 0;
}

int snd_seq_port_connect(snd_seq_client* connector, snd_seq_client* src_client, snd_seq_client_port* src_port,
                         snd_seq_client* dest_client, snd_seq_client_port* dest_port, snd_seq_port_subscribe* info)
{
    snd_seq_port_subs_info* src = &src_port->c_src;
    snd_seq_port_subs_info* dest = &dest_port->c_dest;
    auto* subs = (snd_seq_subscribers*)kzalloc(sizeof(snd_seq_subscribers), GFP_KERNEL);
    if (!subs)
        return -ENOMEM;
    subs->info = *info;
    atomic_set(&subs->ref_count, 2);
    INIT_LIST_HEAD(&subs->src_list);
    INIT_LIST_HEAD(&subs->dest_list);
    down_write(&src->list_mutex);
    down_write_nested(&dest->list_mutex, 1);
    bool exclusive = info->flags & SNDRV_SEQ_PORT_SUBS_EXCLUSIVE;
    bool src_ack = connector->number != src_client->number;
    bool dest_ack = connector->number != dest_client->number;
    int err = -EBUSY;
    bool src_called = false;
    if (exclusive) {
        if (!list_empty(&src->list_head) || !list_empty(&dest->list_head))
            goto error;
    } else {
        if (src->exclusive || dest->exclusive)
            goto error;
        for (snd_seq_subscribers* s : list_entries(&src->list_head, &snd_seq_subscribers::src_list))
            if (match_subs_info(info, &s->info))
                goto error;
        for (snd_seq_subscribers* s : list_entries(&dest->list_head, &snd_seq_subscribers::dest_list))
            if (match_subs_info(info, &s->info))
                goto error;
    }
    err = subscribe_port(src_client, src_port, src, info, src_ack);
    if (err < 0)
        goto error;
    src_called = true;
    err = subscribe_port(dest_client, dest_port, dest, info, dest_ack);
    if (err < 0)
        goto error;
    {
        unsigned long flags;
        write_lock_irqsave(&src->list_lock, flags);
        list_add_tail(&subs->src_list, &src->list_head);
        list_add_tail(&subs->dest_list, &dest->list_head);
        src->exclusive = dest->exclusive = exclusive;
        write_unlock_irqrestore(&src->list_lock, flags);
    }
    up_write(&dest->list_mutex);
    up_write(&src->list_mutex);
    return 0;
error:
    if (src_called)
        unsubscribe_port(src_client, src_port, src, info, src_ack);
    kfree(subs);
    up_write(&dest->list_mutex);
    up_write(&src->list_mutex);
    return err;
}

int snd_seq_port_disconnect(snd_seq_client* connector, snd_seq_client* src_client, snd_seq_client_port* src_port,
                            snd_seq_client* dest_client, snd_seq_client_port* dest_port, snd_seq_port_subscribe* info)
{
    snd_seq_port_subs_info* src = &src_port->c_src;
    snd_seq_port_subs_info* dest = &dest_port->c_dest;
    int err = -ENOENT;
    down_write(&src->list_mutex);
    down_write_nested(&dest->list_mutex, 1);
    for (snd_seq_subscribers* subs : list_entries(&src->list_head, &snd_seq_subscribers::src_list)) {
        if (!match_subs_info(info, &subs->info))
            continue;
        {
            unsigned long flags;
            write_lock_irqsave(&src->list_lock, flags);
            list_del(&subs->src_list);
            list_del(&subs->dest_list);
            src->exclusive = dest->exclusive = false;
            write_unlock_irqrestore(&src->list_lock, flags);
        }
        unsubscribe_port(src_client, src_port, src, info, connector->number != src_client->number);
        unsubscribe_port(dest_client, dest_port, dest, info, connector->number != dest_client->number);
        kfree(subs);
        err = 0;
        break;
    }
    up_write(&dest->list_mutex);
    up_write(&src->list_mutex);
    return err;
}

int snd_seq_port_get_subscription(snd_seq_port_subs_info* src_grp, snd_seq_addr* dest_addr, snd_seq_port_subscribe* out)
{
    int err = -ENOENT;
    down_read(&src_grp->list_mutex);
    for (snd_seq_subscribers* s : list_entries(&src_grp->list_head, &snd_seq_subscribers::src_list)) {
        if (addr_match(dest_addr, &s->info.dest)) {
            *out = s->info;
            err = 0;
            break;
        }
    }
    up_read(&src_grp->list_mutex);
    return err;
}

int check_subscription_permission(snd_seq_client* client, snd_seq_client_port* sport, snd_seq_client_port* dport,
                                  snd_seq_port_subscribe* subs)
{
    constexpr unsigned READ_FLAGS = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;
    constexpr unsigned WRITE_FLAGS = SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
    if (client->number != subs->sender.client && client->number != subs->dest.client) {
        if ((sport->capability & SNDRV_SEQ_PORT_CAP_NO_EXPORT) || (dport->capability & SNDRV_SEQ_PORT_CAP_NO_EXPORT))
            return -EPERM;
    }
    if (client->number != subs->sender.client && (sport->capability & READ_FLAGS) != READ_FLAGS)
        return -EPERM;
    if (client->number != subs->dest.client && (dport->capability & WRITE_FLAGS) != WRITE_FLAGS)
        return -EPERM;
    return 0;
}

int snd_seq_client_notify_subscription(int client, int port, snd_seq_port_subscribe* info, int evtype)
{
    snd_seq_event event = {};
    event.type = (u8)evtype;
    event.data.connect.sender = info->sender;
    event.data.connect.dest = info->dest;
    return snd_seq_system_notify(client, port, &event);
}

int snd_seq_event_port_attach(int client, snd_seq_port_callback* pcbp, int cap, int type, int midi_channels,
                              int midi_voices, const char* portname)
{
    snd_seq_port_info portinfo = {};
    portinfo.addr.client = (u8)client;
    strlcpy(portinfo.name, portname ? portname : "Unamed port", sizeof(portinfo.name));
    portinfo.capability = (u32)cap;
    portinfo.type = (u32)type;
    portinfo.kernel = pcbp;
    portinfo.midi_channels = midi_channels;
    portinfo.midi_voices = midi_voices;
    int ret = snd_seq_kernel_client_ctl(client, SNDRV_SEQ_IOCTL_CREATE_PORT, &portinfo);
    return ret >= 0 ? portinfo.addr.port : ret;
}
EXPORT_SYMBOL(snd_seq_event_port_attach);

int snd_seq_event_port_detach(int client, int port)
{
    snd_seq_port_info portinfo = {};
    portinfo.addr.client = (u8)client;
    portinfo.addr.port = (u8)port;
    return snd_seq_kernel_client_ctl(client, SNDRV_SEQ_IOCTL_DELETE_PORT, &portinfo);
}
EXPORT_SYMBOL(snd_seq_event_port_detach);

}  // extern "C"
