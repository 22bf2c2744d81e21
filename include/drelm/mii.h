// Clause 22 PHY management helpers for Ethernet drivers.
#pragma once

#include <drelm/types.h>

extern "C" {
struct net_device;
struct ethtool_cmd;
struct mii_ioctl_data;

#define MII_BMCR 0x00
#define MII_BMSR 0x01
#define MII_ADVERTISE 0x04
#define MII_LPA 0x05
#define MII_CTRL1000 0x09
#define MII_STAT1000 0x0a
#define MII_ESTATUS 0x0f

#define BMCR_FULLDPLX 0x0100
#define BMCR_ANRESTART 0x0200
#define BMCR_ANENABLE 0x1000
#define BMCR_SPEED100 0x2000
#define BMCR_SPEED1000 0x0040
#define BMCR_RESET 0x8000
#define BMSR_LSTATUS 0x0004
#define BMSR_ANEGCOMPLETE 0x0020
#define BMSR_ESTATEN 0x0100

struct mii_phy_if {
    int phy_id;
    int advertising;
    int phy_id_mask;
    int reg_num_mask;
    unsigned int full_duplex : 1;
    unsigned int force_media : 1;
    unsigned int supports_gmii : 1;
    net_device* dev;
    int (*mdio_read)(net_device* dev, int phy_id, int location);
    void (*mdio_write)(net_device* dev, int phy_id, int location, int val);
};

int mii_ethtool_gset(mii_phy_if* mii, ethtool_cmd* ecmd);
int mii_ethtool_sset(mii_phy_if* mii, ethtool_cmd* ecmd);
int mii_link_ok(mii_phy_if* mii);
int mii_nway_restart(mii_phy_if* mii);
void mii_check_link(mii_phy_if* mii);
int mii_check_gmii_support(mii_phy_if* mii);
unsigned int mii_check_media(mii_phy_if* mii, unsigned int ok_to_print, unsigned int init_media);
int generic_mii_ioctl(mii_phy_if* mii_if, mii_ioctl_data* mii_data, int cmd, unsigned int* duplex_changed);
}
