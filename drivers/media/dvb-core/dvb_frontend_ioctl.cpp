// The frontend node: open, release and poll, the property list requests,
// the legacy per-class requests and the choice of delivery system.
#include "dvb_frontend_private.h"
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/module.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/timer.h>
#include <asm/uaccess.h>

using namespace dvbfe;

namespace {

// ---- Properties and legacy requests ----

int legacy_to_cache(dvb_frontend* fe, const dvb_frontend_parameters* p)
{
    dtv_frontend_properties* c = &fe->dtv_property_cache;
    c->frequency = p->frequency;
    c->inversion = p->inversion;
    switch (class_of(c->delivery_system)) {
    case fe_class::qpsk:
        c->symbol_rate = p->u.qpsk.symbol_rate;
        c->fec_inner = p->u.qpsk.fec_inner;
        break;
    case fe_class::qam:
        c->symbol_rate = p->u.qam.symbol_rate;
        c->fec_inner = p->u.qam.fec_inner;
        c->modulation = p->u.qam.modulation;
        break;
    case fe_class::ofdm:
        for (const bandwidth_code& b : bandwidths)
            if (b.code == p->u.ofdm.bandwidth)
                c->bandwidth_hz = b.hz;
        if (p->u.ofdm.bandwidth == 3)
            c->bandwidth_hz = 0;
        c->code_rate_HP = p->u.ofdm.code_rate_HP;
        c->code_rate_LP = p->u.ofdm.code_rate_LP;
        c->modulation = p->u.ofdm.constellation;
        c->transmission_mode = p->u.ofdm.transmission_mode;
        c->guard_interval = p->u.ofdm.guard_interval;
        c->hierarchy = p->u.ofdm.hierarchy_information;
        break;
    case fe_class::atsc:
        c->modulation = p->u.vsb.modulation;
        if (c->delivery_system == SYS_ATSCMH)
            break;
        c->delivery_system = (c->modulation == 7 || c->modulation == 8) ? SYS_ATSC : SYS_DVBC_ANNEX_B;
        break;
    case fe_class::none:
        printk(KERN_ERR "%s: doesn't know how to handle a DVBv3 call to delivery system %i\n",
               "dtv_property_cache_sync", c->delivery_system);
        return -EINVAL;
    }
    return 0;
}

int delsys_count(dvb_frontend* fe)
{
    int n = 0;
    while (n < 8 && fe->ops.delsys[n])
        n++;
    return n;
}

int set_delivery_system(dvb_frontend* fe, u32 desired_system)
{
    dtv_frontend_properties* c = &fe->dtv_property_cache;
    int n = delsys_count(fe);
    if (c->delivery_system == SYS_UNDEFINED)
        c->delivery_system = fe->ops.delsys[0];

    if (desired_system == SYS_UNDEFINED) {
        u32 cur = c->delivery_system;
        if (cur == SYS_DVBC_ANNEX_A || cur == SYS_DVBT || cur == SYS_DVBS || cur == SYS_ATSC)
            return 0;
        u32 want;
        switch (class_of(cur)) {
        case fe_class::qpsk:
            want = SYS_DVBS;
            break;
        case fe_class::qam:
            want = SYS_DVBC_ANNEX_A;
            break;
        case fe_class::ofdm:
            want = SYS_DVBT;
            break;
        case fe_class::atsc:
            want = SYS_ATSC;
            break;
        default:
            return -EINVAL;
        }
        c->delivery_system = SYS_UNDEFINED;
        for (int i = 0; i < n; i++)
            if (fe->ops.delsys[i] == want)
                c->delivery_system = want;
        return 0;
    }

    for (int i = 0; i < n; i++)
        if (fe->ops.delsys[i] == desired_system) {
            c->delivery_system = desired_system;
            return 0;
        }
    if (!n || !(desired_system == SYS_DVBC_ANNEX_A || desired_system == SYS_DVBT || desired_system == SYS_DVBS ||
                desired_system == SYS_ATSC))
        return -EINVAL;
    u32 found = SYS_UNDEFINED;
    for (int i = 0; i < n; i++) {
        u32 d = fe->ops.delsys[i];
        if (class_of(d) == class_of(desired_system) && d != SYS_DVBC_ANNEX_A && d != SYS_DVBT && d != SYS_DVBS &&
            d != SYS_ATSC)
            found = d;
    }
    if (found == SYS_UNDEFINED)
        return -EINVAL;
    c->delivery_system = found;
    if (found == SYS_ISDBT && class_of(desired_system) == fe_class::ofdm) {
        if (!c->bandwidth_hz)
            c->bandwidth_hz = 6000000;
        c->isdbt_partial_reception = 0;
        c->isdbt_sb_mode = 0;
        c->isdbt_sb_subchannel = 0;
        c->isdbt_sb_segment_idx = 0;
        c->isdbt_sb_segment_count = 0;
        c->isdbt_layer_enabled = 0;
        for (isdbt_layer& l : c->layer) {
            l.fec = 9;
            l.modulation = 6;
            l.interleaving = 0;
            l.segment_count = 0;
        }
    }
    return 0;
}

// Settings 45-59 that may be set.
bool setting_settable(u32 cmd) { return cmd == 46 || cmd == 52; }

u32* layer_field(dtv_frontend_properties* c, u32 cmd, u8** byte)
{
    // Properties 23-34: layers A, B, C in turn: FEC, modulation, segment count, interleaving.
    isdbt_layer* l = &c->layer[(cmd - 23) / 4];
    *byte = nullptr;
    switch ((cmd - 23) % 4) {
    case 0:
        return &l->fec;
    case 1:
        return &l->modulation;
    case 2:
        *byte = &l->segment_count;
        return nullptr;
    default:
        *byte = &l->interleaving;
        return nullptr;
    }
}

// The cache field a plain-value property addresses: a u32 or a u8.
bool cache_field(dtv_frontend_properties* c, u32 cmd, u32** word, u8** byte)
{
    *word = nullptr;
    *byte = nullptr;
    switch (cmd) {
    case DTV_FREQUENCY: *word = &c->frequency; break;
    case DTV_MODULATION: *word = &c->modulation; break;
    case DTV_BANDWIDTH_HZ: *word = &c->bandwidth_hz; break;
    case DTV_INVERSION: *word = &c->inversion; break;
    case DTV_SYMBOL_RATE: *word = &c->symbol_rate; break;
    case DTV_INNER_FEC: *word = &c->fec_inner; break;
    case DTV_VOLTAGE: *word = &c->voltage; break;
    case DTV_TONE: *word = &c->sectone; break;
    case DTV_PILOT: *word = &c->pilot; break;
    case DTV_ROLLOFF: *word = &c->rolloff; break;
    case DTV_DELIVERY_SYSTEM: *word = &c->delivery_system; break;
    case DTV_ISDBT_PARTIAL_RECEPTION: *byte = &c->isdbt_partial_reception; break;
    case DTV_ISDBT_SOUND_BROADCASTING: *byte = &c->isdbt_sb_mode; break;
    case DTV_ISDBT_SB_SUBCHANNEL_ID: *byte = &c->isdbt_sb_subchannel; break;
    case DTV_ISDBT_SB_SEGMENT_IDX: *word = &c->isdbt_sb_segment_idx; break;
    case DTV_ISDBT_SB_SEGMENT_COUNT: *word = &c->isdbt_sb_segment_count; break;
    case DTV_CODE_RATE_HP: *word = &c->code_rate_HP; break;
    case DTV_CODE_RATE_LP: *word = &c->code_rate_LP; break;
    case DTV_GUARD_INTERVAL: *word = &c->guard_interval; break;
    case DTV_TRANSMISSION_MODE: *word = &c->transmission_mode; break;
    case DTV_HIERARCHY: *word = &c->hierarchy; break;
    case DTV_ISDBT_LAYER_ENABLED: *byte = &c->isdbt_layer_enabled; break;
    case DTV_STREAM_ID:
    case DTV_ISDBS_TS_ID_LEGACY: *word = &c->stream_id; break;
    case DTV_SETTING_60: *word = &c->setting_60; break;
    case DTV_LNA: *word = &c->lna; break;
    default:
        if (cmd >= 23 && cmd <= 34) {
            *word = layer_field(c, cmd, byte);
            break;
        }
        if (cmd >= DTV_SETTING_FIRST && cmd <= DTV_SETTING_LAST) {
            *byte = &c->settings[cmd - DTV_SETTING_FIRST];
            break;
        }
        return false;
    }
    return true;
}

void set_diseqc_state(dvb_frontend_private* fepriv)
{
    fepriv->state = FESTATE_DISEQC;
    fepriv->status = 0;
}

int fe_legacy_ioctl(file* f, unsigned int cmd, void* parg)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* fe = (dvb_frontend*)dvbdev->priv;
    dvb_frontend_private* fepriv = fepriv_of(fe);
    dtv_frontend_properties* c = &fe->dtv_property_cache;
    int err = -EOPNOTSUPP;
    unsigned long arg = (unsigned long)parg;

