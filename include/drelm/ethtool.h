// ethtool requests: the driver's operation table and the request records
// user programs exchange through the ethtool ioctl.
#pragma once

#include <drelm/types.h>

extern "C" {
struct net_device;
struct ifreq;
struct net;

struct ethtool_cmd {
    u32 cmd;
    u32 supported;
    u32 advertising;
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
static_assert(sizeof(ethtool_cmd) == 44);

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

static inline u32 ethtool_cmd_speed(const ethtool_cmd* ep) { return (u32(ep->speed_hi) << 16) | ep->speed; }
static inline void ethtool_cmd_speed_set(ethtool_cmd* ep, u32 speed)
{
    ep->speed = u16(speed);
    ep->speed_hi = u16(speed >> 16);
}

// The driver's table; slots of requests no driver here serves keep their
// places as untyped pointers.
struct ethtool_ops {
    int (*get_settings)(net_device*, ethtool_cmd*);
    int (*set_settings)(net_device*, ethtool_cmd*);
    void (*get_drvinfo)(net_device*, ethtool_drvinfo*);
    int (*get_regs_len)(net_device*);
    void* get_regs;
    void* get_wol;
    void* set_wol;
    u32 (*get_msglevel)(net_device*);
    void (*set_msglevel)(net_device*, u32);
    int (*nway_reset)(net_device*);
    u32 (*get_link)(net_device*);
    void* eeprom_coalesce_ring_pause[9];
    void* self_test;
    void (*get_strings)(net_device*, u32 stringset, u8* data);
    void* set_phys_id;
    void* get_ethtool_stats;
    int (*begin)(net_device*);
    void (*complete)(net_device*);
    u32 (*get_priv_flags)(net_device*);
    int (*set_priv_flags)(net_device*, u32);
    int (*get_sset_count)(net_device*, int);
    void* rest[17];
};
static_assert(sizeof(ethtool_ops) == 46 * sizeof(void*));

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
}
