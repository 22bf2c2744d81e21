// Network interfaces: the device record and its driver operations, the
// registry, the receive path with NAPI and packet-type handlers, the
// transmit path with its queues, configuration operations and address
// lists.  Each device embeds the device-model record of its interface.
#pragma once

#include <drelm/dynamic_queue_limits.h>
#include <drelm/device.h>
#include <drelm/kernel.h>
#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/bitops.h>
#include <drelm/byteorder.h>
#include <drelm/cpumask.h>
#include <drelm/notifier.h>
#include <drelm/skbuff.h>
#include <drelm/smp.h>
#include <drelm/spinlock.h>
#include <drelm/timer.h>
#include <drelm/workqueue.h>
#include <drelm/rcupdate.h>
#include <drelm/rculist.h>
#include <asm/atomic.h>

extern "C" {
#define IFNAMSIZ 16
#define IFALIASZ 256
#define MAX_ADDR_LEN 32
#define NETDEV_ALIGN 32
#define NETDEV_HASHBITS 8
#define NETDEV_HASHENTRIES (1 << NETDEV_HASHBITS)

// Interface flags, as user space sees them.
enum : unsigned int {
    IFLAG_UP = 0x1,
    IFLAG_BROADCAST = 0x2,
    IFLAG_DEBUG = 0x4,
    IFLAG_LOOPBACK = 0x8,
    IFLAG_POINTOPOINT = 0x10,
    IFLAG_NOTRAILERS = 0x20,
    IFLAG_RUNNING = 0x40,
    IFLAG_NOARP = 0x80,
    IFLAG_PROMISC = 0x100,
    IFLAG_ALLMULTI = 0x200,
    IFLAG_MASTER = 0x400,
    IFLAG_SLAVE = 0x800,
    IFLAG_MULTICAST = 0x1000,
    IFLAG_PORTSEL = 0x2000,
    IFLAG_AUTOMEDIA = 0x4000,
    IFLAG_DYNAMIC = 0x8000,
    IFLAG_LOWER_UP = 0x10000,
    IFLAG_DORMANT = 0x20000,
    IFLAG_ECHO = 0x40000,
};
#define IFLAG_USER_SETTABLE 0xf0a4u
#define IFLAG_KEPT 0x70f5bu

// Private flags.
#define PRIV_XMIT_DST_RELEASE 0x400
#define PRIV_DONT_BRIDGE 0x800
#define PRIV_BRIDGE_PORT 0x4000
#define PRIV_TX_SKB_SHARING 0x10000
#define PRIV_UNICAST_FLT 0x20000
#define PRIV_LIVE_ADDR_CHANGE 0x100000

// Device state bits.
enum {
    DEVSTATE_START = 0,
    DEVSTATE_PRESENT = 1,
    DEVSTATE_NOCARRIER = 2,
    DEVSTATE_LINKWATCH_PENDING = 3,
    DEVSTATE_DORMANT = 4,
};

// Registration states.
enum : u8 {
    DEVREG_UNINITIALIZED = 0,
    DEVREG_REGISTERED = 1,
    DEVREG_UNREGISTERING = 2,
    DEVREG_UNREGISTERED = 3,
    DEVREG_RELEASED = 4,
    DEVREG_DUMMY = 5,
};

// Operational states.
enum : u8 {
    IF_OPER_UNKNOWN = 0,
    IF_OPER_NOTPRESENT = 1,
    IF_OPER_DOWN = 2,
    IF_OPER_LOWERLAYERDOWN = 3,
    IF_OPER_TESTING = 4,
    IF_OPER_DORMANT = 5,
    IF_OPER_UP = 6,
};
#define IF_LINK_MODE_DEFAULT 0
#define IF_LINK_MODE_DORMANT 1

// How a device's hardware address came to be.
#define NET_ADDR_PERM 0
#define NET_ADDR_SET 3

// Device notifier events.
enum : unsigned long {
    NETDEV_EVENT_UP = 1,
    NETDEV_EVENT_DOWN = 2,
    NETDEV_EVENT_CHANGE = 4,
    NETDEV_EVENT_REGISTER = 5,
    NETDEV_EVENT_UNREGISTER = 6,
    NETDEV_EVENT_CHANGEMTU = 7,
    NETDEV_EVENT_CHANGEADDR = 8,
    NETDEV_EVENT_GOING_DOWN = 9,
    NETDEV_EVENT_CHANGENAME = 10,
    NETDEV_EVENT_FEAT_CHANGE = 11,
    NETDEV_EVENT_PRE_UP = 13,
    NETDEV_EVENT_PRE_TYPE_CHANGE = 14,
    NETDEV_EVENT_POST_TYPE_CHANGE = 15,
    NETDEV_EVENT_POST_INIT = 16,
    NETDEV_EVENT_UNREGISTER_FINAL = 17,
    NETDEV_EVENT_RELEASE = 18,
    NETDEV_EVENT_NOTIFY_PEERS = 19,
    NETDEV_EVENT_JOIN = 20,
};

// Offload feature bits.
#define NETIF_F_SG (1ull << 0)
#define NETIF_F_IP_CSUM (1ull << 1)
#define NETIF_F_HW_CSUM (1ull << 3)
#define NETIF_F_IPV6_CSUM (1ull << 4)
#define NETIF_F_HIGHDMA (1ull << 5)
#define NETIF_F_FRAGLIST (1ull << 6)
#define NETIF_F_HW_VLAN_TX (1ull << 7)
#define NETIF_F_HW_VLAN_RX (1ull << 8)
#define NETIF_F_HW_VLAN_FILTER (1ull << 9)
#define NETIF_F_VLAN_CHALLENGED (1ull << 10)
#define NETIF_F_GSO (1ull << 11)
#define NETIF_F_LLTX (1ull << 12)
#define NETIF_F_NETNS_LOCAL (1ull << 13)
#define NETIF_F_GRO (1ull << 14)
#define NETIF_F_LRO (1ull << 15)
#define NETIF_F_TSO (1ull << 16)
#define NETIF_F_UFO (1ull << 17)
#define NETIF_F_GSO_ROBUST (1ull << 18)
#define NETIF_F_TSO_ECN (1ull << 19)
#define NETIF_F_TSO6 (1ull << 20)
#define NETIF_F_RXCSUM (1ull << 29)
#define NETIF_F_NOCACHE_COPY (1ull << 30)
#define NETIF_F_LOOPBACK (1ull << 31)
#define NETIF_F_ALL_CSUM 0x1aull
#define NETIF_F_ALL_TSO 0x190000ull
#define NETIF_F_GSO_MASK 0xff0000ull
// A packet's segmentation type bits, shifted by this, are device features.
#define NETIF_F_GSO_SHIFT 16
#define NETIF_F_GSO_SOFTWARE 0x1b0000ull
#define NETIF_F_SOFT_FEATURES 0x4800ull
#define NETDEV_FEATURE_COUNT 34

// The features can segment packets of every segmentation kind in gso_type.
static inline bool net_gso_ok(u64 features, int gso_type)
{
    u64 need = (u64)gso_type << NETIF_F_GSO_SHIFT;
    return (features & need) == need;
}

// Transmit results.
enum {
    NETDEV_TX_OK = 0x00,
    NETDEV_TX_BUSY = 0x10,
    NETDEV_TX_LOCKED = 0x20,
};
#define NET_XMIT_SUCCESS 0x00
#define NET_XMIT_DROP 0x01
#define NET_XMIT_CN 0x02
#define NET_XMIT_MASK 0x0f
#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

enum rx_handler_result {
    RX_HANDLER_CONSUMED = 0,
    RX_HANDLER_ANOTHER = 1,
    RX_HANDLER_EXACT = 2,
    RX_HANDLER_PASS = 3,
};

// Link-layer protocol numbers (host order).
#define ETH_P_LOOP 0x0060
#define ETH_P_802_3 0x0001
#define ETH_P_ALL 0x0003
#define ETH_P_802_2 0x0004
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define ETH_P_8021Q 0x8100
#define ETH_P_IPV6 0x86DD

#define ARPHRD_NETROM 0
#define ARPHRD_ETHER 1
#define ARPHRD_AX25 3
#define ARPHRD_IEEE802 6
#define ARPHRD_DLCI 15
#define ARPHRD_INFINIBAND 32
#define ARPHRD_LOOPBACK 772
#define ARPHRD_FDDI 774
#define ARPHRD_IPGRE 778

struct net;
struct net_device;
struct Qdisc;
struct ifreq;
struct ethtool_ops;
struct header_ops;
struct neigh_parms;
struct neighbour;
struct hh_cache;
struct sockaddr;
struct napi_struct;
struct netpoll_info;
struct rtnl_link_ops;

struct ifmap {
    unsigned long mem_start;
    unsigned long mem_end;
    unsigned short base_addr;
    unsigned char irq;
    unsigned char dma;
    unsigned char port;
};
static_assert(sizeof(ifmap) == 16);

struct net_device_stats {
    unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
        collisions;
    unsigned long rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors, rx_missed_errors;
    unsigned long tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors, tx_window_errors;
    unsigned long rx_compressed, tx_compressed;
};
static_assert(sizeof(net_device_stats) == 23 * 4);

struct rtnl_link_stats64 {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
        collisions;
    u64 rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors, rx_missed_errors;
    u64 tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors, tx_window_errors;
    u64 rx_compressed, tx_compressed;
};
static_assert(sizeof(rtnl_link_stats64) == 23 * 8);

// Address lists.
#define HW_ADDR_TYPE_DEVICE 1
#define HW_ADDR_TYPE_UNICAST 4
#define HW_ADDR_TYPE_MULTICAST 5

struct netdev_hw_addr {
    list_head list;
    unsigned char addr[MAX_ADDR_LEN];
    unsigned char type;
    bool global_use;
    int refcount;
    int synced;
    rcu_head rcu_head;
};

struct netdev_hw_addr_list {
    list_head list;
    int count;
};

// Transmit queues.
enum {
    QUEUE_STATE_DRV_XOFF = 0,
    QUEUE_STATE_STACK_XOFF = 1,
    QUEUE_STATE_FROZEN = 2,
};

struct netdev_queue {
    net_device* dev;
    Qdisc* qdisc;
    Qdisc* qdisc_sleeping;
    spinlock_t xmit_lock;
    int xmit_lock_owner;
    unsigned long trans_start;
    unsigned long trans_timeout;
    unsigned long state;
    dql dql;
    kobject kobj;  // the queue's directory "tx-N"
} __aligned(32);

// The processors a receive queue spreads its flows over.
struct rps_map {
    unsigned int len;
    rcu_head rcu;
    u16 cpus[];
};
#define RPS_MAP_SIZE(n) (sizeof(rps_map) + (n) * sizeof(u16))

// Where each flow of a receive queue was last processed.
struct rps_dev_flow {
    u16 cpu;
    u16 filter;
    unsigned int last_qtail;
};
#define RPS_NO_FILTER 0xffff

struct rps_dev_flow_table {
    unsigned int mask;
    rcu_head rcu;
    work_struct free_work;  // vfree may sleep, so it runs from a work item
    rps_dev_flow flows[];
};
#define RPS_DEV_FLOW_TABLE_SIZE(n) (sizeof(rps_dev_flow_table) + (n) * sizeof(rps_dev_flow))

struct netdev_rx_queue {
    rps_map* rps_map;
    rps_dev_flow_table* rps_flow_table;
    net_device* dev;
    kobject kobj;  // the queue's directory "rx-N"
};

// Driver operations; empty slots are unsupported operations.
struct net_device_ops {
    int (*ndo_init)(net_device* dev);
    void (*ndo_uninit)(net_device* dev);
    int (*ndo_open)(net_device* dev);
    int (*ndo_stop)(net_device* dev);
    int (*ndo_start_xmit)(sk_buff* skb, net_device* dev);
    u16 (*ndo_select_queue)(net_device* dev, sk_buff* skb);
    void (*ndo_change_rx_flags)(net_device* dev, int flags);
    void (*ndo_set_rx_mode)(net_device* dev);
    int (*ndo_set_mac_address)(net_device* dev, void* addr);
    int (*ndo_validate_addr)(net_device* dev);
    int (*ndo_do_ioctl)(net_device* dev, ifreq* ifr, int cmd);
    int (*ndo_set_config)(net_device* dev, ifmap* map);
    int (*ndo_change_mtu)(net_device* dev, int new_mtu);
    int (*ndo_neigh_setup)(net_device* dev, neigh_parms* p);
    void (*ndo_tx_timeout)(net_device* dev);
    rtnl_link_stats64* (*ndo_get_stats64)(net_device* dev, rtnl_link_stats64* storage);
    net_device_stats* (*ndo_get_stats)(net_device* dev);
    int (*ndo_vlan_rx_add_vid)(net_device* dev, u16 vid);
    int (*ndo_vlan_rx_kill_vid)(net_device* dev, u16 vid);
    void (*ndo_poll_controller)(net_device* dev);
    int (*ndo_netpoll_setup)(net_device* dev, netpoll_info* info);
    void (*ndo_netpoll_cleanup)(net_device* dev);
    void* ndo_vf_tc[8];
    int (*ndo_rx_flow_steer)(net_device* dev, const sk_buff* skb, u16 rxq_index, u32 flow_id);
    int (*ndo_add_slave)(net_device* dev, net_device* slave);
    int (*ndo_del_slave)(net_device* dev, net_device* slave);
    u64 (*ndo_fix_features)(net_device* dev, u64 features);
    int (*ndo_set_features)(net_device* dev, u64 features);
    void* ndo_neigh_fdb_bridge[8];
    int (*ndo_change_carrier)(net_device* dev, bool new_carrier);
};
static_assert(sizeof(net_device_ops) == 44 * sizeof(void*));

struct netdev_upper {
    net_device* dev;
    bool master;
    list_head list;
    rcu_head rcu;
    list_head search_list;
};

// Transmit steering: per CPU, the transmit queues its packets should use.
struct xps_map {
    unsigned int len;
    unsigned int alloc_len;
    rcu_head rcu;
    u16 queues[];
};
#define XPS_MAP_SIZE(n) (sizeof(xps_map) + (n) * sizeof(u16))
#define XPS_MIN_MAP_ALLOC ((32 - sizeof(xps_map)) / sizeof(u16))
struct xps_dev_maps {
    rcu_head rcu;
    xps_map* cpu_map[];
};

struct netdev_tc_txq {
    u16 count;
    u16 offset;
};

struct net_device {
    char name[IFNAMSIZ];
    hlist_node name_hlist;
    char* ifalias;
    unsigned long mem_end;
    unsigned long mem_start;
    unsigned long base_addr;
    unsigned int irq;
    unsigned long state;
    list_head dev_list;
    list_head napi_list;
    list_head unreg_list;
    u64 features;
    u64 hw_features;
    u64 wanted_features;
    u64 vlan_features;
    u64 enc_features;
    int ifindex;
    int iflink;
    net_device_stats stats;
    atomic_t rx_dropped;
    const void* wireless_handlers;
    void* wireless_data;
    const net_device_ops* netdev_ops;
    const ethtool_ops* ethtool_ops;
    const header_ops* header_ops;
    unsigned int flags;
    unsigned int priv_flags;
    unsigned short gflags;
    unsigned short padded;
    unsigned char operstate;
    unsigned char link_mode;
    unsigned char if_port;
    unsigned char dma;
    unsigned int mtu;
    unsigned short type;
    unsigned short hard_header_len;
    unsigned short needed_headroom;
    unsigned short needed_tailroom;
    unsigned char perm_addr[MAX_ADDR_LEN];
    unsigned char addr_assign_type;  // NET_ADDR_PERM, or NET_ADDR_SET once someone set it
    unsigned char addr_len;
    unsigned char neigh_priv_len;
    unsigned short dev_id;
    spinlock_t addr_list_lock;
    netdev_hw_addr_list uc;
    netdev_hw_addr_list mc;
    bool uc_promisc;
    unsigned int promiscuity;
    unsigned int allmulti;
    void* ip_ptr;
    void* ip6_ptr;
    void* ieee80211_ptr;
    unsigned long last_rx;
    list_head upper_dev_list;
    unsigned char* dev_addr;
    netdev_hw_addr_list dev_addrs;
    unsigned char broadcast[MAX_ADDR_LEN];
    netdev_rx_queue* _rx;
    unsigned int num_rx_queues;
    unsigned int real_num_rx_queues;
    void* rx_cpu_rmap;
    rx_handler_result (*rx_handler)(sk_buff** pskb);
    void* rx_handler_data;
    netdev_queue* ingress_queue;
    netdev_queue* _tx;
    unsigned int num_tx_queues;
    unsigned int real_num_tx_queues;
    Qdisc* qdisc;
    unsigned long tx_queue_len;
    spinlock_t tx_global_lock;
    xps_dev_maps* xps_maps;
    kset* queues_kset;
    unsigned long trans_start;
    int watchdog_timeo;
    timer_list watchdog_timer;
    int* pcpu_refcnt;
    list_head todo_list;
    hlist_node index_hlist;
    list_head link_watch_list;
    u8 reg_state;
    bool dismantle;
    u16 rtnl_link_state;
    void (*destructor)(net_device* dev);
    netpoll_info* npinfo;
    void* ml_priv;
    device dev;
    const void* sysfs_groups[4];
    const rtnl_link_ops* rtnl_link_ops;
    unsigned int gso_max_size;
    u16 gso_max_segs;
    u8 num_tc;
    netdev_tc_txq tc_to_txq[16];
    u8 prio_tc_map[16];
    int group;
};

static inline net_device* to_net_dev(const device* d) { return container_of(const_cast<device*>(d), net_device, dev); }
static inline void* netdev_priv(const net_device* dev)
{
    return (char*)dev + ((sizeof(net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1));
}
static inline netdev_queue* netdev_get_tx_queue(const net_device* dev, unsigned int index) { return &dev->_tx[index]; }
#define SET_NETDEV_DEV(net, pdev) ((net)->dev.parent = (pdev))

// NAPI.
enum {
    NAPI_STATE_SCHED = 0,
    NAPI_STATE_DISABLE = 1,
    NAPI_STATE_NPSVC = 2,
};
#define MAX_GRO_SKBS 8

// What receive merging keeps in cb of every packet it works on.
struct napi_gro_cb {
    void* frag0;
    unsigned int frag0_len;
    int data_offset;
    int flush;
    u16 count;
    u8 same_flow;
    u8 free;
    unsigned long age;
    int proto;
    sk_buff* last;
};
static_assert(sizeof(napi_gro_cb) <= sizeof(((sk_buff*)nullptr)->cb));
#define NAPI_GRO_FREE 1
#define NAPI_GRO_FREE_STOLEN_HEAD 2
static inline napi_gro_cb* NAPI_GRO_CB(sk_buff* skb) { return reinterpret_cast<napi_gro_cb*>(skb->cb); }
static inline unsigned int skb_gro_offset(sk_buff* skb) { return NAPI_GRO_CB(skb)->data_offset; }
static inline unsigned int skb_gro_len(sk_buff* skb) { return skb->len - NAPI_GRO_CB(skb)->data_offset; }
static inline void skb_gro_pull(sk_buff* skb, unsigned int len) { NAPI_GRO_CB(skb)->data_offset += len; }
// Headers at offset are read in place from the first fragment when it
// holds hlen bytes; the slow form pulls them into the linear part.
static inline void* skb_gro_header_fast(sk_buff* skb, unsigned int offset)
{
    return static_cast<unsigned char*>(NAPI_GRO_CB(skb)->frag0) + offset;
}
static inline bool skb_gro_header_hard(sk_buff* skb, unsigned int hlen) { return NAPI_GRO_CB(skb)->frag0_len < hlen; }
static inline void* skb_gro_header_slow(sk_buff* skb, unsigned int hlen, unsigned int offset)
{
    if (!pskb_may_pull(skb, hlen))
        return nullptr;
    NAPI_GRO_CB(skb)->frag0 = nullptr;
    NAPI_GRO_CB(skb)->frag0_len = 0;
    return skb->data + offset;
}
static inline void* skb_gro_network_header(sk_buff* skb)
{
    void* base = NAPI_GRO_CB(skb)->frag0;
    return (base ? static_cast<unsigned char*>(base) : skb->data) + skb_network_offset(skb);
}

// Results of handing a packet to receive merging.
enum gro_result {
    GRO_MERGED = 0,
    GRO_MERGED_FREE = 1,
    GRO_HELD = 2,
    GRO_NORMAL = 3,
    GRO_DROP = 4,
};
typedef enum gro_result gro_result_t;

struct napi_struct {
    list_head poll_list;
    unsigned long state;
    int weight;
    unsigned int gro_count;
    int (*poll)(napi_struct* napi, int budget);
    spinlock_t poll_lock;
    int poll_owner;
    net_device* dev;
    sk_buff* gro_list;
    sk_buff* skb;
    list_head dev_list;
};

struct packet_type {
    u16 type;  // network order
    net_device* dev;
    int (*func)(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
    bool (*id_match)(packet_type* ptype, sock* sk);
    void* af_packet_priv;
    list_head list;
};

// Segmentation and receive merging of one link protocol.
struct packet_offload {
    u16 type;  // network order
    sk_buff* (*gso_segment)(sk_buff* skb, u64 features);
    int (*gso_send_check)(sk_buff* skb);
    sk_buff** (*gro_receive)(sk_buff** head, sk_buff* skb);
    int (*gro_complete)(sk_buff* skb);
    list_head list;
};

struct softnet_data {
    Qdisc* output_queue;
    Qdisc** output_queue_tailp;
    list_head poll_list;
    sk_buff* completion_queue;
    sk_buff_head process_queue;
    unsigned int processed;
    unsigned int time_squeeze;
    unsigned int cpu_collision;
    unsigned int received_rps;
    softnet_data* rps_ipi_list;
    call_single_data csd;
    softnet_data* rps_ipi_next;
    unsigned int cpu;
    unsigned int input_queue_head;
    unsigned int input_queue_tail;
    unsigned int dropped;
    sk_buff_head input_pkt_queue;
    napi_struct backlog;
};

struct netdev_notifier_info;

// The processors that last handled each socket flow, for receive steering.
struct rps_sock_flow_table {
    u32 mask;
    u16 ents[];
};
#define RPS_SOCK_FLOW_TABLE_SIZE(n) (sizeof(rps_sock_flow_table) + (n) * sizeof(u16))
#define RPS_NO_CPU 0xffff
extern rps_sock_flow_table* rps_sock_flow_table_ptr;
extern atomic_t rps_needed;

// Registry and life cycle.
extern int weight_p;
extern int netdev_budget;
extern int netdev_max_backlog;
extern int netdev_tstamp_prequeue;
extern rwlock_t dev_base_lock;

net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, void (*setup)(net_device*), unsigned int txqs,
                             unsigned int rxqs);
void free_netdev(net_device* dev);
int init_dummy_netdev(net_device* dev);
bool dev_valid_name(const char* name);
int dev_alloc_name(net_device* dev, const char* name);
int register_netdevice(net_device* dev);
int register_netdev(net_device* dev);
void unregister_netdevice_queue(net_device* dev, list_head* head);
void unregister_netdevice_many(list_head* head);
void unregister_netdev(net_device* dev);
void netdev_run_todo(void);
int netdev_refcnt_read(const net_device* dev);
int dev_change_name(net_device* dev, const char* newname);
int dev_change_net_namespace(net_device* dev, net* net, const char* pat);
void synchronize_net(void);
int register_netdevice_notifier(notifier_block* nb);
int unregister_netdevice_notifier(notifier_block* nb);
int call_netdevice_notifiers(unsigned long val, net_device* dev);
void netdev_state_change(net_device* dev);
void netdev_features_change(net_device* dev);
void netdev_notify_peers(net_device* dev);
int dev_ioctl(net* net, unsigned int cmd, void* arg);
void dev_load(net* net, const char* name);
void dev_disable_lro(net_device* dev);
net_device* __dev_get_by_index(net* net, int ifindex);
net_device* __dev_get_by_name(net* net, const char* name);
net_device* dev_get_by_name_rcu(net* net, const char* name);
net_device* dev_get_by_index_rcu(net* net, int ifindex);
net_device* dev_get_by_name(net* net, const char* name);
net_device* dev_get_by_index(net* net, int ifindex);
net_device* dev_getbyhwaddr_rcu(net* net, unsigned short type, const char* ha);
net_device* __dev_getfirstbyhwtype(net* net, unsigned short type);
net_device* dev_getfirstbyhwtype(net* net, unsigned short type);
net_device* dev_get_by_flags_rcu(net* net, unsigned short flags, unsigned short mask);
int netdev_boot_setup_check(net_device* dev);
unsigned long netdev_boot_base(const char* prefix, int unit);
void netdev_set_default_ethtool_ops(net_device* dev, const ethtool_ops* ops);
hlist_head* netdev_create_hash(void);
netdev_queue* dev_ingress_queue_create(net_device* dev);
void netdev_rx_csum_fault(net_device* dev);
void net_enable_timestamp(void);
void net_disable_timestamp(void);
int net_timestamp_wanted(void);
extern unsigned int devnet_rename_seq;

// Receive path.
int netif_rx(sk_buff* skb);
int netif_rx_ni(sk_buff* skb);
int netif_receive_skb(sk_buff* skb);
void __napi_schedule(napi_struct* n);
void __napi_complete(napi_struct* n);
void napi_complete(napi_struct* n);
void netif_napi_add(net_device* dev, napi_struct* napi, int (*poll)(napi_struct*, int), int weight);
void netif_napi_del(napi_struct* napi);
void napi_disable(napi_struct* n);
void dev_add_pack(packet_type* pt);
void __dev_remove_pack(packet_type* pt);
void dev_remove_pack(packet_type* pt);
void dev_add_offload(packet_offload* po);
void __dev_remove_offload(packet_offload* po);
void dev_remove_offload(packet_offload* po);
bool rps_may_expire_flow(net_device* dev, u16 rxq_index, u32 flow_id, u16 filter_id);

// Receive merging.
gro_result_t napi_gro_receive(napi_struct* napi, sk_buff* skb);
void napi_gro_flush(napi_struct* napi, bool flush_old);
sk_buff* napi_get_frags(napi_struct* napi);
gro_result_t napi_gro_frags(napi_struct* napi);
int netdev_rx_handler_register(net_device* dev, rx_handler_result (*rx_handler)(sk_buff**), void* data);
void netdev_rx_handler_unregister(net_device* dev);

// Transmit path.
int dev_queue_xmit(sk_buff* skb);
int dev_hard_start_xmit(sk_buff* skb, net_device* dev, netdev_queue* txq);
netdev_queue* netdev_pick_tx(net_device* dev, sk_buff* skb);
u64 netif_skb_features(sk_buff* skb);
int skb_checksum_help(sk_buff* skb);
void __netif_schedule(Qdisc* q);
void dev_kfree_skb_irq(sk_buff* skb);
void dev_kfree_skb_any(sk_buff* skb);
void netif_device_detach(net_device* dev);
void netif_device_attach(net_device* dev);
int dev_loopback_xmit(sk_buff* skb);
// Registers the loopback device's per-namespace set-up (drivers/net/loopback.cpp).
void loopback_register_pernet(void);
int dev_forward_skb(net_device* dev, sk_buff* skb);
sk_buff* skb_mac_gso_segment(sk_buff* skb, u64 features);
// A segmentation packet fits the features when every segment type it
// carries has its feature bit.
static inline bool skb_gso_ok(const sk_buff* skb, u64 features)
{
    u64 need = u64(skb_shinfo(skb)->gso_type) << 16;
    return (features & need) == need && (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST));
}
sk_buff* __skb_gso_segment(sk_buff* skb, u64 features, bool tx_path);
void skb_warn_bad_offload(const sk_buff* skb);
void dev_gso_skb_destructor(sk_buff* skb);
u16 __netdev_pick_tx(net_device* dev, sk_buff* skb);

// Queue counts and transmit steering.
int netif_set_real_num_tx_queues(net_device* dev, unsigned int txq);
int net_rx_queue_update_kobjects(net_device* dev, int old_num, int new_num);
struct class_attribute;
int netdev_class_create_file(class_attribute* class_attr);
void netdev_class_remove_file(class_attribute* class_attr);
int netdev_queue_update_kobjects(net_device* dev, int old_num, int new_num);
int netif_set_real_num_rx_queues(net_device* dev, unsigned int rxq);
int netif_get_num_default_rss_queues(void);
int netif_set_xps_queue(net_device* dev, const cpumask* mask, u16 index);
void netif_reset_xps_queues_gt(net_device* dev, u16 index);
int get_xps_queue(net_device* dev, sk_buff* skb);

// Carrier.
void netif_carrier_on(net_device* dev);
void netif_carrier_off(net_device* dev);
void netif_tx_wake_queue_all(net_device* dev);
void netif_tx_wake_queue(netdev_queue* q);

// Link watch.
void linkwatch_fire_event(net_device* dev);
void linkwatch_run_queue(void);
void linkwatch_forget_dev(net_device* dev);
void linkwatch_init_dev(net_device* dev);

// Configuration.
int dev_open(net_device* dev);
int dev_close(net_device* dev);
void dev_close_many(list_head* head);
unsigned int dev_get_flags(const net_device* dev);
int __dev_change_flags(net_device* dev, unsigned int flags);
int dev_change_flags(net_device* dev, unsigned int flags);
void __dev_notify_flags(net_device* dev, unsigned int old_flags);
int dev_set_promiscuity(net_device* dev, int inc);
int dev_set_allmulti(net_device* dev, int inc);
void __dev_set_rx_mode(net_device* dev);
void dev_set_rx_mode(net_device* dev);
int dev_set_mtu(net_device* dev, int new_mtu);
int dev_set_mac_address(net_device* dev, sockaddr* sa);
int dev_set_alias(net_device* dev, const char* alias, size_t len);
void dev_set_group(net_device* dev, int new_group);
int dev_change_carrier(net_device* dev, bool new_carrier);
rtnl_link_stats64* dev_get_stats(net_device* dev, rtnl_link_stats64* storage);
struct seq_file;
// The device walk of /proc/net/dev and dev_mcast, in name-hash order.
void* dev_seq_start(seq_file* seq, loff_t* pos);
void* dev_seq_next(seq_file* seq, void* v, loff_t* pos);
void dev_seq_stop(seq_file* seq, void* v);
int dev_proc_init(void);
void netdev_stats_to_stats64(rtnl_link_stats64* stats64, const net_device_stats* netdev_stats);
int __netdev_update_features(net_device* dev);
void netdev_update_features(net_device* dev);
void netdev_change_features(net_device* dev);
u64 netdev_increment_features(u64 all, u64 one, u64 mask);
net_device* netdev_master_upper_dev_get(net_device* dev);
net_device* netdev_master_upper_dev_get_rcu(net_device* dev);
bool netdev_has_upper_dev(net_device* dev, net_device* upper_dev);
bool netdev_has_any_upper_dev(net_device* dev);
int netdev_upper_dev_link(net_device* dev, net_device* upper_dev);
int netdev_master_upper_dev_link(net_device* dev, net_device* upper_dev);
void netdev_upper_dev_unlink(net_device* dev, net_device* upper_dev);
void netif_stacked_transfer_operstate(const net_device* rootdev, net_device* dev);
const char* netdev_drivername(const net_device* dev);
__printf(3, 4) int netdev_printk(const char* level, const net_device* dev, const char* format, ...);
__printf(2, 3) int netdev_emerg(const net_device* dev, const char* format, ...);
__printf(2, 3) int netdev_alert(const net_device* dev, const char* format, ...);
__printf(2, 3) int netdev_crit(const net_device* dev, const char* format, ...);
__printf(2, 3) int netdev_err(const net_device* dev, const char* format, ...);
__printf(2, 3) int netdev_warn(const net_device* dev, const char* format, ...);
__printf(2, 3) int netdev_notice(const net_device* dev, const char* format, ...);
__printf(2, 3) int netdev_info(const net_device* dev, const char* format, ...);

// Address lists.
void __hw_addr_init(netdev_hw_addr_list* list);
void __hw_addr_flush(netdev_hw_addr_list* list);
int __hw_addr_add_multiple(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len,
                           unsigned char addr_type);
void __hw_addr_del_multiple(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len,
                            unsigned char addr_type);
int __hw_addr_sync(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len);
void __hw_addr_unsync(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len);
int dev_addr_init(net_device* dev);
void dev_addr_flush(net_device* dev);
int dev_addr_add(net_device* dev, const unsigned char* addr, unsigned char addr_type);
int dev_addr_del(net_device* dev, const unsigned char* addr, unsigned char addr_type);
// Adds (removes) every address of one device to (from) another's list.
int dev_addr_add_multiple(net_device* to_dev, net_device* from_dev, unsigned char addr_type);
int dev_addr_del_multiple(net_device* to_dev, net_device* from_dev, unsigned char addr_type);
void dev_uc_init(net_device* dev);
void dev_mc_init(net_device* dev);
int dev_uc_add(net_device* dev, const unsigned char* addr);
int dev_uc_del(net_device* dev, const unsigned char* addr);
int dev_uc_add_excl(net_device* dev, const unsigned char* addr);
int dev_mc_add(net_device* dev, const unsigned char* addr);
int dev_mc_del(net_device* dev, const unsigned char* addr);
int dev_mc_add_excl(net_device* dev, const unsigned char* addr);
int dev_mc_add_global(net_device* dev, const unsigned char* addr);
int dev_mc_del_global(net_device* dev, const unsigned char* addr);
int dev_uc_sync(net_device* to, net_device* from);
void dev_uc_unsync(net_device* to, net_device* from);
int dev_mc_sync(net_device* to, net_device* from);
void dev_mc_unsync(net_device* to, net_device* from);
void dev_uc_flush(net_device* dev);
void dev_mc_flush(net_device* dev);

// The "net" class of the interfaces' device-model records.
int netdev_register_kobject(net_device* dev);
void netdev_unregister_kobject(net_device* dev);
int netdev_kobject_init(void);
}

