// HID profile sessions: two connected L2CAP sockets handed over by a
// daemon, a thread per peer reading both, boot-protocol keyboards and mice
// decoded into an input device of the session's own or reports fed to a
// HID device, output reports, LEDs and control messages sent back.
#include "hidp.h"

#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>

#include <drelm/errno.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/hid.h>
#include <drelm/init.h>
#include <drelm/module.h>
#include <drelm/input.h>
#include <drelm/jiffies.h>
#include <drelm/kthread.h>
#include <drelm/net.h>
#include <drelm/rwsem.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/timer.h>
#include <drelm/uaccess.h>
#include <drelm/wait.h>

#ifndef HID_QUIRK_NO_INIT_REPORTS
#define HID_QUIRK_NO_INIT_REPORTS 0x20000000
#endif

namespace {

// HIDP header: transaction type in the high nibble.
constexpr u8 HIDP_TRANS_HANDSHAKE = 0x00;
constexpr u8 HIDP_TRANS_HID_CONTROL = 0x10;
constexpr u8 HIDP_TRANS_GET_REPORT = 0x40;
constexpr u8 HIDP_TRANS_SET_REPORT = 0x50;
constexpr u8 HIDP_TRANS_SET_PROTOCOL = 0x70;
constexpr u8 HIDP_TRANS_DATA = 0xa0;
// Handshake results go both ways: the thread reads them from the peer as answers to requests, and
// sends the last two back for frames it can't handle.
constexpr u8 HIDP_HSHK_SUCCESSFUL = 0x00;
constexpr u8 HIDP_HSHK_ERR_UNKNOWN = 0x0e;
constexpr u8 HIDP_HSHK_ERR_FATAL = 0x0f;
constexpr u8 HIDP_HSHK_ERR_UNSUPPORTED_REQUEST = 0x03;
constexpr u8 HIDP_HSHK_ERR_INVALID_PARAMETER = 0x04;
constexpr u8 HIDP_CTRL_SOFT_RESET = 0x02;
constexpr u8 HIDP_CTRL_VIRTUAL_CABLE_UNPLUG = 0x05;
// Report type in the low nibble of DATA, GET_REPORT and SET_REPORT headers. An input report, for
// example, arrives with the header 0xa0 | 0x01 = 0xa1.
constexpr u8 HIDP_DATA_RTYPE_OTHER = 0x00;
constexpr u8 HIDP_DATA_RTYPE_INPUT = 0x01;
constexpr u8 HIDP_DATA_RTYPE_OUPUT = 0x02;
constexpr u8 HIDP_DATA_RTYPE_FEATURE = 0x03;
constexpr u8 HIDP_PROTO_BOOT = 0x00;

// Indexed by the scancode of a boot keyboard report, giving the input layer's key code. Zero marks
// a scancode without a mapping. Entries 224 to 231 serve the eight modifier bits.
constexpr unsigned char hidp_keycode[256] = {
    0,   0,   0,   0,   30,  48,  46,  32,  18,  33,  34,  35,  23,  36,  37,  38,
    50,  49,  24,  25,  16,  19,  31,  20,  22,  47,  17,  45,  21,  44,  2,   3,
    4,   5,   6,   7,   8,   9,   10,  11,  28,  1,   14,  15,  57,  12,  13,  26,
    27,  43,  43,  39,  40,  41,  51,  52,  53,  58,  59,  60,  61,  62,  63,  64,
    65,  66,  67,  68,  87,  88,  99,  70,  119, 110, 102, 104, 111, 107, 109, 106,
    105, 108, 103, 69,  98,  55,  74,  78,  96,  79,  80,  81,  75,  76,  77,  71,
    72,  73,  82,  83,  86,  127, 116, 117, 183, 184, 185, 186, 187, 188, 189, 190,
    191, 192, 193, 194, 134, 138, 130, 132, 128, 129, 131, 137, 133, 135, 136, 113,
    115, 114, 0,   0,   0,   121, 0,   89,  93,  124, 92,  94,  95,  0,   0,   0,
    122, 123, 90,  91,  85,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    29,  42,  56,  125, 97,  54,  100, 126, 164, 166, 165, 163, 161, 115, 114, 113,
    150, 158, 159, 128, 136, 177, 178, 176, 142, 152, 173, 140, 0,   0,   0,   0,
};
// Scancodes are unsigned chars, so with 256 entries no lookup can run past the table.
static_assert(sizeof(hidp_keycode) == 256);

// When a keyboard fills all six key slots with 0x01 it can't tell which keys are down, so the
// slots of such a report must not be taken as scancodes.
constexpr unsigned char hidp_mkeyspat[] = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01};

// One connected peer. hidp_add_connection allocates it and, once the thread has started,
// hidp_session tears it down and frees it. Other contexts only queue frames, set flag bits or
// raise terminate and then wake the thread, which does the socket I/O. Either input or hid drives
// the peer: input in boot protocol, hid with a report descriptor. The pointer stays valid for
// others while they hold hidp_session_sem, since the thread frees the session only after unlinking
// it under the write lock.
struct hidp_peer_session {
    list_head list;
    hci_conn* conn;
    socket* ctrl_sock;
    socket* intr_sock;
    bdaddr_t bdaddr;
    // Set to BT_CONNECTED before linking and not changed afterwards; the thread watches the
    // sk_state of the sockets instead.
    unsigned long state;
    unsigned long flags;
    // Idle limit in seconds; zero means the timer is never armed.
    unsigned long idle_to;
    unsigned int ctrl_mtu;
    unsigned int intr_mtu;
    // Nonzero asks the thread to leave its loop. It is only ever incremented, so several parties
    // may ask at once, and no more frames are queued from then on.
    atomic_t terminate;
    task_struct* task;
    // Last accepted keyboard report, laid out as received: modifiers in byte 0, scancodes in bytes
    // 2 to 7. The next report is compared with it to find presses and releases.
    unsigned char keys[8];
    unsigned char leds;
    input_dev* input;
    hid_device* hid;
    timer_list timer;
    sk_buff_head ctrl_transmit;
    sk_buff_head intr_transmit;
    // What the get-report in progress expects: a HIDP data type, and a report number or -1 when
    // reports are unnumbered. Meaningful only while HIDP_WAITING_FOR_RETURN is set.
    int waiting_report_type;
    int waiting_report_number;
    // Allows one get-report or output report at a time, because the waiting bits, report_return
    // and output_report_success have room for a single exchange.
    mutex report_mutex;
    sk_buff* report_return;
    wait_queue_head_t report_queue;
    int output_report_success;
    // Kernel copy of the report descriptor. hidp_parse reads it when the HID core asks, long after
    // the request that brought it, so it lives as long as the session.
    u8* rd_data;
    unsigned int rd_size;
    wait_queue_head_t startup_queue;
    int waiting_for_startup;
};

