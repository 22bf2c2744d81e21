// Clause 22 PHY helpers: register contents turned into link settings and
// back, link checks, autonegotiation restart and the MII ioctls, all
// through the driver's two register hooks.
#include <drelm/errno.h>
#include <drelm/ethtool.h>
#include <drelm/if.h>
#include <drelm/mii.h>
#include <drelm/netdevice.h>

namespace {

constexpr u32 ADVERTISED_10baseT_Half = 0x1, ADVERTISED_10baseT_Full = 0x2, ADVERTISED_100baseT_Half = 0x4,
              ADVERTISED_100baseT_Full = 0x8, ADVERTISED_1000baseT_Half = 0x10, ADVERTISED_1000baseT_Full = 0x20,
              ADVERTISED_Autoneg = 0x40, ADVERTISED_TP = 0x80, ADVERTISED_MII = 0x200, ADVERTISED_Pause = 0x2000,
              ADVERTISED_Asym_Pause = 0x4000;

// Register bits to ethtool mode bits, in table order.
constexpr struct {
    // The table serves both directions: mii_get_an maps reg to mode, and mii_ethtool_sset maps
    // mode to reg, skipping 0x4000. A register value of 0x140 gives mode bits 0xa, which are 100
    // full and 10 full.
    u16 reg;
    u32 mode;
} an_bits[] = {
    {0x20, ADVERTISED_10baseT_Half},  {0x40, ADVERTISED_10baseT_Full}, {0x80, ADVERTISED_100baseT_Half},
    {0x100, ADVERTISED_100baseT_Full}, {0x400, ADVERTISED_Pause},       {0x800, ADVERTISED_Asym_Pause},
    {0x4000, ADVERTISED_Autoneg},
};

// Works for the PHY's own advertisement and for the partner's ability register, as both are
// decoded with the same bit layout. Register bits without a table entry are dropped.
u32 mii_get_an(mii_phy_if* mii, u16 addr)
{
    int advert = mii->mdio_read(mii->dev, mii->phy_id, addr);
    u32 result = 0;
    for (const auto& b : an_bits)
        if (advert & b.reg)
            result |= b.mode;
    return result;
}

}  // namespace