    switch (cmd) {
    case FE_GET_INFO: {
        auto* info = (dvb_frontend_info*)parg;
        memcpy(info, &fe->ops.info, sizeof(dvb_frontend_info));
        get_frequency_limits(fe, &info->frequency_min, &info->frequency_max);
        switch (class_of(c->delivery_system)) {
        case fe_class::qpsk: info->type = FE_QPSK; break;
        case fe_class::qam: info->type = FE_QAM; break;
        case fe_class::ofdm: info->type = FE_OFDM; break;
        case fe_class::atsc: info->type = FE_ATSC; break;
        default:
            printk(KERN_ERR "%s: doesn't know how to handle a DVBv3 call to delivery system %i\n",
                   "dvb_frontend_ioctl_legacy", c->delivery_system);
            fe->ops.info.type = FE_OFDM;
            break;
        }
        info->caps |= FE_CAN_INVERSION_AUTO;
        err = 0;
        break;
    }
    case FE_READ_STATUS: {
        auto* status = (u32*)parg;
        if (fepriv->state == FESTATE_RETUNE || fepriv->state == FESTATE_ERROR) {
            err = 0;
            *status = 0;
            break;
        }
        if (fe->ops.read_status)
            err = fe->ops.read_status(fe, status);
        break;
    }
    case FE_READ_BER:
        if (fe->ops.read_ber)
            err = fepriv->thread ? fe->ops.read_ber(fe, (u32*)parg) : -EAGAIN;
        break;
    case FE_READ_SIGNAL_STRENGTH:
        if (fe->ops.read_signal_strength)
            err = fepriv->thread ? fe->ops.read_signal_strength(fe, (u16*)parg) : -EAGAIN;
        break;
    case FE_READ_SNR:
        if (fe->ops.read_snr)
            err = fepriv->thread ? fe->ops.read_snr(fe, (u16*)parg) : -EAGAIN;
        break;
    case FE_READ_UNCORRECTED_BLOCKS:
        if (fe->ops.read_ucblocks)
            err = fepriv->thread ? fe->ops.read_ucblocks(fe, (u32*)parg) : -EAGAIN;
        break;
    case FE_DISEQC_RESET_OVERLOAD:
        if (fe->ops.diseqc_reset_overload) {
            err = fe->ops.diseqc_reset_overload(fe);
            set_diseqc_state(fepriv);
        }
        break;
    case FE_DISEQC_SEND_MASTER_CMD:
        if (fe->ops.diseqc_send_master_cmd) {
            err = fe->ops.diseqc_send_master_cmd(fe, (dvb_diseqc_master_cmd*)parg);
            set_diseqc_state(fepriv);
        }
        break;
    case FE_DISEQC_SEND_BURST:
        if (fe->ops.diseqc_send_burst) {
            err = fe->ops.diseqc_send_burst(fe, (int)arg);
            set_diseqc_state(fepriv);
        }
        break;
    case FE_SET_TONE:
        if (fe->ops.set_tone) {
            err = fe->ops.set_tone(fe, (int)arg);
            fepriv->tone = (int)arg;
            set_diseqc_state(fepriv);
        }
        break;
    case FE_SET_VOLTAGE:
        if (fe->ops.set_voltage) {
            err = fe->ops.set_voltage(fe, (int)arg);
            fepriv->voltage = (int)arg;
            set_diseqc_state(fepriv);
        }
        break;
    case FE_DISHNETWORK_SEND_LEGACY_CMD:
        if (fe->ops.dishnetwork_send_legacy_command) {
            err = fe->ops.dishnetwork_send_legacy_command(fe, arg);
            set_diseqc_state(fepriv);
        } else if (fe->ops.set_voltage) {
            // A start bit and eight data bits, least significant first,
            // signalled by voltage changes 8 ms apart after a 32 ms lead.
            unsigned long swcmd = ((arg & 0xff) << 1);
            timeval nexttime, tv[10];
            if (dvb_frontend_debug)
                printk("%s switch command: 0x%04lx\n", "dvb_frontend_ioctl_legacy", swcmd);
            do_gettimeofday(&nexttime);
            if (dvb_frontend_debug)
                tv[0] = nexttime;
            fe->ops.set_voltage(fe, 1);
            dvb_frontend_sleep_until(&nexttime, 32000);
            int last = 1;
            for (int i = 0; i < 9; i++) {
                if (dvb_frontend_debug)
                    do_gettimeofday(&tv[i + 1]);
                if ((swcmd & 0x01) != (unsigned long)last) {
                    fe->ops.set_voltage(fe, last ? 0 : 1);
                    last = last ? 0 : 1;
                }
                swcmd >>= 1;
                if (i != 8)
                    dvb_frontend_sleep_until(&nexttime, 8000);
            }
            if (dvb_frontend_debug) {
                printk("%s(%d): switch delay (should be 32k followed by all 8k\n", "dvb_frontend_ioctl_legacy",
                       fe->dvb->num);
                for (int i = 1; i < 10; i++)
                    printk("%d: %d\n", i, timeval_usec_diff(tv[i - 1], tv[i]));
            }
            err = 0;
            set_diseqc_state(fepriv);
        }
        break;
    case FE_DISEQC_RECV_SLAVE_REPLY:
        if (fe->ops.diseqc_recv_slave_reply)
            err = fe->ops.diseqc_recv_slave_reply(fe, (dvb_diseqc_slave_reply*)parg);
        break;
    case FE_ENABLE_HIGH_LNB_VOLTAGE:
        if (fe->ops.enable_high_lnb_voltage)
            err = fe->ops.enable_high_lnb_voltage(fe, (long)arg);
        break;
    case FE_SET_FRONTEND:
        err = set_delivery_system(fe, SYS_UNDEFINED);
        if (err)
            break;
        err = legacy_to_cache(fe, (dvb_frontend_parameters*)parg);
        if (err)
            break;
        err = dtv_set_frontend(fe);
        break;
    case FE_GET_EVENT:
        err = get_event(fe, (dvb_frontend_event*)parg, f->f_flags);
        break;
    case FE_GET_FRONTEND:
        if (fe->ops.get_frontend) {
            err = fe->ops.get_frontend(fe);
            if (err >= 0)
                fe_cache_to_legacy(fe, (dvb_frontend_parameters*)parg);
        } else {
            err = 0;
        }
        break;
    case FE_SET_FRONTEND_TUNE_MODE:
        fepriv->tune_mode_flags = arg;
        err = 0;
        break;
    }
    return err;
}