// Guards the session list and the lifetime of its entries. Lookups hold it for reading; adding a
// session and tearing one down hold it for writing.
constinit DECLARE_RWSEM(hidp_session_sem);
constinit LIST_HEAD(hidp_session_list);

sock* ctrl_sk(hidp_peer_session* s) { return s->ctrl_sock->sk; }
sock* intr_sk(hidp_peer_session* s) { return s->intr_sock->sk; }

// Matches on the peer's address; bacmp returns 0 for equal addresses. The caller must hold
// hidp_session_sem for as long as it uses the result.
hidp_peer_session* __hidp_get_session(const bdaddr_t* bdaddr)
{
    for (hidp_peer_session* s : list_entries(&hidp_session_list, &hidp_peer_session::list))
        if (!bacmp(bdaddr, &s->bdaddr))
            return s;
    return nullptr;
}

void __hidp_link_session(hidp_peer_session* session)
{
    list_add(&session->list, &hidp_session_list);
}

// Also drops the connection reference taken by hidp_get_connection. Input and HID devices have
// that connection as their parent, so they must be gone before this runs.
void __hidp_unlink_session(hidp_peer_session* session)
{
    hci_conn_put_device(session->conn);
    list_del(&session->list);
}

void __hidp_copy_session(hidp_peer_session* session, hidp_conninfo* ci)
{
    // Clears the whole structure first, because hidp_get_connlist passes in an uninitialised one
    // from its stack and copies it to user space in full.
    memset(ci, 0, sizeof(*ci));
    bacpy(&ci->bdaddr, &session->bdaddr);
    ci->flags = session->flags;
    ci->state = session->state;
    if (session->input) {
        ci->vendor = session->input->id.vendor;
        ci->product = session->input->id.product;
        ci->version = session->input->id.version;
        strlcpy(ci->name, session->input->name ? session->input->name : "HID Boot Device", 128);
    }
    if (session->hid) {
        ci->vendor = session->hid->vendor;
        ci->product = session->hid->product;
        ci->version = session->hid->version;
        strlcpy(ci->name, session->hid->name, 128);
    }
}

// The thread sleeps on the wait queues of both sockets, so this wakes it to look at the transmit
// queues just as arriving data would.
void hidp_schedule(hidp_peer_session* session)
{
    wake_up_interruptible(sk_sleep(ctrl_sk(session)));
    wake_up_interruptible(sk_sleep(intr_sk(session)));
}

// Builds header plus payload in one buffer and appends it to q; the thread sends it later. A null
// data or a size of 0 gives a frame with the header alone. The caller must wake the thread with
// hidp_schedule, or the frame waits for some other event.
int hidp_queue_frame(hidp_peer_session* session, sk_buff_head* q, u8 hdr, const u8* data, int size)
{
    if (atomic_read(&session->terminate))
        return -EIO;
    // The input core calls the event handlers under a spinlock, so this allocation must not sleep.
    sk_buff* skb = alloc_skb(size + 1, GFP_ATOMIC);
    if (!skb) {
        BT_ERR("Can't allocate memory for new frame\n");
        return -ENOMEM;
    }
    *static_cast<u8*>(skb_put(skb, 1)) = hdr;
    if (data && size > 0)
        memcpy(skb_put(skb, size), data, size);
    skb_queue_tail(q, skb);
    return 0;
}

int hidp_send_ctrl_message(hidp_peer_session* session, u8 hdr, const u8* data, int size)
{
    int err = hidp_queue_frame(session, &session->ctrl_transmit, hdr, data, size);
    hidp_schedule(session);
    return err;
}

// Pushes the idle deadline back. It runs for each input report delivered and each frame sent, so
// with idle_to at 600 the session ends ten minutes after the last of these.
void hidp_set_timer(hidp_peer_session* session)
{
    if (session->idle_to > 0)
        mod_timer(&session->timer, jiffies + HZ * session->idle_to);
}

// The session is freed after this: a running expiry must have finished.
void hidp_del_timer(hidp_peer_session* session)
{
    if (session->idle_to > 0)
        del_timer_sync(&session->timer);
}

void hidp_idle_timeout(unsigned long arg)
{
    auto* session = reinterpret_cast<hidp_peer_session*>(arg);
    atomic_inc(&session->terminate);
    // The timer is armed before the thread is created, so task may still be null. The raised count
    // is enough then: the thread tests it before its first pass.
    if (session->task)
        wake_up_process(session->task);
}