#define netdev_hw_addr_list_count(l) ((l)->count)
#define netdev_hw_addr_list_empty(l) (netdev_hw_addr_list_count(l) == 0)
#define netdev_uc_count(dev) netdev_hw_addr_list_count(&(dev)->uc)
#define netdev_mc_count(dev) netdev_hw_addr_list_count(&(dev)->mc)
#define netdev_mc_empty(dev) netdev_hw_addr_list_empty(&(dev)->mc)

static inline bool netif_running(const net_device* dev) { return test_bit(DEVSTATE_START, &dev->state); }
static inline bool netif_device_present(const net_device* dev) { return test_bit(DEVSTATE_PRESENT, &dev->state); }
static inline bool netif_carrier_ok(const net_device* dev) { return !test_bit(DEVSTATE_NOCARRIER, &dev->state); }
static inline bool netif_dormant(const net_device* dev) { return test_bit(DEVSTATE_DORMANT, &dev->state); }
static inline bool netif_oper_up(const net_device* dev)
{
    return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}

extern "C" void dev_hold(net_device* dev);
extern "C" void dev_put(net_device* dev);

static inline void netif_tx_start_queue(netdev_queue* q) { clear_bit(QUEUE_STATE_DRV_XOFF, &q->state); }
static inline void netif_tx_stop_queue(netdev_queue* q) { set_bit(QUEUE_STATE_DRV_XOFF, &q->state); }
static inline bool netif_tx_queue_stopped(const netdev_queue* q) { return test_bit(QUEUE_STATE_DRV_XOFF, &q->state); }
static inline bool netif_xmit_stopped(const netdev_queue* q) { return q->state & 3; }
static inline bool netif_xmit_frozen_or_stopped(const netdev_queue* q) { return q->state & 7; }
static inline void netif_start_queue(net_device* dev) { netif_tx_start_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_stop_queue(net_device* dev) { netif_tx_stop_queue(netdev_get_tx_queue(dev, 0)); }
static inline bool netif_queue_stopped(const net_device* dev) { return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)); }
static inline void netif_wake_queue(net_device* dev) { netif_tx_wake_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_tx_start_all_queues(net_device* dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        netif_tx_start_queue(netdev_get_tx_queue(dev, i));
}
static inline void netif_tx_stop_all_queues(net_device* dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
}
static inline void txq_trans_update(netdev_queue* txq)
{
    if (txq->xmit_lock_owner != -1)
        txq->trans_start = jiffies;
}

static inline bool napi_schedule_prep(napi_struct* n)
{
    return !test_bit(NAPI_STATE_DISABLE, &n->state) && !test_and_set_bit(NAPI_STATE_SCHED, &n->state);
}
static inline void napi_schedule(napi_struct* n)
{
    if (napi_schedule_prep(n))
        __napi_schedule(n);
}
static inline void napi_enable(napi_struct* n)
{
    smp_mb();
    clear_bit(NAPI_STATE_SCHED, &n->state);
}
static inline bool napi_disable_pending(const napi_struct* n) { return test_bit(NAPI_STATE_DISABLE, &n->state); }

static inline net_device* alloc_netdev(int sizeof_priv, const char* name, void (*setup)(net_device*))
{
    return alloc_netdev_mqs(sizeof_priv, name, setup, 1, 1);
}

// Walks of the namespace's devices in registration order.
#define for_each_netdev(n, d) list_for_each_entry(d, &(n)->dev_base_head, dev_list)
#define for_each_netdev_rcu(n, d) list_for_each_entry_rcu(d, &(n)->dev_base_head, dev_list)
