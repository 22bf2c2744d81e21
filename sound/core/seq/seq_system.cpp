// The system client 0: its timer port takes queue control events, and
// the subscribers of its announce port hear of clients, ports and
// subscriptions coming and going.
#include "seq_clientmgr.h"
#include "seq_queue.h"
#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// Both ids are -1 until their client or port exists, and the senders below test for that.
int sysclient = -1;
int announce_port = -1;

int event_input_timer(snd_seq_event* ev, int, void*, int atomic, int hop)
{
    return snd_seq_control_queue(ev, atomic, hop);
}

snd_seq_port_callback timer_port_callbacks = {
    .event_input = event_input_timer,
};

// Overwrites flags and both addresses, leaving the event's type and data alone. The source is the
// announce port, so its subscribers are the ones reached.
void setheader(snd_seq_event* ev, int client, int port)
{
    ev->flags = SNDRV_SEQ_EVENT_LENGTH_FIXED;
    ev->source.client = (u8)sysclient;
    ev->source.port = (u8)announce_port;
    ev->dest.client = (u8)client;
    ev->dest.port = (u8)port;
}

}  // namespace

extern "C" {

void snd_seq_system_broadcast(int client, int port, int type)
{
    // Announcements made before the client is up, or after it is gone, are dropped silently.
    if (sysclient < 0 || announce_port < 0)
        return;
    snd_seq_event ev = {};
    ev.type = (u8)type;
    // The subscribers address goes in as destination; the client and port the news is about travel
    // in the event data.
    setheader(&ev, SNDRV_SEQ_ADDRESS_SUBSCRIBERS, 0);
    ev.data.addr.client = (u8)client;
    ev.data.addr.port = (u8)port;
    snd_seq_kernel_client_dispatch(sysclient, &ev, 0, 0);
}

int snd_seq_system_notify(int client, int port, snd_seq_event* ev)
{
    if (sysclient < 0 || announce_port < 0)
        return -ENXIO;
    // Rewrites the header in the caller's own event.
    setheader(ev, client, port);
    return snd_seq_kernel_client_dispatch(sysclient, ev, 0, 0);
}

int snd_seq_system_client_init(void)
{
    auto* port = (snd_seq_port_info*)kzalloc(sizeof(snd_seq_port_info), GFP_KERNEL);
    if (!port)
        return -ENOMEM;
    sysclient = snd_seq_create_kernel_client(nullptr, 0, "System");
    if (sysclient < 0) {
        kfree(port);
        return sysclient;
    }
    port->addr.client = (u8)sysclient;
    port->addr.port = SNDRV_SEQ_PORT_SYSTEM_TIMER;
    strcpy(port->name, "Timer");
    // Write access lets clients send queue control events here; the announce port below has none.
    port->capability = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_READ;
    port->kernel = &timer_port_callbacks;
    port->type = 0;
    port->flags = SNDRV_SEQ_PORT_FLG_GIVEN_PORT;
    snd_seq_kernel_client_ctl(sysclient, SNDRV_SEQ_IOCTL_CREATE_PORT, port);

    // The structure is reused, so the timer port's callbacks must not carry over to the announce
    // port.
    memset(port, 0, sizeof(*port));
    port->addr.client = (u8)sysclient;
    port->addr.port = SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE;
    strcpy(port->name, "Announce");
    port->capability = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;
    port->type = 0;
    port->flags = SNDRV_SEQ_PORT_FLG_GIVEN_PORT;
    // If the port cannot be created, announce_port stays -1 and announcements are switched off,
    // yet the init still succeeds.
    if (snd_seq_kernel_client_ctl(sysclient, SNDRV_SEQ_IOCTL_CREATE_PORT, port) >= 0)
        announce_port = port->addr.port;
    kfree(port);
    return 0;
}

void snd_seq_system_client_done(void)
{
    int oldsysclient = sysclient;
    if (oldsysclient >= 0) {
        // The ids are cleared before the client is deleted, so any announcement the deletion sets
        // off stops at the test in the senders.
        sysclient = -1;
        announce_port = -1;
        snd_seq_delete_kernel_client(oldsysclient);
    }
}

}  // extern "C"
