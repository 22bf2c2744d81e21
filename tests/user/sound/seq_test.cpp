// The MIDI sequencer node from user space: two clients with ports,
// subscriptions made directly and heard through the system announce port,
// a queue whose timer delivers events scheduled at ticks and real times in
// time order, tempo and status, pool sizes, client and port queries, and
// hostile requests and events that must fail with their errors.  Run as
// /init; the exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;
using u8 = unsigned char;
using u16 = unsigned short;

constexpr long NR_IOCTL = 4054, NR_POLL = 4188;
constexpr int EPERM = 1, ENOENT = 2, ENXIO = 6, EAGAIN = 11, ENOMEM = 12, EFAULT = 14, EBUSY = 16, EINVAL = 22,
              ENOTTY = 25, ENOSPC = 28, EBADF = 9;
constexpr int O_NONBLOCK = 0x80;
const char SEQ[] = "/dev/snd/seq";

int ioctl(int fd, unsigned cmd, const void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
struct pollfd {
    int fd;
    short events, revents;
};
constexpr short POLLIN = 1, POLLOUT = 4;

// The poll answer of one descriptor without waiting.
int poll_now(int fd)
{
    pollfd p = {fd, POLLIN | POLLOUT, 0};
    int n = sys(NR_POLL, (long)&p, 1, 0);
    return n < 0 ? n : p.revents;
}

void msleep(int ms)
{
    struct {
        long s, ns;
    } ts = {ms / 1000, (ms % 1000) * 1000000L};
    sys(nr::nanosleep, (long)&ts, 0);
}
// Milliseconds of the monotonic clock.
long ms_now()
{
    struct {
        long s, ns;
    } ts = {};
    sys(4263, 1, (long)&ts);
    return ts.s * 1000 + ts.ns / 1000000;
}
void strcpy(char* d, const char* s) { memcpy(d, s, strlen(s) + 1); }

// ---- Records ----

struct addr {
    u8 client, port;
};
struct event {
    u8 type, flags;
    signed char tag;
    u8 queue;
    u32 sec_or_tick, nsec;
    addr source, dest;
    union {
        struct {
            u8 channel, note, velocity, off_velocity;
            u32 duration;
        } note;
        struct {
            u32 len;
            u32 ptr;
        } ext;
        struct {
            u8 queue, pad[3];
            u32 value, value2;
        } q;
        struct {
            addr a;
            u16 value;
            u32 ptr;
        } quote;
        struct {
            addr sender, dest;
        } connect;
        u8 raw[12];
    } data;
};
static_assert(sizeof(event) == 28);

struct system_info {
    int queues, clients, ports, channels, cur_clients, cur_queues;
    u8 reserved[24];
};
static_assert(sizeof(system_info) == 48);
struct client_info {
    int client, type;
    char name[64];
    u32 filter;
    u8 mfilter[8], efilter[32];
    int num_ports, event_lost;
    u8 reserved[64];
};
static_assert(sizeof(client_info) == 188);
struct port_info {
    addr a;
    char name[64];
    u8 pad[2];
    u32 capability, type;
    int channels, voices, synth_voices, read_use, write_use;
    u32 kernel, flags;
    u8 time_queue, reserved[59];
};
static_assert(sizeof(port_info) == 164);
struct subscribe {
    addr sender, dest;
    u32 voices, flags;
    u8 queue, pad[3], reserved[64];
};
static_assert(sizeof(subscribe) == 80);
struct queue_info {
    int queue, owner;
    u8 locked;
    char name[64];
    u8 pad[3];
    u32 flags;
    u8 reserved[60];
};
static_assert(sizeof(queue_info) == 140);
struct queue_status {
    int queue, events;
    u32 tick, sec, nsec;
    int running, flags;
    u8 reserved[64];
};
static_assert(sizeof(queue_status) == 92);
struct queue_tempo {
    int queue;
    u32 tempo;
    int ppq;
    u32 skew, skew_base;
    u8 reserved[24];
};
static_assert(sizeof(queue_tempo) == 44);
struct client_pool {
    int client;
    u32 output_pool, input_pool, output_room, output_free, input_free;
    u8 reserved[64];
};
static_assert(sizeof(client_pool) == 88);
struct query_subs {
    addr root;
    u8 pad[2];
    int type, index, num_subs;
    addr a;
    u8 queue, pad1;
    u32 flags;
    u8 reserved[64];
};
static_assert(sizeof(query_subs) == 88);
struct remove_events {
    u32 mode;
    u32 tick, nsec;
    u8 queue;
    addr dest;
    u8 channel;
    int type;
    signed char tag;
    u8 pad[3], reserved[40];
};
static_assert(sizeof(remove_events) == 64);
struct queue_client {
    int queue, client, used;
    u8 reserved[64];
};
static_assert(sizeof(queue_client) == 76);

constexpr unsigned PVERSION = 0x40045300, CLIENT_ID = 0x40045301, SYSTEM_INFO = 0xc0305302,
                   GET_CLIENT_INFO = 0xc0bc5310, SET_CLIENT_INFO = 0x80bc5311, CREATE_PORT = 0xc0a45320,
                   DELETE_PORT = 0x80a45321, GET_PORT_INFO = 0xc0a45322, SUBSCRIBE = 0x80505330,
                   UNSUBSCRIBE = 0x80505331, CREATE_QUEUE = 0xc08c5332, GET_QUEUE_INFO = 0xc08c5334,
                   GET_NAMED_QUEUE = 0xc08c5336, GET_QUEUE_STATUS = 0xc05c5340, GET_QUEUE_TEMPO = 0xc02c5341,
                   SET_QUEUE_TEMPO = 0x802c5342, GET_QUEUE_CLIENT = 0xc04c5349, SET_QUEUE_CLIENT = 0x804c534a,
                   GET_CLIENT_POOL = 0xc058534b, SET_CLIENT_POOL = 0x8058534c, QUERY_SUBS = 0xc058534f,
                   GET_SUBSCRIPTION = 0xc0505350, REMOVE_EVENTS = 0x8040534e, QUERY_NEXT_CLIENT = 0xc0bc5351,
                   QUERY_NEXT_PORT = 0xc0a45352;

constexpr u32 CAP_READ = 1, CAP_WRITE = 2, CAP_SUBS_READ = 32, CAP_SUBS_WRITE = 64;
constexpr u8 EV_NOTE = 5, EV_NOTEON = 6, EV_NOTEOFF = 7, EV_START = 30, EV_CONTINUE = 31, EV_STOP = 32,
             EV_SETPOS_TICK = 33, EV_QUEUE_SKEW = 38, EV_CLIENT_EXIT = 61, EV_PORT_EXIT = 64, EV_PORT_SUBSCRIBED = 66,
             EV_SYSEX = 130, EV_KERNEL_ERROR = 150, EV_NONE = 255;
constexpr u8 F_REAL = 1, F_REL = 2, F_VARIABLE = 4, F_PRIORITY = 16;
constexpr u8 DIRECT = 253, SUBSCRIBERS = 254;

// ---- Helpers ----

int client_id(int fd)
{
    int id = -1;
    return ioctl(fd, CLIENT_ID, &id) < 0 ? -1 : id;
}

// A port of this client with the given capabilities; its number or an error.
int make_port(int fd, u32 cap, const char* name = "p")
{
    port_info pi = {};
    pi.a.client = (u8)client_id(fd);
    strcpy(pi.name, name);
    pi.capability = cap;
    int err = ioctl(fd, CREATE_PORT, &pi);
    return err < 0 ? err : pi.a.port;
}

int connect(int fd, addr from, addr to, u32 flags = 0)
{
    subscribe s = {};
    s.sender = from;
    s.dest = to;
    s.flags = flags;
    return ioctl(fd, SUBSCRIBE, &s);
}

event make_event(u8 type, addr src, addr dst, u8 queue)
{
    event ev = {};
    ev.type = type;
    ev.queue = queue;
    ev.source = src;
    ev.dest = dst;
    return ev;
}

int send(int fd, const event& ev) { return (int)write(fd, &ev, sizeof(ev)); }

// Reads one event, waiting up to about two seconds of emulated time.
int recv(int fd, event* ev)
{
    for (int tries = 0; tries < 200; tries++) {
        int n = (int)read(fd, ev, sizeof(*ev));
        if (n != -EAGAIN)
            return n;
        msleep(10);
    }
    return -EAGAIN;
}

// Skips announcements until an event of the type arrives.
int recv_type(int fd, event* ev, u8 type)
{
    for (int k = 0; k < 16; k++) {
        int n = recv(fd, ev);
        if (n < 0 || ev->type == type)
            return n;
    }
    return -ENOENT;
}

int queue_control(int fd, u8 type, int q, u32 value = 0)
{
    event ev = make_event(type, {(u8)client_id(fd), 0}, {0, 0}, DIRECT);
    ev.data.q.queue = (u8)q;
    ev.data.q.value = value;
    return send(fd, ev);
}

// ---- Cases ----

int t_version_and_system()
{
    int fd = open(SEQ, O_RDWR);
    CHECK(fd >= 0);
    int v = 0;
    CHECK(ioctl(fd, PVERSION, &v) == 0 && v == 0x10001);
    int id = client_id(fd);
    CHECK(id >= 128 && id < 192);
    system_info si = {};
    CHECK(ioctl(fd, SYSTEM_INFO, &si) == 0);
    CHECK(si.queues == 8 && si.clients == 192 && si.ports == 256 && si.channels == 256);
    CHECK(si.cur_clients >= 2 && si.cur_queues == 0);
    // Null arguments, wrong record sizes and unknown numbers.
    CHECK(ioctl(fd, SYSTEM_INFO, nullptr) == -EFAULT);
    CHECK(ioctl(fd, GET_CLIENT_INFO + 0x10000, &si) == -ENOTTY);
    CHECK(ioctl(fd, 0xc0045399, &v) == -ENOTTY);
    CHECK(ioctl(fd, SYSTEM_INFO, (void*)0x10) == -EFAULT);
    close(fd);
    return 0;
}

int t_clients_and_ports()
{
    int fd = open(SEQ, O_RDWR);
    CHECK(fd >= 0);
    int id = client_id(fd);
    client_info ci = {};
    ci.client = id;
    CHECK(ioctl(fd, GET_CLIENT_INFO, &ci) == 0);
    char want[16];
    snprintf(want, sizeof(want), "Client-%d", id);
    CHECK(!strcmp(ci.name, want) && ci.type == 1 && ci.num_ports == 0);
    memset(ci.name, 'x', sizeof(ci.name));  // unterminated: cut at 63
    CHECK(ioctl(fd, SET_CLIENT_INFO, &ci) == 0);
    CHECK(ioctl(fd, GET_CLIENT_INFO, &ci) == 0 && strlen(ci.name) == 63);
    ci.client = 0;
    CHECK(ioctl(fd, SET_CLIENT_INFO, &ci) == -EPERM);
    CHECK(ioctl(fd, GET_CLIENT_INFO, &ci) == 0 && !strcmp(ci.name, "System") && ci.type == 2);
    ci.client = 200;
    CHECK(ioctl(fd, GET_CLIENT_INFO, &ci) == -ENOENT);
    // Walking the clients starts at the system client.
    ci.client = -1;
    CHECK(ioctl(fd, QUERY_NEXT_CLIENT, &ci) == 0 && ci.client == 0 && ci.num_ports == 2);

    // Automatic numbers fill the lowest gap; a given number is kept.
    port_info pi = {};
    pi.a.client = (u8)id;
    pi.a.port = 3;
    pi.flags = 1;
    pi.capability = CAP_READ;
    CHECK(ioctl(fd, CREATE_PORT, &pi) == 0 && pi.a.port == 3);
    CHECK(make_port(fd, CAP_READ) == 0);
    CHECK(make_port(fd, CAP_READ) == 1);
    CHECK(make_port(fd, CAP_READ) == 2);
    CHECK(make_port(fd, CAP_READ) == 4);
    // Another client's address, and a callback pointer from user space.
    pi.a.client = 0;
    CHECK(ioctl(fd, CREATE_PORT, &pi) == -EPERM);
    pi.a.client = (u8)id;
    pi.flags = 0;
    pi.kernel = 0x1234;
    CHECK(ioctl(fd, CREATE_PORT, &pi) == -EINVAL);

    port_info q = {};
    q.a = {0, 1};
    CHECK(ioctl(fd, GET_PORT_INFO, &q) == 0 && !strcmp(q.name, "Announce") && q.capability == 33);
    q.a = {0, 255};
    CHECK(ioctl(fd, QUERY_NEXT_PORT, &q) == 0 && q.a.port == 0 && !strcmp(q.name, "Timer"));
    q.a = {0, 5};
    CHECK(ioctl(fd, GET_PORT_INFO, &q) == -ENOENT);
    q.a = {201, 0};
    CHECK(ioctl(fd, GET_PORT_INFO, &q) == -ENXIO);
    q.a = {(u8)id, 4};
    memset(q.name, 'y', sizeof(q.name));  // unterminated: cut at 63
    CHECK(ioctl(fd, 0x80a45323, &q) == 0);
    CHECK(ioctl(fd, GET_PORT_INFO, &q) == 0 && strlen(q.name) == 63);
    CHECK(ioctl(fd, DELETE_PORT, &q) == 0);
    CHECK(ioctl(fd, DELETE_PORT, &q) == -ENOENT);

    // The card's sequencer device waits for its driver, which a lookup of
    // the card's first client number asks for.
    char text[2048];
    CHECK(slurp("/proc/asound/seq/drivers", text, sizeof(text)) > 0 && !strcmp(text, "snd-synth,empty,1\n"));
    ci.client = 16;
    CHECK(ioctl(fd, GET_CLIENT_INFO, &ci) == -ENOENT);
    CHECK(slurp("/proc/asound/seq/drivers", text, sizeof(text)) > 0 && !strcmp(text, "snd-synth,requested,1\n"));

    CHECK(slurp("/proc/asound/seq/clients", text, sizeof(text)) > 0);
    CHECK(strstr(text, "Client   0 : \"System\" [Kernel]"));
    CHECK(strstr(text, "  Port   1 : \"Announce\" (R-e-)"));
    CHECK(strstr(text, "  max  clients : 192"));
    close(fd);
    return 0;
}

int t_subscriptions()
{
    int a = open(SEQ, O_RDWR | O_NONBLOCK), b = open(SEQ, O_RDWR | O_NONBLOCK), c = open(SEQ, O_RDWR);
    CHECK(a >= 0 && b >= 0 && c >= 0);
    int ida = client_id(a), idb = client_id(b);
    CHECK(make_port(a, CAP_READ | CAP_SUBS_READ) == 0);
    CHECK(make_port(b, CAP_WRITE | CAP_SUBS_WRITE) == 0);
    CHECK(make_port(b, CAP_WRITE | CAP_SUBS_WRITE) == 1);
    CHECK(make_port(b, CAP_WRITE) == 2);
    addr pa = {(u8)ida, 0}, pb = {(u8)idb, 0};
    // B hears of subscriptions through the announce port.
    CHECK(connect(b, {0, 1}, pb) == 0);
    CHECK(connect(a, pa, pb) == 0);
    event ev;
    // First B's own subscription to the announce port, then A's.
    CHECK(recv_type(b, &ev, EV_PORT_SUBSCRIBED) == 28 && ev.data.connect.sender.client == 0);
    CHECK(recv_type(b, &ev, EV_PORT_SUBSCRIBED) == 28);
    CHECK(ev.data.connect.sender.client == ida && ev.data.connect.dest.client == idb);
    // The same pair again, and an exclusive request on a busy port.
    CHECK(connect(a, pa, pb) == -EBUSY);
    CHECK(connect(a, pa, {(u8)idb, 1}, 1) == -EBUSY);
    // A third client may connect exported ports with subscription rights only.
    CHECK(connect(c, pa, {(u8)idb, 2}) == -EPERM);
    CHECK(connect(c, pa, {(u8)idb, 1}) == 0);
    subscribe third = {};
    third.sender = pa;
    third.dest = {(u8)idb, 1};
    CHECK(ioctl(c, UNSUBSCRIBE, &third) == 0);

    char text[2048];
    CHECK(slurp("/proc/asound/seq/clients", text, sizeof(text)) > 0);
    char line[64];
    snprintf(line, sizeof(line), "    Connecting To: %d:0\n", idb);
    CHECK(strstr(text, line));
    snprintf(line, sizeof(line), "    Connected From: 0:1, %d:0\n", ida);
    CHECK(strstr(text, line));

    // Drain B; its FIFO then polls writable only, until a note arrives.
    while (read(b, &ev, sizeof(ev)) == 28) {
    }
    CHECK(poll_now(b) == POLLOUT);
    event note = make_event(EV_NOTEON, pa, {SUBSCRIBERS, 0}, DIRECT);
    note.data.note.note = 60;
    CHECK(send(a, note) == 28);
    CHECK(poll_now(b) == (POLLIN | POLLOUT));
    CHECK(recv_type(b, &ev, EV_NOTEON) == 28);
    CHECK(ev.source.client == ida && ev.dest.client == idb && ev.dest.port == 0 && ev.data.note.note == 60);

    query_subs qs = {};
    qs.root = pa;
    qs.type = 0;
    CHECK(ioctl(a, QUERY_SUBS, &qs) == 0 && qs.num_subs == 1 && qs.a.client == idb);
    qs.index = 1;
    CHECK(ioctl(a, QUERY_SUBS, &qs) == -ENOENT);
    qs.type = 7;
    CHECK(ioctl(a, QUERY_SUBS, &qs) == -ENXIO);
    subscribe s = {};
    s.sender = pa;
    s.dest = pb;
    CHECK(ioctl(a, GET_SUBSCRIPTION, &s) == 0);
    s.dest.port = 1;
    CHECK(ioctl(a, GET_SUBSCRIPTION, &s) == -ENOENT);
    port_info pi = {};
    pi.a = pa;
    CHECK(ioctl(a, GET_PORT_INFO, &pi) == 0 && pi.read_use == 1);

    s.dest = pb;
    CHECK(ioctl(a, UNSUBSCRIBE, &s) == 0);
    CHECK(ioctl(a, UNSUBSCRIBE, &s) == -ENOENT);
    // With nobody subscribed the event is consumed and goes nowhere.
    CHECK(send(a, note) == 28);
    while (read(b, &ev, sizeof(ev)) == 28)
        CHECK(ev.type != EV_NOTEON);

    // Exclusive: nothing else may join until it is gone.
    addr pb1 = {(u8)idb, 1};
    CHECK(connect(a, pa, pb1, 1) == 0);
    CHECK(make_port(a, CAP_READ | CAP_SUBS_READ) == 1);
    CHECK(connect(a, {(u8)ida, 1}, pb1) == -EBUSY);
    CHECK(connect(a, pa, pb) == -EBUSY);
    // A closing client's ports are announced as gone.
    close(a);
    CHECK(recv_type(b, &ev, EV_PORT_EXIT) == 28 && ev.data.connect.sender.client == ida);
    CHECK(recv_type(b, &ev, EV_CLIENT_EXIT) == 28 && ev.data.connect.sender.client == ida);
    close(b);
    close(c);
    return 0;
}

struct queue_pair {
    int a, b, ida, idb, q;
};

int open_pair(queue_pair* p)
{
    p->a = open(SEQ, O_RDWR);
    p->b = open(SEQ, O_RDWR | O_NONBLOCK);
    if (p->a < 0 || p->b < 0)
        return -1;
    p->ida = client_id(p->a);
    p->idb = client_id(p->b);
    if (make_port(p->a, CAP_READ | CAP_WRITE) != 0 || make_port(p->b, CAP_WRITE) != 0)
        return -1;
    queue_info qi = {};
    int err = ioctl(p->a, CREATE_QUEUE, &qi);
    p->q = qi.queue;
    return err;
}

int t_queue_order()
{
    queue_pair p;
    CHECK(open_pair(&p) == 0);
    queue_info qi = {};
    qi.queue = p.q;
    CHECK(ioctl(p.a, GET_QUEUE_INFO, &qi) == 0 && qi.owner == p.ida);
    char want[16];
    snprintf(want, sizeof(want), "Queue-%d", p.q);
    CHECK(!strcmp(qi.name, want));
    queue_info named = {};
    strcpy(named.name, want);
    CHECK(ioctl(p.b, GET_NAMED_QUEUE, &named) == 0 && named.queue == p.q);

    addr src = {(u8)p.ida, 0}, dst = {(u8)p.idb, 0};
    // Tick 10 is 52 ms at 500000 us per quarter and 96 ppq.
    event e1 = make_event(EV_NOTEON, src, dst, (u8)p.q);
    e1.sec_or_tick = 20;
    e1.data.note.note = 3;
    event e2 = e1;
    e2.sec_or_tick = 10;
    e2.data.note.note = 2;
    event e3 = e2;
    e3.flags = F_PRIORITY;
    e3.data.note.note = 1;
    event e4 = make_event(EV_NOTEON, src, dst, (u8)p.q);
    e4.flags = F_REAL;
    e4.sec_or_tick = 0;
    e4.nsec = 20000000;
    e4.data.note.note = 0;
    // A note: a note-on at 80 ms and its note-off 10 ms later.
    event e5 = make_event(EV_NOTE, src, dst, (u8)p.q);
    e5.flags = F_REAL;
    e5.nsec = 80000000;
    e5.data.note.note = 9;
    e5.data.note.velocity = 100;
    e5.data.note.off_velocity = 7;
    e5.data.note.duration = 10;
    // Starting a queue drops what its starter scheduled before.
    event early = e1;
    CHECK(send(p.a, early) == 28);
    queue_status st = {};
    st.queue = p.q;
    CHECK(ioctl(p.a, GET_QUEUE_STATUS, &st) == 0 && st.events == 1 && !st.running);
    CHECK(queue_control(p.a, EV_START, p.q) == 28);
    CHECK(ioctl(p.a, GET_QUEUE_STATUS, &st) == 0 && st.events == 0 && st.running);
    event all[] = {e1, e2, e3, e4, e5};
    CHECK(write(p.a, all, sizeof(all)) == (int)sizeof(all));

    const u8 order[] = {0, 1, 2, 9, 9, 3};
    const u8 types[] = {EV_NOTEON, EV_NOTEON, EV_NOTEON, EV_NOTEON, EV_NOTEOFF, EV_NOTEON};
    for (int k = 0; k < 6; k++) {
        event ev;
        CHECK(recv(p.b, &ev) == 28);
        if (ev.type != types[k] || ev.data.note.note != order[k])
            printf("    event %d: type %d note %d flags %d time %u.%u\n", k, ev.type, ev.data.note.note, ev.flags,
                   ev.sec_or_tick, ev.nsec);
        CHECK(ev.type == types[k] && ev.data.note.note == order[k]);
        st.queue = p.q;
        CHECK(ioctl(p.a, GET_QUEUE_STATUS, &st) == 0 && st.running);
        if (ev.flags & F_REAL)
            CHECK(st.sec > ev.sec_or_tick || (st.sec == ev.sec_or_tick && st.nsec >= ev.nsec));
        else
            CHECK(st.tick >= ev.sec_or_tick);
        if (ev.type == EV_NOTEOFF)
            CHECK(ev.nsec == 90000000 && ev.data.note.velocity == 7 && (ev.flags & F_PRIORITY));
    }
    char text[1024];
    CHECK(slurp("/proc/asound/seq/queues", text, sizeof(text)) > 0);
    CHECK(strstr(text, "timer state        : Running") && strstr(text, "current BPM        : 120"));
    CHECK(slurp("/proc/asound/seq/timer", text, sizeof(text)) > 0);
    CHECK(strstr(text, "system timer") && strstr(text, "Period time : 0.001000000"));
    return 0;
}

int t_queue_tempo_and_access()
{
    queue_pair p;
    CHECK(open_pair(&p) == 0);
    queue_tempo t = {};
    t.queue = p.q;
    CHECK(ioctl(p.a, GET_QUEUE_TEMPO, &t) == 0 && t.tempo == 500000 && t.ppq == 96 && t.skew_base == 0x10000);
    t.tempo = 250000;
    t.ppq = 48;
    t.skew_base = 0;
    CHECK(ioctl(p.a, SET_QUEUE_TEMPO, &t) == 0);
    CHECK(ioctl(p.a, GET_QUEUE_TEMPO, &t) == 0 && t.tempo == 250000 && t.ppq == 48);
    t.skew_base = 0x8000;
    CHECK(ioctl(p.a, SET_QUEUE_TEMPO, &t) == -EINVAL);
    t.skew_base = 0;
    t.tempo = 0;
    CHECK(ioctl(p.a, SET_QUEUE_TEMPO, &t) == -EINVAL);
    t.queue = 7;
    CHECK(ioctl(p.a, GET_QUEUE_TEMPO, &t) == -EINVAL);

    // Subscribers of the timer port hear the queue's control events.
    CHECK(connect(p.b, {0, 0}, {(u8)p.idb, 0}) == 0);
    // Running: the ppq is fixed, the tempo is not.
    CHECK(queue_control(p.a, EV_START, p.q) == 28);
    event heard;
    CHECK(recv_type(p.b, &heard, EV_START) == 28 && heard.data.q.queue == p.q && heard.source.client == 0);
    t.queue = p.q;
    t.tempo = 500000;
    t.ppq = 96;
    CHECK(ioctl(p.a, SET_QUEUE_TEMPO, &t) == -EBUSY);
    CHECK(ioctl(p.a, GET_QUEUE_TEMPO, &t) == 0 && t.tempo == 500000 && t.ppq == 48);
    msleep(100);
    queue_status st = {};
    st.queue = p.q;
    CHECK(ioctl(p.a, GET_QUEUE_STATUS, &st) == 0 && st.running && st.tick >= 8 && st.sec == 0 && st.nsec >= 90000000);
    CHECK(queue_control(p.a, EV_SETPOS_TICK, p.q, 1000) == 28);
    CHECK(recv_type(p.b, &heard, EV_SETPOS_TICK) == 28 && heard.sec_or_tick == 1000);
    CHECK(ioctl(p.a, GET_QUEUE_STATUS, &st) == 0 && st.tick >= 1000 && st.tick < 1010);
    // A skew with the wrong base is refused and not announced.
    event skew = make_event(EV_QUEUE_SKEW, {(u8)p.ida, 0}, {0, 0}, DIRECT);
    skew.data.q.queue = (u8)p.q;
    skew.data.q.value = 0x8000;
    skew.data.q.value2 = 0x8000;
    CHECK(send(p.a, skew) == 28);
    CHECK(queue_control(p.a, EV_STOP, p.q) == 28);
    CHECK(recv(p.b, &heard) == 28 && heard.type == EV_STOP);
    st.queue = p.q;
    CHECK(ioctl(p.a, GET_QUEUE_STATUS, &st) == 0 && !st.running);
    CHECK(queue_control(p.a, EV_CONTINUE, p.q) == 28);
    CHECK(recv(p.b, &heard) == 28 && heard.type == EV_CONTINUE);
    // Control events scheduled on the queue itself act from its timer.
    event sched[2] = {make_event(35, {(u8)p.ida, 0}, {0, 0}, (u8)p.q),
                      make_event(EV_STOP, {(u8)p.ida, 0}, {0, 0}, (u8)p.q)};
    for (int k = 0; k < 2; k++) {
        sched[k].flags = F_REL;
        sched[k].sec_or_tick = 2 + 2 * k;
        sched[k].data.q.queue = (u8)p.q;
    }
    sched[0].data.q.value = 400000;
    CHECK(write(p.a, sched, sizeof(sched)) == (int)sizeof(sched));
    CHECK(recv(p.b, &heard) == 28 && heard.type == 35 && heard.data.q.value == 400000);
    CHECK(recv(p.b, &heard) == 28 && heard.type == EV_STOP);
    CHECK(ioctl(p.a, GET_QUEUE_STATUS, &st) == 0 && !st.running && st.events == 0);
    CHECK(ioctl(p.a, GET_QUEUE_TEMPO, &t) == 0 && t.tempo == 400000);
    CHECK(queue_control(p.a, EV_CONTINUE, p.q) == 28);
    CHECK(recv(p.b, &heard) == 28 && heard.type == EV_CONTINUE);

    // Removal of scheduled output by type, and of pending input.
    event later[3];
    for (int k = 0; k < 3; k++) {
        later[k] = make_event(k == 1 ? EV_NOTEOFF : EV_NOTEON, {(u8)p.ida, 0}, {(u8)p.idb, 0}, (u8)p.q);
        later[k].sec_or_tick = 100000 + k;
    }
    CHECK(write(p.a, later, sizeof(later)) == (int)sizeof(later));
    remove_events rm = {};
    rm.mode = 2 | 128;  // output, by type
    rm.type = EV_NOTEON;
    CHECK(ioctl(p.a, REMOVE_EVENTS, &rm) == 0);
    CHECK(ioctl(p.a, GET_QUEUE_STATUS, &st) == 0 && st.events == 1);
    rm.mode = 2;
    CHECK(ioctl(p.a, REMOVE_EVENTS, &rm) == 0);
    CHECK(ioctl(p.a, GET_QUEUE_STATUS, &st) == 0 && st.events == 0);
    event direct = make_event(EV_NOTEON, {(u8)p.ida, 0}, {(u8)p.idb, 0}, DIRECT);
    CHECK(send(p.a, direct) == 28 && poll_now(p.b) == (POLLIN | POLLOUT));
    rm.mode = 1;
    CHECK(ioctl(p.b, REMOVE_EVENTS, &rm) == 0);
    while (read(p.b, &heard, sizeof(heard)) == 28)
        CHECK(heard.type != EV_NOTEON);

    // A queue of another client: B neither owns nor uses it.
    queue_client qc = {};
    qc.queue = p.q;
    CHECK(ioctl(p.b, GET_QUEUE_CLIENT, &qc) == 0 && qc.used == 0 && qc.client == p.idb);
    event ev = make_event(EV_NOTEON, {(u8)p.idb, 0}, {(u8)p.ida, 0}, (u8)p.q);
    CHECK(send(p.b, ev) == -EINVAL);
    qc.used = 1;
    CHECK(ioctl(p.b, SET_QUEUE_CLIENT, &qc) == 0 && qc.used == 1);
    // Locked queues take control only from their owner.
    queue_info qi = {};
    qi.queue = p.q;
    qi.owner = p.ida;
    qi.locked = 1;
    strcpy(qi.name, "locked");
    CHECK(ioctl(p.a, 0xc08c5335, &qi) == 0);
    t.queue = p.q;
    CHECK(ioctl(p.b, SET_QUEUE_TEMPO, &t) == -EPERM);
    qi.owner = p.idb;
    CHECK(ioctl(p.b, 0xc08c5335, &qi) == -EPERM);
    CHECK(ioctl(p.b, 0x808c5333, &qi) == -EINVAL);
    // Eight queues at most.
    int made = 1;
    for (; made < 9; made++) {
        queue_info extra = {};
        if (ioctl(p.a, CREATE_QUEUE, &extra) < 0)
            break;
    }
    CHECK(made == 8);
    queue_info extra = {};
    CHECK(ioctl(p.a, CREATE_QUEUE, &extra) == -ENOMEM);
    return 0;
}

int t_pools_and_variable_data()
{
    int a = open(SEQ, O_RDWR), b = open(SEQ, O_RDWR | O_NONBLOCK);
    CHECK(a >= 0 && b >= 0);
    int ida = client_id(a), idb = client_id(b);
    CHECK(make_port(a, CAP_READ) == 0 && make_port(b, CAP_WRITE) == 0);
    client_pool cp = {};
    cp.client = idb;
    CHECK(ioctl(b, GET_CLIENT_POOL, &cp) == 0);
    // The output pool is filled on the first write.
    CHECK(cp.output_pool == 500 && cp.output_room == 0 && cp.output_free == 0);
    CHECK(cp.input_pool == 200 && cp.input_free == 200);
    cp.output_pool = 100;
    cp.output_room = 10;
    cp.input_pool = 3000;  // out of range: kept
    CHECK(ioctl(b, SET_CLIENT_POOL, &cp) == 0);
    CHECK(cp.output_pool == 100 && cp.output_room == 10 && cp.output_free == 100 && cp.input_pool == 200);
    cp.client = ida;
    CHECK(ioctl(b, SET_CLIENT_POOL, &cp) == -EINVAL);

    // A 30-byte block arrives as its record and the data in 56 bytes.
    struct {
        event ev;
        u8 data[30];
    } msg;
    msg.ev = make_event(EV_SYSEX, {(u8)ida, 0}, {(u8)idb, 0}, DIRECT);
    msg.ev.flags = F_VARIABLE;
    msg.ev.data.ext.len = 30;
    for (int k = 0; k < 30; k++)
        msg.data[k] = (u8)(k * 7);
    CHECK(write(a, &msg, 28 + 30) == 28 + 30);
    u8 in[28 * 4];
    CHECK(read(b, in, 28 + 20) == -EAGAIN);  // no room for the data: kept for later
    CHECK(read(b, in, sizeof(in)) == 84);
    event got;
    memcpy(&got, in, 28);
    CHECK(got.type == EV_SYSEX && got.data.ext.len == 30 && !memcmp(in + 28, msg.data, 30));

    // A receiver FIFO too small for the data: the sender hears ENOMEM, the
    // receiver ENOSPC once, then the FIFO is empty again.
    cp.client = idb;
    cp.output_pool = 0;
    cp.output_room = 0;
    cp.input_pool = 1;
    CHECK(ioctl(b, SET_CLIENT_POOL, &cp) == 0 && cp.input_pool == 1);
    CHECK(write(a, &msg, 28 + 30) == -ENOMEM);
    CHECK(read(b, in, sizeof(in)) == -ENOSPC);
    CHECK(read(b, in, sizeof(in)) == -EAGAIN);

    // More data than the whole output pool: ENOMEM at once.
    queue_info qi = {};
    CHECK(ioctl(a, CREATE_QUEUE, &qi) == 0);
    cp.client = ida;
    cp.output_pool = 4;
    cp.input_pool = 0;
    CHECK(ioctl(a, SET_CLIENT_POOL, &cp) == 0 && cp.output_pool == 4);
    msg.ev.queue = (u8)qi.queue;
    msg.ev.data.ext.len = 30;
    struct {
        event ev;
        u8 data[200];
    } big = {};
    big.ev = msg.ev;
    big.ev.data.ext.len = 200;
    CHECK(write(a, &big, sizeof(big)) == -ENOMEM);
    CHECK(write(a, &msg, 28 + 30) == 28 + 30);
    return 0;
}

int t_hostile_writes()
{
    int a = open(SEQ, O_RDWR | O_NONBLOCK);
    CHECK(a >= 0);
    int ida = client_id(a);
    CHECK(make_port(a, CAP_READ | CAP_WRITE) == 0);
    addr self = {(u8)ida, 0};
    event ok = make_event(EV_NOTEON, self, self, DIRECT);
    event none = make_event(EV_NONE, self, self, DIRECT);
    CHECK(send(a, none) == 28);
    event ev;
    CHECK(read(a, &ev, sizeof(ev)) == -EAGAIN);

    event bad[] = {
        make_event(EV_KERNEL_ERROR, self, self, DIRECT),   // reserved for the kernel
        make_event(EV_SYSEX, self, self, DIRECT),          // variable type, fixed data
        make_event(EV_NOTEON, self, self, DIRECT),         // fixed type, variable data
        make_event(EV_SYSEX, self, self, DIRECT),          // every length bit set
        make_event(EV_SYSEX, self, self, DIRECT),          // data past the written count
        make_event(EV_NOTEON, self, self, DIRECT),         // user pointer on a queue
        make_event(EV_NOTE, self, self, DIRECT),           // a note needs a queue
        make_event(EV_NOTEON, self, self, 5),              // a queue that does not exist
        make_event(EV_NOTEON, self, {SUBSCRIBERS, 0}, 5),  // from a port that does not exist
    };
    bad[2].flags = F_VARIABLE;
    bad[3].flags = F_VARIABLE;
    bad[3].data.ext.len = 0x3fffffff;
    bad[4].flags = F_VARIABLE;
    bad[4].data.ext.len = 100;
    bad[5].flags = 8;
    bad[5].queue = 0;
    bad[8].source.port = 9;
    for (auto& b : bad)
        CHECK(write(a, &b, sizeof(event)) == -EINVAL);
    // A bad event after a good one: the good one counts.
    struct {
        event good, bad;
    } pair = {ok, bad[4]};
    CHECK(write(a, &pair, sizeof(pair)) == 28);
    CHECK(read(a, &ev, sizeof(ev)) == 28 && ev.type == EV_NOTEON);
    // Short writes and reads do nothing; an unmapped buffer faults.
    CHECK(write(a, &ok, 10) == -EINVAL);
    CHECK(read(a, &ev, 10) == 0);
    CHECK(write(a, (void*)0x10, 28) == -EFAULT);
    CHECK(send(a, ok) == 28);
    CHECK(read(a, (void*)0x10, 28) == -EFAULT);
    CHECK(read(a, &ev, sizeof(ev)) == 28 && ev.type == EV_NOTEON);
    // A sender's own variable data pointer cannot be steered elsewhere.
    struct {
        event ev;
        u8 data[8];
    } ptr = {make_event(EV_SYSEX, self, self, DIRECT), {1, 2, 3, 4, 5, 6, 7, 8}};
    ptr.ev.flags = F_VARIABLE;
    ptr.ev.data.ext.len = 8 | 0x40000000u;
    ptr.ev.data.ext.ptr = 0x80001000u;
    CHECK(write(a, &ptr, sizeof(ptr)) == (int)sizeof(ptr));
    u8 in[64];
    CHECK(read(a, in, sizeof(in)) == 56 && !memcmp(in + 28, ptr.data, 8));
    close(a);

    int ro = open(SEQ, O_RDONLY), wo = open(SEQ, O_WRONLY);
    CHECK(ro >= 0 && wo >= 0);
    CHECK(write(ro, &ok, sizeof(ok)) == -EBADF);
    CHECK(read(wo, &ev, sizeof(ev)) == -EBADF);
    client_pool cp = {};
    cp.client = client_id(ro);
    CHECK(ioctl(ro, GET_CLIENT_POOL, &cp) == 0 && cp.output_pool == 500 && cp.output_free == 0 && cp.input_pool == 200);
    return 0;
}

int t_bounce()
{
    queue_pair p;
    CHECK(open_pair(&p) == 0);
    client_info ci = {};
    ci.client = p.ida;
    CHECK(ioctl(p.a, GET_CLIENT_INFO, &ci) == 0);
    ci.filter |= 4;  // bounce errors back
    CHECK(ioctl(p.a, SET_CLIENT_INFO, &ci) == 0);
    // Destined for a client that does not exist, one tick ahead.
    event ev = make_event(EV_NOTEON, {(u8)p.ida, 0}, {190, 0}, (u8)p.q);
    ev.flags = F_REL;
    ev.sec_or_tick = 1;
    CHECK(send(p.a, ev) == 28);
    CHECK(queue_control(p.a, EV_START, p.q) == 28);
    // START drops the pending events of every client with a time: again.
    CHECK(send(p.a, ev) == 28);
    event got;
    CHECK(recv(p.a, &got) == 28);
    CHECK(got.type == EV_KERNEL_ERROR && got.data.quote.value == ENOENT && got.data.quote.a.client == 190);
    CHECK(got.source.client == 0 && got.source.port == 1);
    // Without the bounce filter nothing comes back.
    ci.filter = 0;
    CHECK(ioctl(p.a, SET_CLIENT_INFO, &ci) == 0);
    CHECK(send(p.a, ev) == 28);
    msleep(50);
    queue_status st = {};
    st.queue = p.q;
    CHECK(ioctl(p.a, GET_QUEUE_STATUS, &st) == 0 && st.events == 0);
    return 0;
}

int t_filters()
{
    int a = open(SEQ, O_RDWR), b = open(SEQ, O_RDWR | O_NONBLOCK);
    CHECK(a >= 0 && b >= 0);
    int ida = client_id(a), idb = client_id(b);
    CHECK(make_port(a, CAP_READ) == 0 && make_port(b, CAP_WRITE) == 0 && make_port(b, CAP_READ) == 1);
    client_info ci = {};
    ci.client = idb;
    CHECK(ioctl(b, GET_CLIENT_INFO, &ci) == 0);
    ci.filter = 1u << 31;
    ci.efilter[EV_NOTEOFF / 8] |= 1 << (EV_NOTEOFF % 8);
    CHECK(ioctl(b, SET_CLIENT_INFO, &ci) == 0);
    event ev = make_event(EV_NOTEON, {(u8)ida, 0}, {(u8)idb, 0}, DIRECT);
    CHECK(send(a, ev) == -ENOENT);
    ev.type = EV_NOTEOFF;
    CHECK(send(a, ev) == 28);
    // A port without write capability refuses.
    ev.dest.port = 1;
    CHECK(send(a, ev) == -EPERM);
    ev.dest.port = 9;
    CHECK(send(a, ev) == -ENOENT);
    return 0;
}

// Clients coming and going on one side while a queue delivers a stream of
// events on the other: every event arrives, in order, and nothing breaks.
int t_concurrent_clients()
{
    queue_pair p;
    CHECK(open_pair(&p) == 0);
    CHECK(queue_control(p.a, EV_START, p.q) == 28);
    pid_t churn = fork();
    if (churn == 0) {
        for (int k = 0; k < 40; k++) {
            int fd = open(SEQ, O_RDWR | O_NONBLOCK);
            if (fd < 0)
                exit_(1);
            int port = make_port(fd, CAP_READ | CAP_WRITE | CAP_SUBS_READ | CAP_SUBS_WRITE);
            connect(fd, {0, 1}, {(u8)client_id(fd), (u8)port});
            connect(fd, {(u8)client_id(fd), (u8)port}, {(u8)p.idb, 0});
            event ev = make_event(EV_NOTEON, {(u8)client_id(fd), (u8)port}, {SUBSCRIBERS, 0}, DIRECT);
            ev.data.note.channel = 9;
            send(fd, ev);
            close(fd);
        }
        exit_(0);
    }
    constexpr int N = 300;
    event evs[N];
    for (int k = 0; k < N; k++) {
        evs[k] = make_event(EV_NOTEON, {(u8)p.ida, 0}, {(u8)p.idb, 0}, (u8)p.q);
        evs[k].flags = F_REL;
        evs[k].sec_or_tick = (u32)(k / 4);
        evs[k].data.note.note = (u8)(k & 0x7f);
        evs[k].data.note.velocity = (u8)(k >> 7);
    }
    CHECK(write(p.a, evs, sizeof(evs)) == (int)sizeof(evs));
    int seen = 0;
    while (seen < N) {
        event ev;
        CHECK(recv(p.b, &ev) == 28);
        if (ev.type != EV_NOTEON || ev.data.note.channel == 9)
            continue;
        CHECK(ev.data.note.note + (ev.data.note.velocity << 7) == seen);
        seen++;
    }
    int status = -1;
    CHECK(waitpid(churn, &status, 0) == churn && status == 0);
    return 0;
}

// A write waiting for free output cells does not hold up the client's
// requests: removing the queued events from another process sharing the
// file frees the cells and lets it finish.
int t_blocked_writer()
{
    queue_pair p;
    CHECK(open_pair(&p) == 0);
    client_pool cp = {};
    cp.client = p.ida;
    cp.output_pool = 2;
    CHECK(ioctl(p.a, SET_CLIENT_POOL, &cp) == 0 && cp.output_free == 2 && cp.output_room == 1);
    event evs[3];
    for (int k = 0; k < 3; k++) {
        evs[k] = make_event(EV_NOTEON, {(u8)p.ida, 0}, {(u8)p.idb, 0}, (u8)p.q);
        evs[k].sec_or_tick = 1000 + k;
    }
    pid_t writer = fork();
    if (writer == 0)
        exit_(write(p.a, evs, sizeof(evs)) == (int)sizeof(evs) ? 0 : 1);
    msleep(50);
    queue_status st = {};
    st.queue = p.q;
    CHECK(ioctl(p.a, GET_QUEUE_STATUS, &st) == 0 && st.events == 2);
    remove_events rm = {};
    rm.mode = 2;
    CHECK(ioctl(p.a, REMOVE_EVENTS, &rm) == 0);
    int status = -1;
    CHECK(waitpid(writer, &status, 0) == writer && status == 0);
    CHECK(ioctl(p.a, GET_QUEUE_STATUS, &st) == 0 && st.events == 1);

    // A new pool size while a write waits on a stopped queue: the waiting
    // write ends with what it sent, and the pool takes its new size.
    writer = fork();
    if (writer == 0)
        exit_(write(p.a, evs, sizeof(evs)) == 28 ? 0 : 1);
    msleep(50);
    cp.output_pool = 10;
    CHECK(ioctl(p.a, SET_CLIENT_POOL, &cp) == 0 && cp.output_pool == 10 && cp.output_free == 10);
    CHECK(waitpid(writer, &status, 0) == writer && status == 0);
    // The events that were queued from the old pool are gone with it.
    CHECK(ioctl(p.a, GET_QUEUE_STATUS, &st) == 0 && st.events == 0);

    // Requests that leave the output pool as it is do not wait for a
    // waiting writer at all.
    event more[11];
    for (int k = 0; k < 11; k++) {
        more[k] = make_event(EV_NOTEON, {(u8)p.ida, 0}, {(u8)p.idb, 0}, (u8)p.q);
        more[k].sec_or_tick = 1000 + k;
    }
    writer = fork();
    if (writer == 0)
        exit_(write(p.a, more, sizeof(more)) == (int)sizeof(more) ? 0 : 1);
    msleep(50);
    cp.input_pool = 100;
    cp.output_room = 5;
    CHECK(ioctl(p.a, SET_CLIENT_POOL, &cp) == 0 && cp.input_pool == 100 && cp.output_room == 5);
    CHECK(ioctl(p.a, GET_QUEUE_STATUS, &st) == 0 && st.events == 10);
    CHECK(ioctl(p.a, REMOVE_EVENTS, &rm) == 0);
    CHECK(waitpid(writer, &status, 0) == writer && status == 0);
    CHECK(ioctl(p.a, REMOVE_EVENTS, &rm) == 0);

    // Relative real times whose nanoseconds hold whole seconds: 2.5 s is
    // later than 2.4 s, so removing what is due before 2.45 s keeps it.
    event late = make_event(EV_NOTEON, {(u8)p.ida, 0}, {(u8)p.idb, 0}, (u8)p.q);
    late.flags = F_REAL | F_REL;
    late.nsec = 2500000000u;
    event soon = late;
    soon.sec_or_tick = 2;
    soon.nsec = 400000000;
    event both[] = {late, soon};
    CHECK(write(p.a, both, sizeof(both)) == (int)sizeof(both));
    rm.mode = 2 | 16;  // queued output due before the given real time
    rm.tick = 2;
    rm.nsec = 450000000;
    CHECK(ioctl(p.a, REMOVE_EVENTS, &rm) == 0);
    CHECK(ioctl(p.a, GET_QUEUE_STATUS, &st) == 0 && st.events == 1);
    return 0;
}

// A read waiting on an empty input does not hold up a clear or a resize
// of that input requested by a process sharing the file, and still gets
// the event that comes next.
int t_blocked_reader()
{
    int a = open(SEQ, O_RDWR), b = open(SEQ, O_WRONLY);
    CHECK(a >= 0 && b >= 0);
    int ida = client_id(a), idb = client_id(b);
    CHECK(make_port(a, CAP_WRITE) == 0 && make_port(b, CAP_READ) == 0);
    pid_t reader = fork();
    if (reader == 0) {
        event ev;
        exit_(read(a, &ev, sizeof(ev)) == 28 && ev.type == EV_NOTEON ? 0 : 1);
    }
    msleep(50);
    long start = ms_now();
    remove_events rm = {};
    rm.mode = 1;  // the input
    CHECK(ioctl(a, REMOVE_EVENTS, &rm) == 0);
    client_pool cp = {};
    cp.client = ida;
    cp.input_pool = 50;
    CHECK(ioctl(a, SET_CLIENT_POOL, &cp) == 0 && cp.input_pool == 50 && cp.input_free == 50);
    // Waiting for the reader would take seconds.
    CHECK(ms_now() - start < 1000);
    CHECK(send(b, make_event(EV_NOTEON, {(u8)idb, 0}, {(u8)ida, 0}, DIRECT)) == 28);
    int status = -1;
    CHECK(waitpid(reader, &status, 0) == reader && status == 0);
    close(a);
    close(b);
    return 0;
}

const test_case cases[] = {
    {"version and system info", t_version_and_system},
    {"clients and ports", t_clients_and_ports},
    {"subscriptions and announcements", t_subscriptions},
    {"queue delivers in time order", t_queue_order},
    {"queue tempo and access", t_queue_tempo_and_access},
    {"pools and variable data", t_pools_and_variable_data},
    {"hostile writes", t_hostile_writes},
    {"error bounce", t_bounce},
    {"event filters", t_filters},
    {"concurrent clients", t_concurrent_clients},
    {"blocked writer", t_blocked_writer},
    {"blocked reader", t_blocked_reader},
};

}  // namespace

int main(int, char**, char**)
{
    if (sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0) != 0)
        return 100;
    return run_cases("seq", cases);
}