int dtv_property_process_set(dvb_frontend* fe, dtv_property* tvp, file* f)
{
    dtv_frontend_properties* c = &fe->dtv_property_cache;
    if (fe->ops.set_property) {
        int r = fe->ops.set_property(fe, tvp);
        if (r < 0)
            return r;
    }
    u32 cmd = tvp->cmd;
    switch (cmd) {
    case DTV_TUNE:
        c->state = DTV_TUNE_STATE_TUNE;
        return dtv_set_frontend(fe);
    case DTV_CLEAR:
        clear_cache(fe);
        return 0;
    case DTV_VOLTAGE:
        c->voltage = tvp->u.data;
        return fe_legacy_ioctl(f, FE_SET_VOLTAGE, (void*)(unsigned long)c->voltage);
    case DTV_TONE:
        c->sectone = tvp->u.data;
        return fe_legacy_ioctl(f, FE_SET_TONE, (void*)(unsigned long)c->sectone);
    case DTV_DELIVERY_SYSTEM:
        return set_delivery_system(fe, tvp->u.data);
    case DTV_LNA:
        c->lna = tvp->u.data;
        return fe->ops.set_lna ? fe->ops.set_lna(fe) : 0;
    case DTV_API_VERSION:
    case DTV_ENUM_DELSYS:
        return -EINVAL;
    default:
        break;
    }
    if (cmd >= DTV_SETTING_FIRST && cmd <= DTV_SETTING_LAST && !setting_settable(cmd))
        return -EINVAL;
    u32* word;
    u8* byte;
    if (!cache_field(c, cmd, &word, &byte))
        return -EINVAL;
    if (word)
        *word = tvp->u.data;
    else
        *byte = (u8)tvp->u.data;
    return 0;
}