// Turns the LED state of dev into a two-byte output report. The code and value are ignored because
// the state is read from the bitmap dev->led as a whole. Events other than EV_LED are refused with
// -1.
int hidp_queue_event(hidp_peer_session* session, input_dev* dev, unsigned int type, unsigned int code, int value)
{
    (void)code;
    (void)value;
    if (type != EV_LED)
        return -1;
    // Bit 0 is Num Lock, then Caps Lock, Scroll Lock, Compose and Kana. Num Lock and Scroll Lock
    // together, for example, give 0x01 | 0x04 = 0x05.
    u8 newleds = (u8)((!!test_bit(LED_KANA, dev->led) << 4) | (!!test_bit(LED_COMPOSE, dev->led) << 3) |
                      (!!test_bit(LED_SCROLLL, dev->led) << 2) | (!!test_bit(LED_CAPSL, dev->led) << 1) |
                      !!test_bit(LED_NUML, dev->led));
    if (session->leds == newleds)
        return 0;
    session->leds = newleds;
    u8 report[2] = {0x01, newleds};
    int err = hidp_queue_frame(session, &session->intr_transmit, HIDP_TRANS_DATA | HIDP_DATA_RTYPE_OUPUT, report, 2);
    hidp_schedule(session);
    // A session that is already ending gives -EIO from the queue; that is reported as success, as
    // a lost LED update no longer matters.
    return err == -EIO ? 0 : err;
}

// For input devices made by the HID core: their driver data is the hid_device, and the session is
// one step further in its driver_data. hidp_input_event serves the session's own device, whose
// driver data is the session itself.
int hidp_hidinput_event(input_dev* dev, unsigned int type, unsigned int code, int value)
{
    auto* hid = static_cast<hid_device*>(input_get_drvdata(dev));
    auto* session = static_cast<hidp_peer_session*>(hid->driver_data);
    return hidp_queue_event(session, dev, type, code, value);
}

int hidp_input_event(input_dev* dev, unsigned int type, unsigned int code, int value)
{
    auto* session = static_cast<hidp_peer_session*>(input_get_drvdata(dev));
    return hidp_queue_event(session, dev, type, code, value);
}

// Searches only the six scancode slots; byte 0 holds the modifier bits and byte 1 is skipped.
bool in_keys(const unsigned char* keys, unsigned char k)
{
    for (int j = 2; j < 8; j++)
        if (keys[j] == k)
            return true;
    return false;
}

// A boot-protocol report: data[0] is the report id; size counts it.
void hidp_input_report(hidp_peer_session* session, const u8* data, int size)
{
    input_dev* dev = session->input;
    unsigned char* keys = session->keys;
    if (size < 1)
        return;
    switch (data[0]) {
    case 0x01: {
        // Reads past a short report are zeros.
        unsigned char udata[8] = {};
        memcpy(udata, data + 1, size - 1 < 8 ? size - 1 : 8);
        // Modifiers are reported from their current bits without a comparison, before the overflow
        // test, so they stay right even in an overflow report. Bit 1, for example, goes to table
        // entry 225.
        for (int i = 0; i < 8; i++)
            input_report_key(dev, hidp_keycode[i + 224], (udata[0] >> i) & 1);
        // Leaves keys untouched, so held keys are not released and the next proper report is
        // compared with the last good one.
        if (!memcmp(udata + 2, hidp_mkeyspat, 6))
            break;
        // A key in the old report but not the new is released, and the reverse is pressed. With
        // old slots {4, 5} and new slots {5, 6}, 4 is released, 6 is pressed and 5 stays down
        // although it changed slot. Codes up to 3 are not keys and are passed over.
        for (int i = 2; i < 8; i++) {
            if (keys[i] > 3 && !in_keys(udata, keys[i])) {
                if (hidp_keycode[keys[i]])
                    input_report_key(dev, hidp_keycode[keys[i]], 0);
                else
                    BT_ERR("Unknown key (scancode %#x) released.\n", keys[i]);
            }
            if (udata[i] > 3 && !in_keys(keys, udata[i])) {
                if (hidp_keycode[udata[i]])
                    input_report_key(dev, hidp_keycode[udata[i]], 1);
                else
                    BT_ERR("Unknown key (scancode %#x) pressed.\n", udata[i]);
            }
        }
        memcpy(keys, udata, 8);
        break;
    }
    case 0x02: {
        signed char sdata[4] = {};
        memcpy(sdata, data + 1, size - 1 < 4 ? size - 1 : 4);
        input_report_key(dev, BTN_LEFT, sdata[0] & 0x01);
        input_report_key(dev, BTN_RIGHT, sdata[0] & 0x02);
        input_report_key(dev, BTN_MIDDLE, sdata[0] & 0x04);
        input_report_key(dev, BTN_SIDE, sdata[0] & 0x08);
        input_report_key(dev, BTN_EXTRA, sdata[0] & 0x10);
        input_report_rel(dev, REL_X, sdata[1]);
        input_report_rel(dev, REL_Y, sdata[2]);
        // The wheel byte is optional: id, buttons, X and Y make 4 bytes, so a fifth must be
        // present before a wheel movement is reported.
        if (size > 4)
            input_report_rel(dev, REL_WHEEL, sdata[3]);
        break;
    }
    default:
        break;
    }
    // Closes the group of events, so that readers of the input device see the report as one
    // change.
    input_sync(dev);
}

// Common end of both channels for input reports. The header byte is already pulled, so skb->data
// starts at the report id. The buffer stays the caller's to free.
void hidp_deliver_input(hidp_peer_session* session, sk_buff* skb, int interrupt)
{
    hidp_set_timer(session);
    if (session->input)
        hidp_input_report(session, skb->data, skb->len);
    if (session->hid)
        hid_input_report(session->hid, HID_INPUT_REPORT, skb->data, skb->len, interrupt);
}

