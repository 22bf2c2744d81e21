// ethtool requests: the driver's operation table and the request records
// user programs exchange through the ethtool ioctl.
#pragma once

#include <drelm/types.h>

extern "C" {
struct net_device;
struct ifreq;
struct net;

// Every request record here starts with cmd, so the request number can be read before the record's
// type is known. The layout is shared with user programs and must not change.
struct ethtool_cmd {
    u32 cmd;
    u32 supported;
    u32 advertising;
    // Holds only the low 16 bits of the speed; speed_hi has the rest. Use the two helpers below
    // instead of reading this field alone, which goes wrong from 65536 upwards.
    u16 speed;
    u8 duplex;
    u8 port;
    u8 phy_address;
    u8 transceiver;
    u8 autoneg;
    u8 mdio_support;
    u32 maxtxpkt;
    u32 maxrxpkt;
    u16 speed_hi;
    u8 eth_tp_mdix;
    u8 eth_tp_mdix_ctrl;
    u32 lp_advertising;
    u32 reserved[2];
};
// 12 bytes of words, 2 of speed, 6 single bytes, 8 of packet counts, 4 for speed_hi and the two
// mdix bytes, 4 and 8: 44 with no padding.
static_assert(sizeof(ethtool_cmd) == 44);

// The strings sit in fixed arrays, so a driver must bound its copies and leave room for the
// terminating zero: 31 characters at most in a 32-byte field.
struct ethtool_drvinfo {
    u32 cmd;
    char driver[32];
    char version[32];
    char fw_version[32];
    char bus_info[32];
    char reserved1[32];
    char reserved2[12];
    u32 n_priv_flags;
    u32 n_stats;
    u32 testinfo_len;
    u32 eedump_len;
    u32 regdump_len;
};
static_assert(sizeof(ethtool_drvinfo) == 196);

struct ethtool_value {
    u32 cmd;
    u32 data;
};

// The cast comes before the shift because a u16 would be promoted to int, and a high half of
// 0x8000 or more would then reach the sign bit. With speed_hi 1 and speed 34464 the result is
// 65536 + 34464 = 100000.
static inline u32 ethtool_cmd_speed(const ethtool_cmd* ep) { return (u32(ep->speed_hi) << 16) | ep->speed; }
// Writes both halves each time, so no old high half survives a change to a lower speed: 100000
// (0x186a0) is stored as 0x86a0 and 1, and 1000 afterwards as 1000 and 0.
static inline void ethtool_cmd_speed_set(ethtool_cmd* ep, u32 speed)
{
    ep->speed = u16(speed);
    ep->speed_hi = u16(speed >> 16);
}

// Request records whose inner layout is the driver's business keep only
// their size here.
struct ethtool_regs {
    u32 cmd;
    u32 version;
    u32 len;
};
struct ethtool_wolinfo {
    u32 cmd;
    u32 data[4];
};
// Describes a byte range only; the bytes themselves travel through the separate u8 pointer of
// get_eeprom and set_eeprom.
struct ethtool_eeprom {
    u32 cmd;
    u32 magic;
    u32 offset;
    u32 len;
};
struct ethtool_coalesce {
    u32 cmd;
    u32 data[22];
};
struct ethtool_ringparam {
    u32 cmd;
    u32 rx_max_pending;
    u32 rx_mini_max_pending;
    u32 rx_jumbo_max_pending;
    u32 tx_max_pending;
    u32 rx_pending;
    u32 rx_mini_pending;
    u32 rx_jumbo_pending;
    u32 tx_pending;
};
static_assert(sizeof(ethtool_ringparam) == 36);
struct ethtool_pauseparam {
    u32 cmd;
    u32 data[3];
};
struct ethtool_test {
    u32 cmd;
    u32 flags;
    u32 reserved;
    u32 len;
};
struct ethtool_gstrings {
    u32 cmd;
    u32 string_set;
    u32 len;
};
// Only the head of the answer: get_stats receives the array of 64-bit values as its own argument.
struct ethtool_stats {
    u32 cmd;
    u32 n_stats;
};
struct ethtool_perm_addr {
    u32 cmd;
    u32 size;
};
// The 168 bytes of fs are opaque here but keep the fields after them in place: 4 + 4 + 8 + 168
// puts rule_cnt at offset 184.
struct ethtool_rxnfc {
    u32 cmd;
    u32 flow_type;
    u64 data;
    u8 fs[168];
    u32 rule_cnt;
    u32 rule_locs0;
};
struct ethtool_flash {
    u32 cmd;
    u32 region;
    char data[128];
};
struct ethtool_sset_info {
    u32 cmd;
    u32 reserved;
    u64 sset_mask;
};
struct ethtool_rxfh_indir {
    u32 cmd;
    u32 size;
};
struct ethtool_channels {
    u32 cmd;
    u32 data[8];
};
struct ethtool_dump {
    u32 cmd;
    u32 version;
    u32 flag;
    u32 len;
};
struct ethtool_ts_info {
    u32 cmd;
    u32 so_timestamping;
    // Signed, because -1 tells the user that the device has no hardware clock.
    s32 phc_index;
    u32 rest[8];
};
struct ethtool_modinfo {
    u32 cmd;
    u32 type;
    u32 eeprom_len;
    u32 reserved[8];
};
struct ethtool_eee {
    u32 cmd;
    u32 data[9];
};
// A changed field would shift what user programs read and write, so a wrong size stops the build
// here.
static_assert(sizeof(ethtool_wolinfo) == 20 && sizeof(ethtool_coalesce) == 92 && sizeof(ethtool_ringparam) == 36 &&
              sizeof(ethtool_pauseparam) == 16 && sizeof(ethtool_rxnfc) == 192 &&
              __builtin_offsetof(ethtool_rxnfc, rule_cnt) == 184 && sizeof(ethtool_flash) == 136 &&
              sizeof(ethtool_sset_info) == 16 && sizeof(ethtool_channels) == 36 && sizeof(ethtool_dump) == 16 &&
              sizeof(ethtool_ts_info) == 44 && sizeof(ethtool_modinfo) == 44 && sizeof(ethtool_eee) == 40);

// The string sets a driver may be asked for.
#define ETH_SS_TEST 0
#define ETH_SS_STATS 1
#define ETH_SS_PRIV_FLAGS 2
#define ETH_SS_FEATURES 4
// Each name in a string set fills a slot of this size whatever its length, so the third name
// starts at byte 64 of the buffer.
#define ETH_GSTRING_LEN 32

// Identify states of set_phys_id.
#define ETHTOOL_ID_INACTIVE 0
#define ETHTOOL_ID_ACTIVE 1
#define ETHTOOL_ID_ON 2
#define ETHTOOL_ID_OFF 3

// The driver's table: an empty slot means the request is not supported.
struct ethtool_ops {
    // Slots that return void cannot report a failure; those that return int can pass an error back
    // to the requester.
    int (*get_settings)(net_device*, ethtool_cmd*);
    int (*set_settings)(net_device*, ethtool_cmd*);
    void (*get_drvinfo)(net_device*, ethtool_drvinfo*);
    int (*get_regs_len)(net_device*);
    void (*get_regs)(net_device*, ethtool_regs*, void*);
    void (*get_wol)(net_device*, ethtool_wolinfo*);
    int (*set_wol)(net_device*, ethtool_wolinfo*);
    u32 (*get_msglevel)(net_device*);
    void (*set_msglevel)(net_device*, u32);
    int (*nway_reset)(net_device*);
    u32 (*get_link)(net_device*);
    int (*get_eeprom_len)(net_device*);
    int (*get_eeprom)(net_device*, ethtool_eeprom*, u8*);
    int (*set_eeprom)(net_device*, ethtool_eeprom*, u8*);
    int (*get_coalesce)(net_device*, ethtool_coalesce*);
    int (*set_coalesce)(net_device*, ethtool_coalesce*);
    void (*get_ringparam)(net_device*, ethtool_ringparam*);
    int (*set_ringparam)(net_device*, ethtool_ringparam*);
    void (*get_pauseparam)(net_device*, ethtool_pauseparam*);
    int (*set_pauseparam)(net_device*, ethtool_pauseparam*);
    void (*self_test)(net_device*, ethtool_test*, u64*);
    void (*get_strings)(net_device*, u32 stringset, u8* data);
    int (*set_phys_id)(net_device*, int state);
    void (*get_stats)(net_device*, ethtool_stats*, u64*);
    int (*begin)(net_device*);
    void (*complete)(net_device*);
    u32 (*get_priv_flags)(net_device*);
    int (*set_priv_flags)(net_device*, u32);
    int (*get_sset_count)(net_device*, int);
    int (*get_rxnfc)(net_device*, ethtool_rxnfc*, u32* rule_locs);
    int (*set_rxnfc)(net_device*, ethtool_rxnfc*);
    int (*flash_device)(net_device*, ethtool_flash*);
    int (*reset)(net_device*, u32*);
    u32 (*get_rxfh_indir_size)(net_device*);
    int (*get_rxfh_indir)(net_device*, u32*);
    // The table is const here, unlike in get_rxfh_indir, which fills it. Neither call carries a
    // length: the number of entries is what get_rxfh_indir_size gives.
    int (*set_rxfh_indir)(net_device*, const u32*);
    void (*get_channels)(net_device*, ethtool_channels*);
    int (*set_channels)(net_device*, ethtool_channels*);
    int (*get_dump_flag)(net_device*, ethtool_dump*);
    int (*get_dump_data)(net_device*, ethtool_dump*, void*);
    int (*set_dump)(net_device*, ethtool_dump*);
    int (*get_ts_info)(net_device*, ethtool_ts_info*);
    int (*get_module_info)(net_device*, ethtool_modinfo*);
    int (*get_module_eeprom)(net_device*, ethtool_eeprom*, u8*);
    int (*get_eee)(net_device*, ethtool_eee*);
    int (*set_eee)(net_device*, ethtool_eee*);
};
// Catches a slot that is added or dropped, but not two slots that trade places, since the size
// stays the same.
static_assert(sizeof(ethtool_ops) == 46 * sizeof(void*));

// Speeds are plain numbers of megabits per second, the unit that ethtool_cmd_speed returns, and
// not codes or bits.
#define SPEED_10 10
#define SPEED_100 100
#define SPEED_1000 1000
#define DUPLEX_HALF 0
#define DUPLEX_FULL 1
#define PORT_MII 2
#define XCVR_INTERNAL 0
#define AUTONEG_DISABLE 0
#define AUTONEG_ENABLE 1
#define ETH_MDIO_SUPPORTS_C22 1

extern const ethtool_ops default_ethtool_ops;
int dev_ethtool(net* net, ifreq* ifr);
int __ethtool_get_settings(net_device* dev, ethtool_cmd* cmd);
u32 ethtool_op_get_link(net_device* dev);
int ethtool_op_get_ts_info(net_device* dev, ethtool_ts_info* info);
// The loopback device's: its link is always up.
extern const ethtool_ops loopback_ethtool_ops;
}