int dtv_property_process_get(dvb_frontend* fe, dtv_property* tvp)
{
    dtv_frontend_properties* c = &fe->dtv_property_cache;
    u32 cmd = tvp->cmd;
    switch (cmd) {
    case DTV_API_VERSION:
        tvp->u.data = 0x050a;
        break;
    case DTV_ENUM_DELSYS: {
        int n = delsys_count(fe);
        for (int i = 0; i < n; i++)
            tvp->u.buffer.data[i] = fe->ops.delsys[i];
        tvp->u.buffer.len = n;
        break;
    }
    default:
        if (cmd >= DTV_STAT_FIRST && cmd <= DTV_STAT_LAST) {
            memcpy(&tvp->u.st, &c->stats[cmd - DTV_STAT_FIRST], sizeof(dtv_fe_stats));
            break;
        }
        u32* word;
        u8* byte;
        if (!cache_field(c, cmd, &word, &byte))
            return -EINVAL;
        tvp->u.data = word ? *word : *byte;
        break;
    }
    if (fe->ops.get_property) {
        int r = fe->ops.get_property(fe, tvp);
        if (r < 0)
            return r;
    }
    if (tvp->cmd < 1 || tvp->cmd > 69)
        printk(KERN_WARNING "%s: tvp.cmd = 0x%08x undefined\n", "dtv_property_dump", tvp->cmd);
    return 0;
}