// Settles requests in flight. Errors 1 to 4 end a waiting get-report without a buffer, which its
// caller sees as -EIO. Any handshake ends a wait for an output report, and output_report_success
// must be set before that bit is cleared, because the waiter reads it next.
void hidp_process_handshake(hidp_peer_session* session, u8 param)
{
    session->output_report_success = 0;
    switch (param) {
    case HIDP_HSHK_SUCCESSFUL:
        session->output_report_success = 1;
        break;
    case 1:
    case 2:
    case 3:
    case 4:
        if (test_and_clear_bit(HIDP_WAITING_FOR_RETURN, &session->flags))
            wake_up_interruptible(&session->report_queue);
        break;
    case HIDP_HSHK_ERR_UNKNOWN:
        break;
    case HIDP_HSHK_ERR_FATAL:
        hidp_send_ctrl_message(session, HIDP_TRANS_HID_CONTROL | HIDP_CTRL_SOFT_RESET, nullptr, 0);
        break;
    default:
        hidp_send_ctrl_message(session, HIDP_TRANS_HANDSHAKE | HIDP_HSHK_ERR_INVALID_PARAMETER, nullptr, 0);
        break;
    }
    if (test_and_clear_bit(HIDP_WAITING_FOR_SEND_ACK, &session->flags))
        wake_up_interruptible(&session->report_queue);
}

void hidp_process_hid_control(hidp_peer_session* session, u8 param)
{
    if (param == HIDP_CTRL_VIRTUAL_CABLE_UNPLUG) {
        // Frames still queued are dropped, as the peer has ended the relation and won't take them.
        skb_queue_purge(&session->ctrl_transmit);
        skb_queue_purge(&session->intr_transmit);
        atomic_inc(&session->terminate);
        // The thread calls this on itself while marked TASK_INTERRUPTIBLE. Going back to running
        // makes the coming schedule() return, so the loop tests terminate instead of sleeping.
        wake_up_process(current);
    }
}

// Whether the packet was kept as the answer of a get-report.
bool hidp_process_data(hidp_peer_session* session, sk_buff* skb, u8 param)
{
    switch (param) {
    case HIDP_DATA_RTYPE_INPUT:
        hidp_deliver_input(session, skb, 0);
        break;
    case HIDP_DATA_RTYPE_OTHER:
    case HIDP_DATA_RTYPE_OUPUT:
    case HIDP_DATA_RTYPE_FEATURE:
        break;
    default:
        hidp_send_ctrl_message(session, HIDP_TRANS_HANDSHAKE | HIDP_HSHK_ERR_INVALID_PARAMETER, nullptr, 0);
        break;
    }
    // An input report goes to the input side first and can still serve as the answer here. With
    // unnumbered reports the type alone decides; otherwise the first payload byte must also equal
    // the requested number.
    if (test_bit(HIDP_WAITING_FOR_RETURN, &session->flags) && param == session->waiting_report_type &&
        (session->waiting_report_number < 0 ||
         (skb->len > 0 && session->waiting_report_number == skb->data[0]))) {
        // Ownership passes to the waiter, so the caller must not free the buffer. It is stored
        // before the bit is cleared because the waiter takes a clear bit to mean the exchange is
        // over.
        session->report_return = skb;
        clear_bit(HIDP_WAITING_FOR_RETURN, &session->flags);
        wake_up_interruptible(&session->report_queue);
        return true;
    }
    return false;
}

// Consumes skb in each case, except when hidp_process_data keeps it as a get-report answer. An
// empty frame has no header and is dropped.
void hidp_recv_ctrl_frame(hidp_peer_session* session, sk_buff* skb)
{
    if (skb->len < 1) {
        kfree_skb(skb);
        return;
    }
    u8 hdr = skb->data[0];
    skb_pull(skb, 1);
    // A header of 0xa3 splits into type 0xa0 (DATA) and param 0x03 (feature report).
    u8 type = hdr & 0xf0, param = hdr & 0x0f;
    bool keep = false;
    switch (type) {
    case HIDP_TRANS_HANDSHAKE:
        hidp_process_handshake(session, param);
        break;
    case HIDP_TRANS_HID_CONTROL:
        hidp_process_hid_control(session, param);
        break;
    case HIDP_TRANS_DATA:
        keep = hidp_process_data(session, skb, param);
        break;
    default:
        hidp_send_ctrl_message(session, HIDP_TRANS_HANDSHAKE | HIDP_HSHK_ERR_UNSUPPORTED_REQUEST, nullptr, 0);
        break;
    }
    if (!keep)
        kfree_skb(skb);
}

void hidp_recv_intr_frame(hidp_peer_session* session, sk_buff* skb)
{
    if (skb->len >= 1) {
        u8 hdr = skb->data[0];
        skb_pull(skb, 1);
        // The whole header is compared, so on this channel anything but an input report (0xa1) is
        // dropped without a reply.
        if (hdr == (HIDP_TRANS_DATA | HIDP_DATA_RTYPE_INPUT))
            hidp_deliver_input(session, skb, 1);
    }
    kfree_skb(skb);
}

int hidp_send_frame(socket* sock, const u8* data, int len)
{
    kvec iv = {const_cast<u8*>(data), (size_t)len};
    msghdr msg = {};
    return kernel_sendmsg(sock, &msg, &iv, 1, len);
}

// Sends until the queue is empty or the socket refuses a frame.
void hidp_process_transmit(hidp_peer_session* session, sk_buff_head* q, socket* sock)
{
    sk_buff* skb;
    while ((skb = skb_dequeue(q))) {
        if (skb->len && hidp_send_frame(sock, skb->data, skb->len) < 0) {
            // Back to the front, so order is kept and the frame is tried first on the thread's
            // next pass.
            skb_queue_head(q, skb);
            break;
        }
        hidp_set_timer(session);
        kfree_skb(skb);
    }
}

void hidp_drain_receive(hidp_peer_session* session, sock* sk, bool ctrl)
{
    sk_buff* skb;
    while ((skb = skb_dequeue(&sk->sk_receive_queue))) {
        // Detaches the buffer from the socket and its receive accounting, since it may be kept as
        // report_return after this loop.
        skb_orphan(skb);
        // The handlers index skb->data directly, so the payload must be in one piece. If that
        // can't be arranged, this frame is dropped and the next one taken.
        if (skb_linearize(skb)) {
            kfree_skb(skb);
            continue;
        }
        if (ctrl)
            hidp_recv_ctrl_frame(session, skb);
        else
            hidp_recv_intr_frame(session, skb);
    }
}