extern "C" {

int mii_ethtool_gset(mii_phy_if* mii, ethtool_cmd* ecmd)
{
    net_device* dev = mii->dev;
    // ctrl1000 and stat1000 stay 0 without supports_gmii, so the tests on their bits below cannot
    // report a gigabit mode.
    u16 bmcr, bmsr, ctrl1000 = 0, stat1000 = 0;
    u32 nego;
    // Made up of 0xf for 10 and 100 in both duplexes, 0x40 for autonegotiation, 0x80 for TP and
    // 0x200 for MII.
    ecmd->supported = 0x2cf;
    if (mii->supports_gmii)
        ecmd->supported |= ADVERTISED_1000baseT_Half | ADVERTISED_1000baseT_Full;
    ecmd->port = PORT_MII;
    ecmd->transceiver = XCVR_INTERNAL;
    ecmd->phy_address = mii->phy_id;
    ecmd->mdio_support = ETH_MDIO_SUPPORTS_C22;
    ecmd->advertising = ADVERTISED_TP | ADVERTISED_MII;
    bmcr = mii->mdio_read(dev, mii->phy_id, MII_BMCR);
    bmsr = mii->mdio_read(dev, mii->phy_id, MII_BMSR);
    if (mii->supports_gmii) {
        ctrl1000 = mii->mdio_read(dev, mii->phy_id, MII_CTRL1000);
        stat1000 = mii->mdio_read(dev, mii->phy_id, MII_STAT1000);
    }
    if (bmcr & BMCR_ANENABLE) {
        ecmd->advertising |= ADVERTISED_Autoneg;
        ecmd->autoneg = AUTONEG_ENABLE;
        ecmd->advertising |= mii_get_an(mii, MII_ADVERTISE);
        if (ctrl1000 & 0x200)
            ecmd->advertising |= ADVERTISED_1000baseT_Full;
        if (ctrl1000 & 0x100)
            ecmd->advertising |= ADVERTISED_1000baseT_Half;
        // Until negotiation completes the partner's register holds no valid result, so
        // lp_advertising is set to 0. nego is then 0 too, and the settings read 10 half.
        if (bmsr & BMSR_ANEGCOMPLETE) {
            ecmd->lp_advertising = mii_get_an(mii, MII_LPA);
            if (stat1000 & 0x800)
                ecmd->lp_advertising |= ADVERTISED_1000baseT_Full;
            if (stat1000 & 0x400)
                ecmd->lp_advertising |= ADVERTISED_1000baseT_Half;
        } else {
            ecmd->lp_advertising = 0;
        }
        // Keeps the modes both ends offer. The fastest speed is chosen before duplex is looked at:
        // with 100 half and 10 full in common, the result is 100 half.
        nego = ecmd->advertising & ecmd->lp_advertising;
        if (nego & (ADVERTISED_1000baseT_Full | ADVERTISED_1000baseT_Half)) {
            ethtool_cmd_speed_set(ecmd, SPEED_1000);
            ecmd->duplex = !!(nego & ADVERTISED_1000baseT_Full);
        } else if (nego & (ADVERTISED_100baseT_Full | ADVERTISED_100baseT_Half)) {
            ethtool_cmd_speed_set(ecmd, SPEED_100);
            ecmd->duplex = !!(nego & ADVERTISED_100baseT_Full);
        } else {
            ethtool_cmd_speed_set(ecmd, SPEED_10);
            ecmd->duplex = !!(nego & ADVERTISED_10baseT_Full);
        }
    } else {
        ecmd->autoneg = AUTONEG_DISABLE;
        ethtool_cmd_speed_set(ecmd, (bmcr & BMCR_SPEED1000) ? ((bmcr & BMCR_SPEED100) ? SPEED_100 : SPEED_1000)
                                    : (bmcr & BMCR_SPEED100) ? SPEED_100
                                                             : SPEED_10);
        ecmd->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
    }
    // This query also updates the cached duplex, which mii_check_media and generic_mii_ioctl
    // compare against to detect a change.
    mii->full_duplex = ecmd->duplex;
    return 0;
}

// The request is checked in full before the first register access, so a rejected one leaves the
// PHY and the cached state as they were.
int mii_ethtool_sset(mii_phy_if* mii, ethtool_cmd* ecmd)
{
    net_device* dev = mii->dev;
    u32 speed = ethtool_cmd_speed(ecmd);
    if (speed != SPEED_10 && speed != SPEED_100 && speed != SPEED_1000)
        return -EINVAL;
    if (ecmd->duplex != DUPLEX_HALF && ecmd->duplex != DUPLEX_FULL)
        return -EINVAL;
    if (ecmd->port != PORT_MII || ecmd->transceiver != XCVR_INTERNAL)
        return -EINVAL;
    if (ecmd->phy_address != mii->phy_id)
        return -EINVAL;
    if (ecmd->autoneg != AUTONEG_DISABLE && ecmd->autoneg != AUTONEG_ENABLE)
        return -EINVAL;
    if (speed == SPEED_1000 && !mii->supports_gmii)
        return -EINVAL;
    if (ecmd->autoneg == AUTONEG_ENABLE) {
        // 0x3f covers the six speed and duplex modes, 0x1 to 0x20; with none of them chosen there
        // would be nothing to negotiate.
        if ((ecmd->advertising & 0x3f) == 0)
            return -EINVAL;
        u32 advert = mii->mdio_read(dev, mii->phy_id, MII_ADVERTISE);
        // Clears bits 0x20 to 0x200 so that modes no longer wanted go away. The remaining bits are
        // kept, including pause bits already set.
        u32 tmp = advert & ~0x3e0u;
        u32 bmcr, advert2 = 0, tmp2 = 0;
        if (mii->supports_gmii) {
            advert2 = mii->mdio_read(dev, mii->phy_id, MII_CTRL1000);
            tmp2 = advert2 & ~0x300u;
        }
        for (const auto& b : an_bits)
            if (b.reg != 0x4000 && (ecmd->advertising & b.mode))
                tmp |= b.reg;
        if (mii->supports_gmii) {
            if (ecmd->advertising & ADVERTISED_1000baseT_Half)
                tmp2 |= 0x100;
            if (ecmd->advertising & ADVERTISED_1000baseT_Full)
                tmp2 |= 0x200;
        }
        if (advert != tmp) {
            mii->mdio_write(dev, mii->phy_id, MII_ADVERTISE, tmp);
            mii->advertising = tmp;
        }
        if (mii->supports_gmii && advert2 != tmp2)
            mii->mdio_write(dev, mii->phy_id, MII_CTRL1000, tmp2);
        bmcr = mii->mdio_read(dev, mii->phy_id, MII_BMCR);
        // A restart is requested even if the advertisement did not change, so a PHY coming from
        // forced mode starts to negotiate.
        bmcr |= BMCR_ANENABLE | BMCR_ANRESTART;
        mii->mdio_write(dev, mii->phy_id, MII_BMCR, bmcr);
        // Hands link tracking back to mii_check_media, which returns at once while force_media is
        // set.
        mii->force_media = 0;
    } else {
        u32 bmcr = mii->mdio_read(dev, mii->phy_id, MII_BMCR);
        // Four bits are rebuilt from the request and the others are kept: BMCR 0x1000 forced to
        // 100 full becomes 0x2100.
        u32 tmp = bmcr & ~(BMCR_ANENABLE | BMCR_SPEED100 | BMCR_SPEED1000 | BMCR_FULLDPLX);
        if (speed == SPEED_1000)
            tmp |= BMCR_SPEED1000;
        if (speed == SPEED_100)
            tmp |= BMCR_SPEED100;
        if (ecmd->duplex == DUPLEX_FULL) {
            tmp |= BMCR_FULLDPLX;
            mii->full_duplex = 1;
        } else {
            mii->full_duplex = 0;
        }
        if (bmcr != tmp)
            mii->mdio_write(dev, mii->phy_id, MII_BMCR, tmp);
        mii->force_media = 1;
    }
    return 0;
}

// Returns exactly 1 or 0, because mii_check_media compares the result with a carrier state brought
// to the same two values.
int mii_link_ok(mii_phy_if* mii)
{
    // The first read clears a latched link-down.
    mii->mdio_read(mii->dev, mii->phy_id, MII_BMSR);
    return (mii->mdio_read(mii->dev, mii->phy_id, MII_BMSR) & BMSR_LSTATUS) ? 1 : 0;
}

int mii_nway_restart(mii_phy_if* mii)
{
    int bmcr = mii->mdio_read(mii->dev, mii->phy_id, MII_BMCR);
    if (!(bmcr & BMCR_ANENABLE))
        return -EINVAL;
    mii->mdio_write(mii->dev, mii->phy_id, MII_BMCR, bmcr | BMCR_ANRESTART);
    return 0;
}

void mii_check_link(mii_phy_if* mii)
{
    int cur_link = mii_link_ok(mii);
    int prev_link = netif_carrier_ok(mii->dev);
    if (cur_link && !prev_link)
        netif_carrier_on(mii->dev);
    else if (prev_link && !cur_link)
        netif_carrier_off(mii->dev);
}

int mii_check_gmii_support(mii_phy_if* mii)
{
    int reg = mii->mdio_read(mii->dev, mii->phy_id, MII_BMSR);
    // BMSR_ESTATEN says whether the extended status register exists, so it is tested before
    // MII_ESTATUS is read. The result is returned, not stored in supports_gmii.
    if (reg & BMSR_ESTATEN) {
        reg = mii->mdio_read(mii->dev, mii->phy_id, MII_ESTATUS);
        if (reg & (0x1000 | 0x2000))
            return 1;
    }
    return 0;
}

// Returns 1 when the caller has to apply a duplex setting: the link is up and either the duplex
// changed or init_media asks for a first report. Link loss, forced media and, without init_media,
// an unchanged carrier give 0.
unsigned int mii_check_media(mii_phy_if* mii, unsigned int ok_to_print, unsigned int init_media)
{
    if (mii->force_media)
        return 0;
    int old_carrier = netif_carrier_ok(mii->dev) ? 1 : 0;
    int new_carrier = mii_link_ok(mii);
    if (!init_media && old_carrier == new_carrier)
        return 0;
    if (!new_carrier) {
        netif_carrier_off(mii->dev);
        if (ok_to_print)
            netdev_info(mii->dev, "link down\n");
        return 0;
    }
    netif_carrier_on(mii->dev);
    unsigned int advertise;
    // The cached advertisement saves a bus read; 0 means that nothing is cached yet. init_media
    // forces a fresh read.
    if (!init_media && mii->advertising) {
        advertise = mii->advertising;
    } else {
        advertise = mii->mdio_read(mii->dev, mii->phy_id, MII_ADVERTISE);
        mii->advertising = advertise;
    }
    unsigned int lpa = mii->mdio_read(mii->dev, mii->phy_id, MII_LPA);
    unsigned int lpa2 = mii->supports_gmii ? mii->mdio_read(mii->dev, mii->phy_id, MII_STAT1000) : 0;
    unsigned int negotiated = lpa & advertise;
    unsigned int media = 0;
    // Listed by priority, not by value: 0x100 is tried before 0x200. A negotiated value of 0xc0
    // stops at 0x80 and yields 100 half, even though 0x40, 10 full, is shared too.
    for (unsigned int bit : {0x100u, 0x200u, 0x80u, 0x40u, 0x20u}) {
        if (negotiated & bit) {
            media = bit;
            break;
        }
    }
    unsigned int duplex = (media & (0x100 | 0x40)) ? 1 : 0;
    if (lpa2 & 0x800)
        duplex = 1;
    if (ok_to_print)
        netdev_info(mii->dev, "link up, %uMbps, %s-duplex, lpa 0x%04X\n",
                    (lpa2 & 0xc00) ? 1000 : (media & (0x100 | 0x80)) ? 100 : 10, duplex ? "full" : "half", lpa);
    if (init_media || mii->full_duplex != duplex) {
        mii->full_duplex = duplex;
        return 1;
    }
    return 0;
}

int generic_mii_ioctl(mii_phy_if* mii_if, mii_ioctl_data* mii_data, int cmd, unsigned int* duplex_chg_out)
{
    int rc = 0;
    unsigned int duplex_changed = 0;
    if (duplex_chg_out)
        *duplex_chg_out = 0;
    // Brings the caller's numbers into range; with a mask of 0x1f, address 33 becomes 1.
    mii_data->phy_id &= mii_if->phy_id_mask;
    mii_data->reg_num &= mii_if->reg_num_mask;
    switch (cmd) {
    case 0x8947:
        // Fills in the driver's own PHY address, then falls through so that the same call also
        // returns the register value.
        mii_data->phy_id = mii_if->phy_id;
        [[fallthrough]];
    case 0x8948:
        mii_data->val_out = mii_if->mdio_read(mii_if->dev, mii_data->phy_id, mii_data->reg_num);
        break;
    case 0x8949: {
        u16 val = mii_data->val_in;
        // A write to another address on the bus still goes out below, but it must not alter the
        // state kept for this PHY.
        if (mii_data->phy_id == mii_if->phy_id) {
            switch (mii_data->reg_num) {
            case MII_BMCR: {
                // Full duplex is taken from val just for forced media. With full_duplex 1, a val
                // of 0x1200 sets force_media to 0, leaves new_duplex at 0 and so reports a change.
                unsigned int new_duplex = 0;
                if (val & (BMCR_RESET | BMCR_ANENABLE))
                    mii_if->force_media = 0;
                else
                    mii_if->force_media = 1;
                if (mii_if->force_media && (val & BMCR_FULLDPLX))
                    new_duplex = 1;
                if (mii_if->full_duplex != new_duplex) {
                    duplex_changed = 1;
                    mii_if->full_duplex = new_duplex;
                }
                break;
            }
            case MII_ADVERTISE: mii_if->advertising = val; break;
            }
        }
        mii_if->mdio_write(mii_if->dev, mii_data->phy_id, mii_data->reg_num, val);
        break;
    }
    default: rc = -EOPNOTSUPP;
    }
    if (rc == 0 && duplex_chg_out && duplex_changed)
        *duplex_chg_out = 1;
    return rc;
}

}  // extern "C"