int fe_property_ioctl(file* f, unsigned int cmd, void* parg)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* fe = (dvb_frontend*)dvbdev->priv;
    dvb_frontend_private* fepriv = fepriv_of(fe);
    auto* tvps = (dtv_properties*)parg;
    if (tvps->num == 0 || tvps->num > DTV_IOCTL_MAX_MSGS)
        return -EINVAL;
    size_t size = tvps->num * sizeof(dtv_property);
    auto* tvp = (dtv_property*)kmalloc(size, GFP_KERNEL);
    if (!tvp)
        return -ENOMEM;
    if (copy_from_user(tvp, tvps->props, size)) {
        kfree(tvp);
        return -EFAULT;
    }
    int err = 0;
    if (cmd == FE_SET_PROPERTY) {
        for (u32 i = 0; i < tvps->num; i++) {
            err = dtv_property_process_set(fe, tvp + i, f);
            if (err < 0)
                break;
            tvp[i].result = err;
        }
    } else {
        if (fepriv->state != FESTATE_IDLE && fe->ops.get_frontend) {
            err = fe->ops.get_frontend(fe);
            if (err < 0) {
                kfree(tvp);
                return err;
            }
        }
        for (u32 i = 0; i < tvps->num; i++) {
            err = dtv_property_process_get(fe, tvp + i);
            if (err < 0)
                break;
            tvp[i].result = 0;
        }
        if (err >= 0 && copy_to_user(tvps->props, tvp, size))
            err = -EFAULT;
    }
    kfree(tvp);
    return err;
}

int dvb_frontend_ioctl(file* f, unsigned int cmd, void* parg)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* fe = (dvb_frontend*)dvbdev->priv;
    dvb_frontend_private* fepriv = fepriv_of(fe);
    if (down_interruptible(&fepriv->sem))
        return -ERESTARTSYS;
    if (fepriv->exit != DVB_FE_NO_EXIT) {
        up(&fepriv->sem);
        return -ENODEV;
    }
    if ((f->f_flags & O_ACCMODE) == O_RDONLY &&
        (dvb_ioc::dir(cmd) != dvb_ioc::READ || cmd == FE_GET_EVENT || cmd == FE_DISEQC_RECV_SLAVE_REPLY)) {
        up(&fepriv->sem);
        return -EPERM;
    }
    int err;
    if (cmd == FE_SET_PROPERTY || cmd == FE_GET_PROPERTY) {
        err = fe_property_ioctl(f, cmd, parg);
    } else {
        fe->dtv_property_cache.state = DTV_TUNE_STATE_UNDEFINED;
        err = fe_legacy_ioctl(f, cmd, parg);
    }
    up(&fepriv->sem);
    return err;
}

unsigned int dvb_frontend_poll(file* f, poll_table* wait)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* fe = (dvb_frontend*)dvbdev->priv;
    dvb_frontend_private* fepriv = fepriv_of(fe);
    poll_wait(f, &fepriv->events.wait_queue, wait);
    if (fepriv->events.eventw != fepriv->events.eventr)
        return POLLIN | POLLRDNORM | POLLPRI;
    return 0;
}