// Body of the per-peer thread. It runs until terminate is raised or either socket leaves
// BT_CONNECTED, then dismantles the session and frees it. Nothing may use the session after the
// final kfree.
int hidp_session(void* arg)
{
    auto* session = static_cast<hidp_peer_session*>(arg);
    sock* csk = ctrl_sk(session);
    sock* isk = intr_sk(session);
    set_user_nice(current, -15);
    wait_queue_t ctrl_wait, intr_wait;
    init_waitqueue_entry(&ctrl_wait, current);
    init_waitqueue_entry(&intr_wait, current);
    add_wait_queue(sk_sleep(csk), &ctrl_wait);
    add_wait_queue(sk_sleep(isk), &intr_wait);
    // Cleared only once the thread is on both wait queues, so a wakeup from hidp_schedule can
    // reach it by the time hidp_add_connection goes on to register the device.
    session->waiting_for_startup = 0;
    wake_up_interruptible(&session->startup_queue);
    // Marked as sleeping before the queues are looked at, here and after each schedule(). A frame
    // that arrives after its queue was drained then sets the thread running again, and schedule()
    // returns instead of missing it.
    set_current_state(TASK_INTERRUPTIBLE);
    while (!atomic_read(&session->terminate)) {
        if (csk->sk_state != BT_CONNECTED || isk->sk_state != BT_CONNECTED)
            break;
        hidp_drain_receive(session, isk, false);
        hidp_process_transmit(session, &session->intr_transmit, session->intr_sock);
        hidp_drain_receive(session, csk, true);
        hidp_process_transmit(session, &session->ctrl_transmit, session->ctrl_sock);
        schedule();
        set_current_state(TASK_INTERRUPTIBLE);
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(sk_sleep(isk), &intr_wait);
    remove_wait_queue(sk_sleep(csk), &ctrl_wait);

    // No answer can arrive any more, so callers blocked in hidp_wait_report are released now
    // rather than at their timeout.
    clear_bit(HIDP_WAITING_FOR_SEND_ACK, &session->flags);
    clear_bit(HIDP_WAITING_FOR_RETURN, &session->flags);
    wake_up_interruptible(&session->report_queue);

    // hidp_add_connection holds this lock until it has finished, so a thread that ends early waits
    // here and can't free the session under it. Readers using a session they looked up are waited
    // for in the same way.
    down_write(&hidp_session_sem);
    hidp_del_timer(session);
    if (session->input) {
        input_unregister_device(session->input);
        session->input = nullptr;
    }
    if (session->hid) {
        hid_destroy_device(session->hid);
        session->hid = nullptr;
    }
    // Wake up user space on both sockets.
    csk->sk_err = EUNATCH;
    isk->sk_err = EUNATCH;
    csk->sk_state_change(csk);
    isk->sk_state_change(isk);
    // The interrupt channel is let go first, then the control channel is given up to 50 * 10 ms =
    // 500 ms to close before its file is dropped too.
    fput(session->intr_sock->file);
    for (int t = 0; t < 50 && csk->sk_state != BT_CLOSED; t++)
        schedule_timeout_uninterruptible(msecs_to_jiffies(10));
    fput(session->ctrl_sock->file);
    skb_queue_purge(&session->ctrl_transmit);
    skb_queue_purge(&session->intr_transmit);
    // An answer that no get-report collected is still owned by the session; a null pointer is
    // accepted.
    kfree_skb(session->report_return);
    __hidp_unlink_session(session);
    up_write(&hidp_session_sem);
    kfree(session->rd_data);
    kfree(session);
    return 0;
}

// Finds the ACL link beneath the sockets and takes a device hold on it, which
// __hidp_unlink_session releases. Returns null when there is no route or no such link. The lookup
// needs the device lock, and the hold is taken before that lock is dropped so the link can't
// vanish in between.
hci_conn* hidp_get_connection(hidp_peer_session* session)
{
    const bdaddr_t* src = &bt_sk(ctrl_sk(session))->src;
    const bdaddr_t* dst = &bt_sk(ctrl_sk(session))->dst;
    hci_dev* hdev = hci_get_route(dst, src);
    if (!hdev)
        return nullptr;
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_find_by_addr(hdev, ACL_LINK, dst);
    if (conn)
        hci_conn_hold_device(conn);
    hci_dev_unlock(hdev);
    hci_dev_put(hdev);
    return conn;
}

// Waits until the thread clears the given flag bit. A signal gives -ERESTARTSYS and a full round
// without the bit clearing gives -EIO. Success only means the exchange ended; the caller still has
// to check its outcome.
int hidp_wait_report(hidp_peer_session* session, int bit, long round)
{
    while (test_bit(bit, &session->flags)) {
        long left = wait_event_interruptible_timeout(session->report_queue, !test_bit(bit, &session->flags),
                                                     round);
        if (left < 0)
            return -ERESTARTSYS;
        if (left == 0 && test_bit(bit, &session->flags))
            return -EIO;
    }
    return 0;
}

// Synchronous GET_REPORT: sets up what to expect, has the thread send the request, and sleeps up
// to five seconds for hidp_process_data to hand over the answer. Returns the number of bytes
// copied, cut to count. The data buffer is also used for the request, so its first byte changes
// even on failure.
int hidp_get_raw_report(hid_device* hid, unsigned char report_number, u8* data, size_t count,
                        unsigned char report_type)
{
    auto* session = static_cast<hidp_peer_session*>(hid->driver_data);
    // The type is used as an index before the switch has checked it, so an out-of-range value
    // reads entry 0 here and is refused with -EINVAL below.
    int numbered_reports = hid->report_enum[report_type < HID_REPORT_TYPES ? report_type : 0].numbered;
    u8 hdr;
    switch (report_type) {
    case HID_FEATURE_REPORT:
        hdr = HIDP_TRANS_GET_REPORT | HIDP_DATA_RTYPE_FEATURE;
        break;
    case HID_INPUT_REPORT:
        hdr = HIDP_TRANS_GET_REPORT | HIDP_DATA_RTYPE_INPUT;
        break;
    case HID_OUTPUT_REPORT:
        hdr = HIDP_TRANS_GET_REPORT | HIDP_DATA_RTYPE_OUPUT;
        break;
    default:
        return -EINVAL;
    }
    if (mutex_lock_interruptible(&session->report_mutex))
        return -ERESTARTSYS;
    // HID report types count from 0 and HIDP data types from 1: an input report is 0 there and 1
    // here.
    session->waiting_report_type = report_type + 1;
    session->waiting_report_number = numbered_reports ? report_number : -1;
    // Set before the request is queued, otherwise a quick answer would find nobody waiting and be
    // freed.
    set_bit(HIDP_WAITING_FOR_RETURN, &session->flags);
    data[0] = report_number;
    int ret = hidp_send_ctrl_message(session, hdr, data, 1);
    if (!ret)
        ret = hidp_wait_report(session, HIDP_WAITING_FOR_RETURN, 5 * HZ);
    if (!ret) {
        sk_buff* skb = session->report_return;
        if (skb) {
            int len = skb->len < count ? skb->len : (int)count;
            memcpy(data, skb->data, len);
            kfree_skb(skb);
            session->report_return = nullptr;
            ret = len;
        } else {
            // The wait ended without a buffer, because the peer answered with an error handshake
            // or the session is ending.
            ret = -EIO;
        }
    }
    clear_bit(HIDP_WAITING_FOR_RETURN, &session->flags);
    mutex_unlock(&session->report_mutex);
    return ret;
}

// Synchronous SET_REPORT for output and feature reports. It waits up to ten seconds for the peer's
// handshake and returns count when that reported success, -EIO when it didn't.
int hidp_output_raw_report(hid_device* hid, u8* data, size_t count, unsigned char report_type)
{
    auto* session = static_cast<hidp_peer_session*>(hid->driver_data);
    u8 hdr;
    switch (report_type) {
    case HID_FEATURE_REPORT:
        hdr = HIDP_TRANS_SET_REPORT | HIDP_DATA_RTYPE_FEATURE;
        break;
    case HID_OUTPUT_REPORT:
        hdr = HIDP_TRANS_SET_REPORT | HIDP_DATA_RTYPE_OUPUT;
        break;
    default:
        return -EINVAL;
    }
    if (mutex_lock_interruptible(&session->report_mutex))
        return -ERESTARTSYS;
    set_bit(HIDP_WAITING_FOR_SEND_ACK, &session->flags);
    int ret = hidp_send_ctrl_message(session, hdr, data, count);
    if (!ret)
        ret = hidp_wait_report(session, HIDP_WAITING_FOR_SEND_ACK, 10 * HZ);
    if (!ret)
        ret = session->output_report_success ? (int)count : -EIO;
    clear_bit(HIDP_WAITING_FOR_SEND_ACK, &session->flags);
    mutex_unlock(&session->report_mutex);
    return ret;
}

void hidp_send_report(hidp_peer_session* session, hid_report* report)
{
    // report->size is in bits: 9 bits take ((9 - 1) >> 3) + 1 = 2 bytes, plus 1 for a nonzero id,
    // so 3. A size of 0 wraps around in the unsigned subtraction to a huge value and is skipped by
    // the limit below.
    unsigned int size = ((report->size - 1) >> 3) + 1 + (report->id > 0);
    if (size > 32)
        return;
    u8 buf[32];
    hid_output_report(report, buf);
    hidp_queue_frame(session, &session->intr_transmit, HIDP_TRANS_DATA | HIDP_DATA_RTYPE_OUPUT, buf, size);
    hidp_schedule(session);
}

// Queues each input and feature report on the interrupt channel as the device starts, unless a
// quirk forbids it. Failures to queue are ignored, so starting always succeeds.
int hidp_start(hid_device* hid)
{
    auto* session = static_cast<hidp_peer_session*>(hid->driver_data);
    if (hid->quirks & HID_QUIRK_NO_INIT_REPORTS)
        return 0;
    for (unsigned type : {HID_INPUT_REPORT, HID_FEATURE_REPORT}) {
        hid_report_enum* re = &hid->report_enum[type];
        for (hid_report* report : list_entries(&re->report_list, &hid_report::list))
            hidp_send_report(session, report);
    }
    return 0;
}

void hidp_stop(hid_device* hid)
{
    auto* session = static_cast<hidp_peer_session*>(hid->driver_data);
    skb_queue_purge(&session->ctrl_transmit);
    skb_queue_purge(&session->intr_transmit);
    hid->claimed = 0;
}

int hidp_open(hid_device*) { return 0; }
void hidp_close(hid_device*) {}

// Runs while the HID core sets up the device, which is why hidp_setup_hid must have filled rd_data
// and rd_size before hid_add_device is called.
int hidp_parse(hid_device* hid)
{
    auto* session = static_cast<hidp_peer_session*>(hid->driver_data);
    return hid_parse_report(hid, session->rd_data, session->rd_size);
}

const hid_ll_driver hidp_hid_driver = {
    .start = hidp_start,
    .stop = hidp_stop,
    .open = hidp_open,
    .close = hidp_close,
    .power = nullptr,
    .hidinput_input_event = hidp_hidinput_event,
    .parse = hidp_parse,
};

// Prepares, but does not register, the session's own input device. The subclass bits choose the
// abilities: 0x40 for a keyboard, 0x80 for a mouse.
int hidp_setup_input(hidp_peer_session* session, const hidp_connadd_req* req)
{
    input_dev* input = input_allocate_device();
    if (!input)
        return -ENOMEM;
    session->input = input;
    input_set_drvdata(input, session);
    input->name = "Bluetooth HID Boot Protocol Device";
    input->id.bustype = BUS_BLUETOOTH;
    input->id.vendor = req->vendor;
    input->id.product = req->product;
    input->id.version = req->version;
    if (req->subclass & 0x40) {
        set_bit(EV_KEY, input->evbit);
        set_bit(EV_LED, input->evbit);
        set_bit(EV_REP, input->evbit);
        set_bit(LED_NUML, input->ledbit);
        set_bit(LED_CAPSL, input->ledbit);
        set_bit(LED_SCROLLL, input->ledbit);
        set_bit(LED_COMPOSE, input->ledbit);
        set_bit(LED_KANA, input->ledbit);
        for (int i = 0; i < 256; i++)
            set_bit(hidp_keycode[i], input->keybit);
        // Scancodes without a mapping are 0 in the table, so the loop has also set bit 0, which is
        // not a real key.
        clear_bit(0, input->keybit);
    }
    if (req->subclass & 0x80) {
        input->evbit[0] = BIT_MASK(EV_KEY) | BIT_MASK(EV_REL);
        input->keybit[BIT_WORD(BTN_MOUSE)] = BIT_MASK(BTN_LEFT) | BIT_MASK(BTN_RIGHT) | BIT_MASK(BTN_MIDDLE);
        input->relbit[0] = BIT_MASK(REL_X) | BIT_MASK(REL_Y);
        input->keybit[BIT_WORD(BTN_MOUSE)] |= BIT_MASK(BTN_SIDE) | BIT_MASK(BTN_EXTRA);
        input->relbit[0] |= BIT_MASK(REL_WHEEL);
    }
    input->dev.parent = &session->conn->dev;
    input->event = hidp_input_event;
    return 0;
}

// Copies the descriptor from user space and prepares a HID device without adding it. On an error,
// what was stored in the session is left for the caller's unlink to free. -ENODEV is special: it
// tells the caller to fall back to boot protocol.
int hidp_setup_hid(hidp_peer_session* session, const hidp_connadd_req* req)
{
    session->rd_data = static_cast<u8*>(kzalloc(req->rd_size, GFP_KERNEL));
    if (!session->rd_data)
        return -ENOMEM;
    if (copy_from_user(session->rd_data, req->rd_data, req->rd_size))
        return -EFAULT;
    session->rd_size = req->rd_size;
    hid_device* hid = hid_allocate_device();
    if (IS_ERR(hid))
        return PTR_ERR(hid);
    session->hid = hid;
    hid->driver_data = session;
    hid->bus = BUS_BLUETOOTH;
    hid->vendor = req->vendor;
    hid->product = req->product;
    hid->version = req->version;
    hid->country = req->country;
    strncpy(hid->name, req->name, sizeof(hid->name) - 1);
    hid->name[sizeof(hid->name) - 1] = 0;
    // The local address becomes the physical path and the peer's address the unique id.
    snprintf(hid->phys, sizeof(hid->phys), "%pMR", &bt_sk(ctrl_sk(session))->src);
    snprintf(hid->uniq, sizeof(hid->uniq), "%pMR", &bt_sk(ctrl_sk(session))->dst);
    hid->dev.parent = &session->conn->dev;
    hid->ll_driver = &hidp_hid_driver;
    hid->hid_get_raw_report = hidp_get_raw_report;
    hid->hid_output_raw_report = hidp_output_raw_report;
    // A device the HID core ignores is driven in boot-protocol mode.
    if (hid_ignore(hid)) {
        hid_destroy_device(session->hid);
        // A null hid is what makes hidp_add_connection set up the boot-protocol device instead.
        session->hid = nullptr;
        return -ENODEV;
    }
    return 0;
}

unsigned int min_mtu(sock* sk)
{
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    return chan->omtu < chan->imtu ? chan->omtu : chan->imtu;
}

} // namespace

