// Controllers, their links and logical channels, and the tables a
// controller keeps: the inquiry cache, keys, block list and service UUIDs.
#pragma once

#include <net/bluetooth/hci.h>
#include <drelm/device.h>
#include <drelm/mutex.h>
#include <drelm/workqueue.h>
#include <drelm/timer.h>
#include <drelm/wait.h>
#include <drelm/rculist.h>
#include <drelm/bitops.h>
#include <drelm/jiffies.h>
#include <asm/atomic.h>

extern "C" {
// Declares the shared record for a Bluetooth controller, the records for its links and their
// channels, and the small helpers that hold, lock and question them. A controller's conn_hash
// lists its links, each link points back through hdev and lists its channels in chan_list, and
// each channel points back through conn. Packets carry their controller with them, so the receive
// and send calls that take only a packet depend on skb_set_hci_dev having run first. Controllers
// are counted through their embedded device, while links keep one count for use and another for
// their device. The feature tests and pairing helpers at the end decide purely from fields already
// stored in these records.
struct rfkill;
struct hci_dev;
struct hci_conn;
struct l2cap_conn;
struct amp_mgr;

// One device heard by an inquiry.
struct inquiry_data {
    bdaddr_t bdaddr;
    u8 pscan_rep_mode;
    u8 pscan_period_mode;
    u8 pscan_mode;
    u8 dev_class[3];
    // Kept in the little-endian order of the air interface, so convert it before doing arithmetic:
    // 0x1234 is stored as the bytes 34 12.
    __le16 clock_offset;
    // Signed because signal strengths are normally negative: -60 is stored as the byte 0xc4, which
    // would read as 196 through a u8.
    s8 rssi;
    u8 ssp_mode;
};

enum name_state { NAME_NOT_KNOWN, NAME_NEEDED, NAME_PENDING, NAME_KNOWN };

// An entry has two list nodes while discovery_state has three list heads, so it can be on at most
// two of those lists at once. A node must be unlinked from one list before it is added to another,
// or both lists are corrupted.
struct inquiry_entry {
    list_head all;
    list_head list;
    // Holds a value of the enum of the same name, stored as an int. Inside this struct the member
    // hides the enum, so the type there has to be written as enum name_state.
    int name_state;
    u32 timestamp;
    inquiry_data data;
};

// States of discovery.
enum {
    // Being zero, this is the state that a zero-filled discovery_state reads as.
    DISCOVERY_STOPPED,
    DISCOVERY_STARTING,
    DISCOVERY_FINDING,
    DISCOVERY_RESOLVING,
    DISCOVERY_STOPPING,
};

struct discovery_state {
    int type;
    int state;
    list_head all;
    list_head unknown;
    list_head resolve;
    u32 timestamp;
};

// Despite the name there is no hashing here, just one list and a count for each kind of link. The
// counts are separate from the list, so whatever links or unlinks an entry must adjust the
// matching count in the same step.
struct hci_conn_hash {
    list_head list;
    unsigned int acl_num;
    unsigned int amp_num;
    unsigned int sco_num;
    unsigned int le_num;
};

struct bdaddr_list {
    list_head list;
    bdaddr_t bdaddr;
    u8 bdaddr_type;
};

struct bt_uuid {
    list_head list;
    u8 uuid[16];
    u8 size;
    u8 svc_hint;
};

struct link_key {
    list_head list;
    bdaddr_t bdaddr;
    u8 type;
    u8 val[16];
    u8 pin_len;
};

struct smp_ltk {
    list_head list;
    bdaddr_t bdaddr;
    u8 bdaddr_type;
    u8 authenticated;
    u8 type;
    // The strength of the key in bytes, which the Security Manager protocol limits to 7 to 16. The
    // value always occupies all 16 bytes of val, whatever this says.
    u8 enc_size;
    __le16 ediv;
    u8 rand[8];
    u8 val[16];
};

struct oob_data {
    list_head list;
    bdaddr_t bdaddr;
    u8 hash[16];
    u8 randomizer[16];
};

#define HCI_MAX_SHORT_NAME 10
#define NUM_REASSEMBLY 4

// Never copy or move this record by value: an empty list head points at itself, and queued work,
// timers and the embedded device are all reached by their address inside it.
struct hci_dev {
    list_head list;
    mutex lock;
    char name[8];
    unsigned long flags;
    u16 id;
    u8 bus;
    u8 dev_type;
    bdaddr_t bdaddr;
    u8 dev_name[HCI_MAX_NAME_LENGTH];
    u8 short_name[HCI_MAX_SHORT_NAME_LENGTH];
    u8 eir[HCI_MAX_EIR_LENGTH];
    u8 dev_class[3];
    u8 major_class;
    u8 minor_class;
    u8 features[8];
    u8 host_features[8];
    u8 le_features[8];
    u8 le_white_list_size;
    u8 le_states[8];
    u8 commands[64];
    u8 hci_ver;
    u16 hci_rev;
    u8 lmp_ver;
    u16 manufacturer;
    u16 lmp_subver;
    u16 voice_setting;
    u8 io_capability;
    s8 inq_tx_power;
    u16 devid_source;
    u16 devid_vendor;
    u16 devid_product;
    u16 devid_version;

    u16 pkt_type;
    u16 esco_type;
    u16 link_policy;
    u16 link_mode;

    u32 idle_timeout;
    u16 sniff_min_interval;
    u16 sniff_max_interval;

    u8 amp_status;
    u32 amp_total_bw;
    u32 amp_max_bw;
    u32 amp_min_latency;
    u32 amp_max_pdu;
    u8 amp_type;
    u16 amp_pal_cap;
    u16 amp_assoc_size;
    u32 amp_max_flush_to;
    u32 amp_be_flush_to;

    // Both len and offset are 16-bit values that know nothing of the buffer's size, so whoever
    // fills or reads data must keep offset plus length within HCI_MAX_AMP_ASSOC_SIZE.
    struct {
        u16 len;
        u16 offset;
        u16 rem_len;
        u16 len_so_far;
        u8 data[HCI_MAX_AMP_ASSOC_SIZE];
    } loc_assoc;

    u8 flow_ctl_mode;
    unsigned int auto_accept_delay;
    unsigned long quirks;

    // The command credit is atomic, while the three data credits after it are plain integers whose
    // updates need ordering from elsewhere.
    atomic_t cmd_cnt;
    unsigned int acl_cnt;
    unsigned int sco_cnt;
    unsigned int le_cnt;

    unsigned int acl_mtu;
    unsigned int sco_mtu;
    // Zero makes l2cap_hcon_mtu use acl_mtu for LE links too. With acl_mtu 1021, an LE link gets
    // 1021 when this is 0 and 27 when this is 27.
    unsigned int le_mtu;
    unsigned int acl_pkts;
    unsigned int sco_pkts;
    unsigned int le_pkts;

    u16 block_len;
    u16 block_mtu;
    u16 num_blocks;
    u16 block_cnt;

    unsigned long acl_last_tx;
    unsigned long sco_last_tx;
    unsigned long le_last_tx;

    workqueue_struct* workqueue;
    workqueue_struct* req_workqueue;

    // The work items and timers are part of the record, so they have to be cancelled before its
    // memory goes; otherwise a queue or timer would run a handler on freed memory.
    work_struct power_on;
    delayed_work power_off;

    u16 discov_timeout;
    delayed_work discov_off;

    delayed_work service_cache;

    timer_list cmd_timer;

    work_struct rx_work;
    work_struct cmd_work;
    work_struct tx_work;

    sk_buff_head rx_q;
    sk_buff_head raw_q;
    sk_buff_head cmd_q;

    sk_buff* sent_cmd;
    sk_buff* reassembly[NUM_REASSEMBLY];

    // There is one status and one result per controller, so two requests running at once would
    // overwrite each other's outcome. Requests therefore have to take turns.
    mutex req_lock;
    wait_queue_head req_wait_q;
    u32 req_status;
    u32 req_result;
    u16 init_last_cmd;

    list_head mgmt_pending;

    discovery_state discovery;
    hci_conn_hash conn_hash;
    list_head blacklist;
    list_head uuids;
    list_head link_keys;
    list_head long_term_keys;
    list_head remote_oob_data;

    hci_dev_stats stat;

    sk_buff_head driver_init;

    atomic_t promisc;

    // Embedded by value, so to_hci_dev can step back from it to the record. hci_dev_hold and
    // hci_dev_put count references on it, which ties the life of the record to this device.
    device dev;

    rfkill* rfkill;

    // A separate set of bits from flags above; hci_dev_test_flag and hci_conn_ssp_enabled read
    // this one. Testing a bit number against the wrong word compiles without complaint.
    unsigned long dev_flags;

    delayed_work le_scan_disable;
    work_struct le_scan;
    // A work function receives only a pointer to its work item, so the scan's parameters have to
    // wait here for le_scan to find them. There is a single copy, so a second request must not
    // overwrite it while the first is still to be read.
    struct {
        u8 type;
        u16 interval;
        u16 window;
        int timeout;
    } le_scan_params;

    s8 adv_tx_power;
    u8 adv_data[HCI_MAX_AD_LENGTH];
    u8 adv_data_len;

    int (*open)(hci_dev* hdev);
    int (*close)(hci_dev* hdev);
    int (*flush)(hci_dev* hdev);
    // Receives no controller argument: the transport finds it with skb_hci_dev, so the packet must
    // have been given its controller before this call.
    int (*send)(sk_buff* skb);
    void (*notify)(hci_dev* hdev, unsigned int evt);
    int (*ioctl)(hci_dev* hdev, unsigned int cmd, unsigned long arg);

    // The transport's private record.
    void* driver_data;
};

// Link states reuse the socket states.
struct hci_chan {
    list_head list;
    u16 handle;
    hci_conn* conn;
    sk_buff_head data_q;
    unsigned int sent;
    u8 state;
};

struct hci_conn {
    list_head list;
    // Counts the users of the link, separately from devref. Taking a use through hci_conn_use_get
    // also calls off a pending disc_work.
    atomic_t refcnt;
    bdaddr_t dst;
    u8 dst_type;
    u16 handle;
    u16 state;
    u8 mode;
    u8 type;
    // True for a link started from this side. hci_outgoing_auth_needed answers false for any link
    // where this is false.
    bool out;
    u8 attempt;
    u8 dev_class[3];
    u8 features[8];
    u16 interval;
    u16 pkt_type;
    u16 link_policy;
    u32 link_mode;
    u8 key_type;
    // The low bit asks for protection against a man in the middle and the rest gives the kind of
    // bonding. For example, general bonding is 0x04 and becomes 0x05 with protection.
    u8 auth_type;
    u8 sec_level;
    u8 pending_sec_level;
    u8 pin_length;
    u8 enc_key_size;
    u8 io_capability;
    u32 passkey_notify;
    u8 passkey_entered;
    u16 disc_timeout;
    unsigned long flags;
    u8 remote_cap;
    u8 remote_auth;
    u8 remote_id;
    bool flush_key;

    unsigned int sent;

    sk_buff_head data_q;
    list_head chan_list;

    delayed_work disc_work;
    timer_list idle_timer;
    timer_list auto_accept_timer;

    device dev;
    atomic_t devref;

    hci_dev* hdev;
    // On an AMP link this is the record of the BR/EDR link whose channels it carries, and it owns
    // a reference to that record. Change it there only through l2cap_conn_attach_amp and
    // l2cap_conn_detach_amp, or the count goes wrong.
    void* l2cap_data;
    void* sco_data;
    void* smp_conn;
    amp_mgr* amp_mgr;

    hci_conn* link;

    void (*connect_cfm_cb)(hci_conn* conn, u8 status);
    void (*security_cfm_cb)(hci_conn* conn, u8 status);
    void (*disconn_cfm_cb)(hci_conn* conn, u8 reason);
};

// hci_conn::flags.
enum {
    // These are bit numbers for test_bit and its relatives, not masks: HCI_CONN_SSP_ENABLED is 8,
    // so it occupies the mask 0x100. Inserting a name in the middle renumbers those after it.
    HCI_CONN_AUTH_PEND,
    HCI_CONN_REAUTH_PEND,
    HCI_CONN_ENCRYPT_PEND,
    HCI_CONN_RSWITCH_PEND,
    HCI_CONN_MODE_CHANGE_PEND,
    HCI_CONN_SCO_SETUP_PEND,
    HCI_CONN_LE_SMP_PEND,
    HCI_CONN_MGMT_CONNECTED,
    HCI_CONN_SSP_ENABLED,
    HCI_CONN_POWER_SAVE,
    HCI_CONN_REMOTE_OOB,
};

extern list_head hci_dev_list;
// A spinning lock, so its holder must not sleep. Code that needs a controller beyond the locked
// section has to take a reference with hci_dev_hold before unlocking.
extern rwlock_t hci_dev_list_lock;

// Registry and life of controllers.
hci_dev* hci_alloc_dev(void);
void hci_free_dev(hci_dev* hdev);
int hci_register_dev(hci_dev* hdev);
void hci_unregister_dev(hci_dev* hdev);
int hci_suspend_dev(hci_dev* hdev);
int hci_resume_dev(hci_dev* hdev);
int hci_dev_open(u16 dev);
int hci_dev_close(u16 dev);
int hci_dev_do_close(hci_dev* hdev);
int hci_dev_reset(u16 dev);
int hci_dev_reset_stat(u16 dev);
int hci_dev_cmd(unsigned int cmd, void* arg);
int hci_get_dev_list(void* arg);
int hci_get_dev_info(void* arg);
int hci_get_conn_list(void* arg);
int hci_get_conn_info(hci_dev* hdev, void* arg);
int hci_get_auth_info(hci_dev* hdev, void* arg);
int hci_inquiry(void* arg);
hci_dev* hci_dev_get(int index);

// Returns its argument so that a reference can be taken within an assignment. The caller must
// already be sure the controller exists, through a reference or the list lock, because the count
// itself lives in the record.
static inline hci_dev* hci_dev_hold(hci_dev* d)
{
    get_device(&d->dev);
    return d;
}
// This may drop the last reference, so the caller must not touch d afterwards unless it holds
// another one.
static inline void hci_dev_put(hci_dev* d) { put_device(&d->dev); }
// A mutex may sleep, so this cannot be called from a timer callback, an interrupt, or under a
// spinlock such as hci_dev_list_lock.
static inline void hci_dev_lock(hci_dev* d) { mutex_lock(&d->lock); }
static inline void hci_dev_unlock(hci_dev* d) { mutex_unlock(&d->lock); }
static inline void* hci_get_drvdata(hci_dev* hdev) { return hdev->driver_data; }
static inline void hci_set_drvdata(hci_dev* hdev, void* data) { hdev->driver_data = data; }
static inline hci_dev* to_hci_dev(device* d) { return container_of(d, hci_dev, dev); }
// Valid only for a device embedded in an hci_conn. It has the same argument type as to_hci_dev, so
// the compiler cannot catch a mix-up, and the wrong one yields a pointer to unrelated memory.
static inline hci_conn* to_hci_conn(device* d) { return container_of(d, hci_conn, dev); }
// Use this before the device is registered, since the driver core reads the parent at that point
// to place the device in sysfs.
#define SET_HCIDEV_DEV(hdev, pdev) ((hdev)->dev.parent = (pdev))

// The controller a packet belongs to travels in its device field.
static inline hci_dev* skb_hci_dev(const sk_buff* skb) { return reinterpret_cast<hci_dev*>(skb->dev); }
// The stored pointer is not a network device, so code that would follow skb->dev as one must not
// see this packet. No reference is taken either: the controller has to outlive the packet by other
// means.
static inline void skb_set_hci_dev(sk_buff* skb, hci_dev* hdev) { skb->dev = reinterpret_cast<net_device*>(hdev); }

// The command, receive and transmit engine.
int hci_send_cmd(hci_dev* hdev, u16 opcode, u32 plen, const void* param);
void* hci_sent_cmd_data(hci_dev* hdev, u16 opcode);
int __hci_request(hci_dev* hdev, void (*req)(hci_dev* hdev, unsigned long opt), unsigned long opt,
                  u32 timeout);
int hci_request(hci_dev* hdev, void (*req)(hci_dev* hdev, unsigned long opt), unsigned long opt, u32 timeout);
void hci_req_complete(hci_dev* hdev, u16 cmd, int result);
int hci_recv_frame(sk_buff* skb);
int hci_recv_fragment(hci_dev* hdev, int type, void* data, int count);
// Unlike hci_recv_fragment it is given no packet type, so the type has to come from the byte
// stream itself.
int hci_recv_stream_fragment(hci_dev* hdev, void* data, int count);
// Takes a channel where hci_send_sco takes a link, because one link can carry several channels,
// each with a data_q of its own.
void hci_send_acl(hci_chan* chan, sk_buff* skb, u16 flags);
void hci_send_sco(hci_conn* conn, sk_buff* skb);
void hci_send_frame_raw(hci_dev* hdev, sk_buff* skb);
int hci_send_frame(sk_buff* skb);

// Controller tables.
void hci_inquiry_cache_flush(hci_dev* hdev);
bool hci_inquiry_cache_update(hci_dev* hdev, inquiry_data* data, bool name_known, bool* ssp);
inquiry_entry* hci_inquiry_cache_lookup(hci_dev* hdev, const bdaddr_t* bdaddr);
inquiry_entry* hci_inquiry_cache_lookup_unknown(hci_dev* hdev, const bdaddr_t* bdaddr);
inquiry_entry* hci_inquiry_cache_lookup_resolve(hci_dev* hdev, const bdaddr_t* bdaddr, int state);
void hci_inquiry_cache_update_resolve(hci_dev* hdev, inquiry_entry* ie);
bool hci_discovery_active(hci_dev* hdev);
void hci_discovery_set_state(hci_dev* hdev, int state);
bdaddr_list* hci_blacklist_lookup(hci_dev* hdev, const bdaddr_t* bdaddr);
int hci_blacklist_clear(hci_dev* hdev);
int hci_blacklist_add(hci_dev* hdev, const bdaddr_t* bdaddr, u8 type);
int hci_blacklist_del(hci_dev* hdev, const bdaddr_t* bdaddr, u8 type);
int hci_uuids_clear(hci_dev* hdev);
int hci_link_keys_clear(hci_dev* hdev);
int hci_smp_ltks_clear(hci_dev* hdev);
link_key* hci_find_link_key(hci_dev* hdev, const bdaddr_t* bdaddr);
int hci_add_link_key(hci_dev* hdev, hci_conn* conn, int new_key, const bdaddr_t* bdaddr, const u8* val,
                     u8 type, u8 pin_len);
int hci_remove_link_key(hci_dev* hdev, const bdaddr_t* bdaddr);
smp_ltk* hci_find_ltk(hci_dev* hdev, __le16 ediv, const u8 rand[8]);
smp_ltk* hci_find_ltk_by_addr(hci_dev* hdev, const bdaddr_t* bdaddr, u8 addr_type);
// Array sizes in parameters are not enforced, since the compiler passes plain pointers. The caller
// must supply 16 readable bytes for tk and 8 for rand.
int hci_add_ltk(hci_dev* hdev, const bdaddr_t* bdaddr, u8 addr_type, u8 type, int new_key, u8 authenticated,
                const u8 tk[16], u8 enc_size, __le16 ediv, const u8 rand[8]);
int hci_remove_ltk(hci_dev* hdev, const bdaddr_t* bdaddr);
int hci_remote_oob_data_clear(hci_dev* hdev);
oob_data* hci_find_remote_oob_data(hci_dev* hdev, const bdaddr_t* bdaddr);
int hci_add_remote_oob_data(hci_dev* hdev, const bdaddr_t* bdaddr, const u8* hash, const u8* randomizer);
int hci_remove_remote_oob_data(hci_dev* hdev, const bdaddr_t* bdaddr);
int hci_do_inquiry(hci_dev* hdev, u8 length);
int hci_cancel_inquiry(hci_dev* hdev);
int hci_update_ad(hci_dev* hdev);
int hci_do_le_scan(hci_dev* hdev, u8 type, u16 interval, u16 window, int timeout);
int hci_cancel_le_scan(hci_dev* hdev);
int hci_le_scan(hci_dev* hdev, u8 type, u16 interval, u16 window, int timeout);

// Events and completions.
void hci_event_packet(hci_dev* hdev, sk_buff* skb);
void hci_setup_after_init(hci_dev* hdev);

// Links.
void hci_conn_hash_flush(hci_dev* hdev);
void hci_conn_check_pending(hci_dev* hdev);
hci_conn* hci_conn_add(hci_dev* hdev, int type, const bdaddr_t* dst);
int hci_conn_del(hci_conn* conn);
hci_conn* hci_connect(hci_dev* hdev, int type, const bdaddr_t* dst, u8 dst_type, u8 sec_level, u8 auth_type);
int hci_conn_check_link_mode(hci_conn* conn);
int hci_conn_check_secure(hci_conn* conn, u8 sec_level);
int hci_conn_security(hci_conn* conn, u8 sec_level, u8 auth_type);
int hci_conn_change_link_key(hci_conn* conn);
int hci_conn_switch_role(hci_conn* conn, u8 role);
void hci_conn_enter_active_mode(hci_conn* conn, u8 force_active);
void hci_acl_disconn(hci_conn* conn, u8 reason);
void hci_setup_sync(hci_conn* conn, u16 handle);
void hci_sco_setup(hci_conn* conn, u8 status);
void hci_le_conn_update(hci_conn* conn, u16 min, u16 max, u16 latency, u16 to_multiplier);
void hci_le_start_enc(hci_conn* conn, __le16 ediv, const u8 rand[8], const u8 ltk[16]);
hci_chan* hci_chan_create(hci_conn* conn);
void hci_chan_del(hci_chan* chan);
void hci_chan_list_flush(hci_conn* conn);
hci_chan* hci_chan_lookup_handle(hci_dev* hdev, u16 handle);
hci_dev* hci_get_route(const bdaddr_t* dst, const bdaddr_t* src);
void hci_conn_init_sysfs(hci_conn* conn);
void hci_conn_add_sysfs(hci_conn* conn);
void hci_conn_del_sysfs(hci_conn* conn);
void hci_init_sysfs(hci_dev* hdev);
int hci_add_sysfs(hci_dev* hdev);
void hci_del_sysfs(hci_dev* hdev);
void hci_conn_timeout(work_struct* work);

// Points the list head at itself, which is what an empty list looks like; list calls on a merely
// zeroed head would follow null pointers. Run it before the first link is added, because on a list
// in use it would lose every link and clear the counts.
static inline void hci_conn_hash_init(hci_dev* hdev)
{
    INIT_LIST_HEAD(&hdev->conn_hash.list);
    hdev->conn_hash.acl_num = hdev->conn_hash.amp_num = hdev->conn_hash.sco_num = hdev->conn_hash.le_num = 0;
}
void hci_conn_hash_add(hci_dev* hdev, hci_conn* c);
void hci_conn_hash_del(hci_dev* hdev, hci_conn* c);
unsigned int hci_conn_num(hci_dev* hdev, u8 type);
hci_conn* hci_conn_find_by_handle(hci_dev* hdev, u16 handle);
hci_conn* hci_conn_find_by_addr(hci_dev* hdev, u8 type, const bdaddr_t* ba);
hci_conn* hci_conn_find_by_state(hci_dev* hdev, u8 type, u16 state);

// Counts a new user of the link and calls off a delayed disconnect. The count goes up first, so a
// disconnect handler that reads refcnt after that sees the new user.
static inline void hci_conn_use_get(hci_conn* conn)
{
    atomic_inc(&conn->refcnt);
    // This does not wait for a handler that has already started, so it may still be running when
    // the call returns.
    cancel_delayed_work(&conn->disc_work);
}
void hci_conn_use_put(hci_conn* conn);
// Keeps only the device side of the link alive. It leaves refcnt and disc_work alone, so it does
// not stop an idle link from being disconnected.
static inline void hci_conn_hold_device(hci_conn* conn) { atomic_inc(&conn->devref); }
static inline void hci_conn_put_device(hci_conn* conn)
{
    // True only for the caller that takes the count from 1 to 0, so the sysfs entry is removed
    // once: with two holders the first put leaves 1 and does nothing, and the second removes it.
    if (atomic_dec_and_test(&conn->devref))
        hci_conn_del_sysfs(conn);
}

// Protocols above the links: what they are told.
void hci_proto_connect_cfm(hci_conn* conn, u8 status);
void hci_proto_disconn_cfm(hci_conn* conn, u8 reason);
int hci_proto_disconn_ind(hci_conn* conn);
// The link mode an upper protocol grants an incoming link; SCO may set
// HCI_PROTO_DEFER in *flags to accept the link later (hci_conn_accept).
int hci_proto_connect_ind(hci_dev* hdev, const bdaddr_t* bdaddr, u8 type, u8* flags);
#define HCI_PROTO_DEFER 0x01
// Accepts an incoming voice link whose acceptance was deferred.
void hci_conn_accept(hci_conn* conn, int mask);
void hci_auth_cfm(hci_conn* conn, u8 status);
void hci_encrypt_cfm(hci_conn* conn, u8 status, u8 encrypt);
void hci_key_change_cfm(hci_conn* conn, u8 status);
void hci_role_switch_cfm(hci_conn* conn, u8 status, u8 role);

// Upper-layer callbacks for modules.
struct hci_cb {
    // Registration links the caller's own structure by this node, so it must stay in place until
    // it is unregistered, and it cannot be registered twice at once.
    list_head list;
    const char* name;
    void (*security_cfm)(hci_conn* conn, u8 status, u8 encrypt);
    void (*key_change_cfm)(hci_conn* conn, u8 status);
    void (*role_switch_cfm)(hci_conn* conn, u8 status, u8 role);
};
int hci_register_cb(hci_cb* hcb);
int hci_unregister_cb(hci_cb* hcb);

// Delivery to HCI sockets.
void hci_send_to_sock(hci_dev* hdev, sk_buff* skb);
void hci_send_to_control(sk_buff* skb, sock* skip_sk);
void hci_send_to_monitor(hci_dev* hdev, sk_buff* skb);
void hci_sock_dev_event(hci_dev* hdev, int event);

// Feature tests.
#define lmp_encrypt_capable(dev) ((dev)->features[0] & LMP_ENCRYPT)
// Like most of these tests it yields the masked bit, not 0 or 1. Use it as a condition and do not
// compare it with true or with another test's result.
#define lmp_rswitch_capable(dev) ((dev)->features[0] & LMP_RSWITCH)
#define lmp_hold_capable(dev) ((dev)->features[0] & LMP_HOLD)
#define lmp_sniff_capable(dev) ((dev)->features[0] & LMP_SNIFF)
#define lmp_park_capable(dev) ((dev)->features[1] & LMP_PARK)
#define lmp_inq_rssi_capable(dev) ((dev)->features[3] & LMP_RSSI_INQ)
#define lmp_esco_capable(dev) ((dev)->features[3] & LMP_ESCO)
// The feature bit is negative, so the test is inverted: a zero-filled feature array reads as
// BR/EDR capable.
#define lmp_bredr_capable(dev) (!((dev)->features[4] & LMP_NO_BREDR))
#define lmp_le_capable(dev) ((dev)->features[4] & LMP_LE)
#define lmp_sniffsubr_capable(dev) ((dev)->features[5] & LMP_SNIFF_SUBR)
#define lmp_pause_enc_capable(dev) ((dev)->features[5] & LMP_PAUSE_ENC)
#define lmp_ext_inq_capable(dev) ((dev)->features[6] & LMP_EXT_INQ)
// The double negation turns the masked bit into exactly 0 or 1, so the result can be compared or
// stored as a flag: 0x02 becomes 1.
#define lmp_le_br_capable(dev) !!((dev)->features[6] & LMP_SIMUL_LE_BR)
#define lmp_ssp_capable(dev) ((dev)->features[6] & LMP_SIMPLE_PAIR)
#define lmp_no_flush_capable(dev) ((dev)->features[6] & LMP_NO_FLUSH)
#define lmp_lsto_capable(dev) ((dev)->features[7] & LMP_LSTO)
#define lmp_inq_tx_pwr_capable(dev) ((dev)->features[7] & LMP_INQ_TX_PWR)
#define lmp_ext_feat_capable(dev) ((dev)->features[7] & LMP_EXTFEATURES)
// Reads host_features, what the host has switched on, where lmp_ssp_capable reads features, what
// the controller can do. One can be set without the other.
#define lmp_host_ssp_capable(dev) ((dev)->host_features[0] & LMP_HOST_SSP)
#define lmp_host_le_capable(dev) !!((dev)->host_features[0] & LMP_HOST_LE)
#define lmp_host_le_br_capable(dev) !!((dev)->host_features[0] & LMP_HOST_LE_BREDR)

// Simple pairing needs both sides: the controller's own setting and the flag on this link. If
// either bit is clear, the pairing helpers treat the link as using legacy pairing.
static inline bool hci_conn_ssp_enabled(hci_conn* conn)
{
    return test_bit(HCI_SSP_ENABLED, &conn->hdev->dev_flags) && test_bit(HCI_CONN_SSP_ENABLED, &conn->flags);
}

// Whether an outgoing link must authenticate before it is up.
static inline bool hci_outgoing_auth_needed(hci_dev*, hci_conn* conn)
{
    // The question arises only for a link started from here that is still being configured; an
    // incoming link, or one in any other state, never waits on this.
    if (conn->state != BT_CONFIG || !conn->out)
        return false;
    // Service discovery has to work before pairing, so this level passes before the other
    // conditions are looked at.
    if (conn->pending_sec_level == BT_SECURITY_SDP)
        return false;
    // A pairing (dedicated bonding) authenticates whatever the peer's
    // pairing method: without it "paired" would leave no key behind.
    if (!hci_conn_ssp_enabled(conn) && !(conn->auth_type & 0x01) && conn->auth_type != HCI_AT_DEDICATED_BONDING &&
        conn->pending_sec_level != BT_SECURITY_HIGH)
        return false;
    // Reached with simple pairing, a protection bit, dedicated bonding or high security. Without
    // simple pairing, general bonding (0x04) at medium security returned false above, while 0x05
    // at the same level gets here.
    return true;
}

// The authentication requirement to answer a peer with: a peer that asks
// for no bonding gets no bonding, with our protection bit.
static inline u8 hci_get_auth_req(hci_conn* conn)
{
    // The peer's own protection bit is kept and ours is added: a peer at 0x00 with our 0x05 gives
    // 0x01, and a peer at 0x01 with our 0x04 also gives 0x01. Our bonding bits are dropped in both
    // cases.
    if (conn->remote_auth == HCI_AT_NO_BONDING || conn->remote_auth == HCI_AT_NO_BONDING_MITM)
        return conn->remote_auth | (conn->auth_type & 0x01);
    // Any other peer requirement is not merged in: a peer at 0x04 with our 0x02 gets 0x02.
    return conn->auth_type;
}

// The argument is a bit number, not a mask, and it is looked up in dev_flags, not in flags.
static inline bool hci_dev_test_flag(hci_dev* h, int bit) { return test_bit(bit, &h->dev_flags); }
}