int dvb_frontend_open(inode* ino, file* f)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* fe = (dvb_frontend*)dvbdev->priv;
    dvb_frontend_private* fepriv = fepriv_of(fe);
    dvb_adapter* adapter = fe->dvb;
    bool mfe_locked = false;
    int ret;

    if (fepriv->exit == DVB_FE_DEVICE_REMOVED)
        return -ENODEV;

    if (adapter->mfe_shared) {
        mutex_lock(&adapter->mfe_lock);
        mfe_locked = true;
        if (!adapter->mfe_dvbdev) {
            adapter->mfe_dvbdev = dvbdev;
        } else if (adapter->mfe_dvbdev != dvbdev) {
            dvb_device* mfedev = adapter->mfe_dvbdev;
            auto* mfe = (dvb_frontend*)mfedev->priv;
            dvb_frontend_private* mfepriv = fepriv_of(mfe);
            int mferetry = dvb_mfe_wait_time << 1;
            mutex_unlock(&adapter->mfe_lock);
            while (mferetry-- && (mfedev->users != -1 || mfepriv->thread)) {
                if (msleep_interruptible(500))
                    if (signal_pending(current))
                        return -EINTR;
            }
            mutex_lock(&adapter->mfe_lock);
            if (adapter->mfe_dvbdev != dvbdev) {
                mfedev = adapter->mfe_dvbdev;
                mfe = (dvb_frontend*)mfedev->priv;
                mfepriv = fepriv_of(mfe);
                if (mfedev->users != -1 || mfepriv->thread) {
                    mutex_unlock(&adapter->mfe_lock);
                    return -EBUSY;
                }
                adapter->mfe_dvbdev = dvbdev;
            }
        }
    }

    if (dvbdev->users == -1 && fe->ops.ts_bus_ctrl) {
        ret = fe->ops.ts_bus_ctrl(fe, 1);
        if (ret < 0)
            goto err0;
        fepriv->reinitialise = 1;
    }
    ret = dvb_generic_open(ino, f);
    if (ret < 0)
        goto err1;
    if ((f->f_flags & O_ACCMODE) != O_RDONLY) {
        fepriv->tune_mode_flags &= ~FE_TUNE_MODE_ONESHOT;
        fepriv->tone = -1;
        fepriv->voltage = -1;
        ret = start_thread(fe);
        if (ret)
            goto err2;
        fepriv->events.eventr = fepriv->events.eventw = 0;
    }
    if (mfe_locked)
        mutex_unlock(&adapter->mfe_lock);
    return ret;

err2:
    dvb_generic_release(ino, f);
err1:
    if (dvbdev->users == -1 && fe->ops.ts_bus_ctrl)
        fe->ops.ts_bus_ctrl(fe, 0);
err0:
    if (mfe_locked)
        mutex_unlock(&adapter->mfe_lock);
    return ret;
}

int dvb_frontend_release(inode* ino, file* f)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* fe = (dvb_frontend*)dvbdev->priv;
    dvb_frontend_private* fepriv = fepriv_of(fe);
    if ((f->f_flags & O_ACCMODE) != O_RDONLY) {
        fepriv->release_jiffies = jiffies;
        smp_mb();
    }
    int ret = dvb_generic_release(ino, f);
    if (dvbdev->users == -1) {
        wake_up(&fepriv->wait_queue);
        if (fepriv->exit != DVB_FE_NO_EXIT) {
            dvb_detach_fops(f);
            wake_up(&dvbdev->wait_queue);
        }
        if (fe->ops.ts_bus_ctrl)
            fe->ops.ts_bus_ctrl(fe, 0);
    }
    return ret;
}

loff_t fe_noop_llseek(file*, loff_t, int) { return 0; }

const file_operations dvb_frontend_fops = {
    .owner = THIS_MODULE,
    .llseek = fe_noop_llseek,
    .poll = dvb_frontend_poll,
    .unlocked_ioctl = dvb_generic_ioctl,
    .open = dvb_frontend_open,
    .release = dvb_frontend_release,
};

} // namespace

namespace dvbfe {
const dvb_device frontend_node_template = {
    .fops = &dvb_frontend_fops,
    .readers = (~0) - 1,
    .writers = 1,
    .users = ~0,
    .kernel_ioctl = dvb_frontend_ioctl,
};
}  // namespace dvbfe