extern "C" {

// Starts a session on two connected sockets. The write lock is held from the duplicate check to
// the end, so two requests for one peer can't both succeed. Errors before the thread runs are
// undone here by unlink; later ones are left to the thread's own teardown.
int hidp_add_connection(hidp_connadd_req* req, socket* ctrl_sock, socket* intr_sock)
{
    // Both channels must join the same two addresses, or control and interrupt traffic would
    // belong to different devices.
    if (bacmp(&bt_sk(ctrl_sock->sk)->src, &bt_sk(intr_sock->sk)->src) ||
        bacmp(&bt_sk(ctrl_sock->sk)->dst, &bt_sk(intr_sock->sk)->dst))
        return -ENOTUNIQ;
    down_write(&hidp_session_sem);
    hidp_peer_session* s = __hidp_get_session(&bt_sk(ctrl_sock->sk)->dst);
    if (s && s->state == BT_CONNECTED) {
        up_write(&hidp_session_sem);
        return -EEXIST;
    }
    // Zeroed memory matters: terminate starts at 0, no key counts as held, and the cleanup paths
    // rely on null for input, hid, rd_data and report_return.
    auto* session = static_cast<hidp_peer_session*>(kzalloc(sizeof(hidp_peer_session), GFP_KERNEL));
    if (!session) {
        up_write(&hidp_session_sem);
        return -ENOMEM;
    }
    bacpy(&session->bdaddr, &bt_sk(ctrl_sock->sk)->dst);
    session->ctrl_sock = ctrl_sock;
    session->intr_sock = intr_sock;
    session->ctrl_mtu = min_mtu(ctrl_sock->sk);
    session->intr_mtu = min_mtu(intr_sock->sk);
    session->state = BT_CONNECTED;
    session->conn = hidp_get_connection(session);
    if (!session->conn) {
        up_write(&hidp_session_sem);
        kfree(session);
        return -ENOTCONN;
    }
    setup_timer(&session->timer, hidp_idle_timeout, reinterpret_cast<unsigned long>(session));
    skb_queue_head_init(&session->ctrl_transmit);
    skb_queue_head_init(&session->intr_transmit);
    mutex_init(&session->report_mutex);
    init_waitqueue_head(&session->report_queue);
    init_waitqueue_head(&session->startup_queue);
    session->waiting_for_startup = 1;
    session->flags = req->flags & (1 << HIDP_BLUETOOTH_VENDOR_ID);
    session->idle_to = req->idle_to;
    __hidp_link_session(session);

    // Undoes what was set up before the thread runs.
    auto unlink = [&](int err) {
        hidp_del_timer(session);
        if (session->input)
            input_free_device(session->input);
        if (session->hid)
            hid_destroy_device(session->hid);
        kfree(session->rd_data);
        session->rd_data = nullptr;
        __hidp_unlink_session(session);
        skb_queue_purge(&session->ctrl_transmit);
        skb_queue_purge(&session->intr_transmit);
        up_write(&hidp_session_sem);
        kfree(session);
        return err;
    };
    // A descriptor selects HID mode; without one, or when the HID core ignores the device, hid
    // stays null and boot protocol is set up below.
    if (req->rd_size > 0) {
        int err = hidp_setup_hid(session, req);
        if (err && err != -ENODEV)
            return unlink(err);
    }
    if (!session->hid) {
        int err = hidp_setup_input(session, req);
        if (err < 0)
            return unlink(err);
    }
    hidp_set_timer(session);
    u16 vendor = 0, product = 0;
    if (session->hid) {
        vendor = session->hid->vendor;
        product = session->hid->product;
    } else if (session->input) {
        vendor = session->input->id.vendor;
        product = session->input->id.product;
    }
    task_struct* task = kthread_run(hidp_session, session, "khidpd_%04x%04x", vendor, product);
    if (IS_ERR(task))
        return unlink(PTR_ERR(task));
    session->task = task;
    // The device is registered only when the thread is serving the sockets, since registering can
    // already queue reports that the thread has to send. A wait cut short by a signal is repeated.
    while (session->waiting_for_startup)
        wait_event_interruptible(session->startup_queue, !session->waiting_for_startup);

    int err = session->hid ? hid_add_device(session->hid) : input_register_device(session->input);
    if (err < 0) {
        if (session->input) {
            input_free_device(session->input);
            // Cleared so the thread's teardown doesn't unregister a device that was never
            // registered. A HID device is left in place, as the thread destroys it in either
            // state.
            session->input = nullptr;
        }
        // The thread owns the two sockets from here on and drops their
        // file references as it ends; the caller drops its own on this
        // error, so it is given a second pair.
        get_file(session->ctrl_sock->file);
        get_file(session->intr_sock->file);
        atomic_inc(&session->terminate);
        wake_up_process(session->task);
        up_write(&hidp_session_sem);
        return err;
    }
    if (session->input) {
        hidp_send_ctrl_message(session, HIDP_TRANS_SET_PROTOCOL | HIDP_PROTO_BOOT, nullptr, 0);
        set_bit(HIDP_BOOT_PROTOCOL_MODE, &session->flags);
        // Five LEDs give at most 0x1f, so 0xff can't equal the real state, and the event below
        // sends the first LED report even when all are off.
        session->leds = 0xff;
        hidp_input_event(session->input, EV_LED, 0, 0);
    }
    up_write(&hidp_session_sem);
    return 0;
}

// Finds the session by address and asks it to end, without waiting for the teardown. The read lock
// keeps the session and its task alive throughout.
int hidp_del_connection(hidp_conndel_req* req)
{
    int err = 0;
    down_read(&hidp_session_sem);
    hidp_peer_session* session = __hidp_get_session(&req->bdaddr);
    if (!session) {
        err = -ENOENT;
    } else if (req->flags & (1 << HIDP_VIRTUAL_CABLE_UNPLUG)) {
        // Only queues the unplug message and leaves terminate alone; the thread must keep running
        // to send it, and ends once the peer unplugs or disconnects.
        hidp_send_ctrl_message(session, HIDP_TRANS_HID_CONTROL | HIDP_CTRL_VIRTUAL_CABLE_UNPLUG, nullptr, 0);
    } else {
        // Ends the session directly: unsent frames are discarded and the thread is woken to see
        // the raised count.
        skb_queue_purge(&session->ctrl_transmit);
        skb_queue_purge(&session->intr_transmit);
        atomic_inc(&session->terminate);
        wake_up_process(session->task);
    }
    up_read(&hidp_session_sem);
    return err;
}

// Writes one entry per session to the user's array, moving req->ci along, and leaves in req->cnum
// the number completed. If a copy faults, the failing entry is not counted and -EFAULT is
// returned.
int hidp_get_connlist(hidp_connlist_req* req)
{
    int err = 0, n = 0;
    down_read(&hidp_session_sem);
    for (hidp_peer_session* session : list_entries(&hidp_session_list, &hidp_peer_session::list)) {
        hidp_conninfo ci;
        __hidp_copy_session(session, &ci);
        if (copy_to_user(req->ci, &ci, sizeof(ci))) {
            err = -EFAULT;
            break;
        }
        if (++n >= (int)req->cnum)
            break;
        req->ci++;
    }
    req->cnum = n;
    up_read(&hidp_session_sem);
    return err;
}

// ci is both request and answer: its address is looked up first, since __hidp_copy_session clears
// the structure before filling it.
int hidp_get_conninfo(hidp_conninfo* ci)
{
    int err = 0;
    down_read(&hidp_session_sem);
    hidp_peer_session* session = __hidp_get_session(&ci->bdaddr);
    if (session)
        __hidp_copy_session(session, ci);
    else
        err = -ENOENT;
    up_read(&hidp_session_sem);
    return err;
}

} // extern "C"

namespace {

int __init hidp_init(void)
{
    BT_INFO("HIDP (Human Interface Emulation) ver %s\n", "1.2");
    return hidp_init_sockets();
}

void __exit hidp_exit(void) { hidp_cleanup_sockets(); }

} // namespace

device_initcall(hidp_init);
module_exit(hidp_exit);
