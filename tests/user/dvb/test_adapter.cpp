// A software digital-TV card for the user test image: adapter 0 with the
// software demultiplexer (a memory input and a "hardware" input), the demux
// and DVR nodes, a satellite frontend whose transponder sits at 1234 MHz,
// one CAM slot holding a module that echoes every message, and the network
// node.  Transport streams reach the demultiplexer through the DVR node.
#include <drelm/dvb/dmxdev.h>
#include <drelm/dvb/dvb_ca_en50221.h>
#include <drelm/dvb/dvb_demux.h>
#include <drelm/dvb/dvb_net.h>
#include <drelm/dvb/frontend.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/printk.h>
#include <drelm/string.h>

namespace {

dvb_adapter adapter;
dvb_demux demux;
dmxdev dmxdev_rec;
dmx_frontend mem_fe, hw_fe;
dvb_frontend fe;
dvb_ca_en50221 ca;
dvb_net net;

int feed_hook(dvb_demux_feed*) { return 0; }
int decoder_packets;
int write_to_decoder(dvb_demux_feed*, const u8*, size_t) { return ++decoder_packets, 0; }

// ---- Frontend ----

constexpr u32 TRANSPONDER_KHZ = 1234000;
u32 tuned_khz;
int voltage = -1, tone = -1;

int fe_set_frontend(dvb_frontend* f)
{
    tuned_khz = f->dtv_property_cache.frequency;
    return 0;
}

int fe_read_status(dvb_frontend*, u32* status)
{
    *status = tuned_khz == TRANSPONDER_KHZ ? 0x1f : 0x01;
    return 0;
}

int fe_read_ber(dvb_frontend*, u32* ber) { return *ber = 7, 0; }
int fe_read_snr(dvb_frontend*, u16* snr) { return *snr = 0x1234, 0; }
int fe_set_voltage(dvb_frontend*, int v) { return voltage = v, 0; }
int fe_set_tone(dvb_frontend*, int t) { return tone = t, 0; }
int fe_get_frontend(dvb_frontend* f)
{
    f->dtv_property_cache.frequency = tuned_khz;
    return 0;
}

// ---- The echoing module ----

// Card information: device tuples, version, manufacturer, configuration
// (base 0x200, DVB_CI_V1.00), a table entry naming host and module, end.
constexpr u8 cis[] = {
    0x1D, 4, 0x00, 0xDB, 0x08, 0xFF,
    0x1C, 3, 0x00, 0x08, 0xFF,
    0x15, 5, 0x05, 0x00, 'Q', 'R', 0x00,
    0x20, 4, 0x34, 0x12, 0x78, 0x56,
    0x1A, 20, 0x01, 0x0F, 0x00, 0x02, 0xC0, 0x0E, 0x41, 0x02,
    'D', 'V', 'B', '_', 'C', 'I', '_', 'V', '1', '.', '0', '0',
    0x1B, 33, 0x0F, 0x00, 'D', 'V', 'B', '_', 'H', 'O', 'S', 'T', 0x00,
    'D', 'V', 'B', '_', 'C', 'I', '_', 'M', 'O', 'D', 'U', 'L', 'E', 0x00,
    0, 0, 0, 0, 0, 0, 0, 0,
    0xFF,
};

// Fragments waiting to be offered to the host, one at a time.
struct cam_fragment {
    u8 data[520];
    int len;
};
cam_fragment cam_queue[4];
int cam_qhead, cam_qcount;

void cam_queue_fragment(const u8* data, int len)
{
    if (cam_qcount == 4)
        return;
    cam_fragment* f = &cam_queue[(cam_qhead + cam_qcount++) % 4];
    memcpy(f->data, data, len);
    f->len = len;
}

struct cam_state {
    u8 config;
    bool size_write;
    u8 out[1024];
    int out_len, out_pos;
    u8 in[1024];
    int in_len, in_pos;
    int link_size;
} cam;

void cam_offer_next()
{
    if (cam.out_len || !cam_qcount)
        return;
    cam_fragment* f = &cam_queue[cam_qhead];
    memcpy(cam.out, f->data, f->len);
    cam.out_len = f->len;
    cam.out_pos = 0;
    cam_qhead = (cam_qhead + 1) % 4;
    cam_qcount--;
}

int cam_read_attr(dvb_ca_en50221*, int, int address)
{
    if (address == 0x200)
        return cam.config;
    size_t i = address / 2;
    return i < sizeof(cis) ? cis[i] : 0xFF;
}

int cam_write_attr(dvb_ca_en50221*, int, int address, u8 value)
{
    if (address == 0x200)
        cam.config = value;
    return 0;
}

int cam_read_ctrl(dvb_ca_en50221*, int, u8 reg)
{
    switch (reg) {
    case 0:
        if (cam.out_pos < cam.out_len) {
            u8 b = cam.out[cam.out_pos++];
            if (cam.out_pos == cam.out_len) {
                cam.out_len = cam.out_pos = 0;
                cam_offer_next();
            }
            return b;
        }
        return 0;
    case 1:
        return 0x40 | (cam.out_len ? 0x80 : 0);
    case 2:
        return cam.out_len & 0xff;
    default:
        return cam.out_len >> 8;
    }
}

int cam_write_ctrl(dvb_ca_en50221*, int, u8 reg, u8 value)
{
    switch (reg) {
    case 0:
        if (cam.in_pos < cam.in_len && cam.in_pos < (int)sizeof(cam.in))
            cam.in[cam.in_pos++] = value;
        if (cam.in_pos == cam.in_len) {
            if (cam.size_write) {
                cam.link_size = cam.in[0] << 8 | cam.in[1];
                cam.size_write = false;
            } else if (cam.in[0] == 0x20) {
                // Connection 0x20 is answered by two messages whose
                // fragments interleave: 0x21 "x" "z" around 0x20 "y".
                const u8 f1[3] = {0x21, 0x80, 'x'}, f2[3] = {0x20, 0x00, 'y'}, f3[3] = {0x21, 0x00, 'z'};
                cam_queue_fragment(f1, 3);
                cam_queue_fragment(f2, 3);
                cam_queue_fragment(f3, 3);
            } else {
                cam_queue_fragment(cam.in, cam.in_len);
            }
            cam_offer_next();
            cam.in_len = cam.in_pos = 0;
        }
        break;
    case 1:
        // The size written after a size-write command is the link size,
        // whatever command frames the transfer itself.
        if (value & 0x02)
            cam.size_write = true;
        // A size read offers the module's buffer size, larger than the
        // host's 512 bytes.
        if (value & 0x04) {
            cam.out[0] = 0x04;
            cam.out[1] = 0x00;
            cam.out_len = 2;
            cam.out_pos = 0;
        }
        break;
    case 2:
        cam.in_len = (cam.in_len & 0xff00) | value;
        cam.in_pos = 0;
        break;
    default:
        cam.in_len = (cam.in_len & 0xff) | value << 8;
        cam.in_pos = 0;
        break;
    }
    return 0;
}

int cam_slot(dvb_ca_en50221*, int) { return 0; }
int cam_poll(dvb_ca_en50221*, int, int) { return 1 | 4; }

int __init test_adapter_init()
{
    const short nums[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int num = dvb_register_adapter(&adapter, "Drelm test adapter", nullptr, nullptr, nums);
    if (num < 0)
        return num;
    const u8 mac[6] = {0x02, 0x44, 0x56, 0x42, 0x00, 0x01};
    memcpy(adapter.proposed_mac, mac, 6);

    demux.filternum = 32;
    demux.feednum = 32;
    demux.start_feed = feed_hook;
    demux.stop_feed = feed_hook;
    demux.write_to_decoder = write_to_decoder;
    int err = dvb_dmx_init(&demux);
    if (err)
        return err;
    mem_fe.source = DMX_MEMORY_FE;
    hw_fe.source = 1;
    demux.dmx.add_frontend(&demux.dmx, &mem_fe);
    demux.dmx.add_frontend(&demux.dmx, &hw_fe);
    demux.dmx.connect_frontend(&demux.dmx, &hw_fe);

    dmxdev_rec.filternum = 16;
    dmxdev_rec.demux = &demux.dmx;
    err = dvb_dmxdev_init(&dmxdev_rec, &adapter);
    if (err)
        return err;

    strcpy(fe.ops.info.name, "Drelm test frontend");
    fe.ops.info.type = 0;
    fe.ops.info.frequency_min = 950000;
    fe.ops.info.frequency_max = 2150000;
    fe.ops.info.symbol_rate_min = 1000000;
    fe.ops.info.symbol_rate_max = 45000000;
    fe.ops.delsys[0] = SYS_DVBS2;
    fe.ops.delsys[1] = SYS_DVBS;
    fe.ops.set_frontend = fe_set_frontend;
    fe.ops.get_frontend = fe_get_frontend;
    fe.ops.read_status = fe_read_status;
    fe.ops.read_ber = fe_read_ber;
    fe.ops.read_snr = fe_read_snr;
    fe.ops.set_voltage = fe_set_voltage;
    fe.ops.set_tone = fe_set_tone;
    err = dvb_register_frontend(&adapter, &fe);
    if (err)
        return err;

    ca.read_attribute_mem = cam_read_attr;
    ca.write_attribute_mem = cam_write_attr;
    ca.read_cam_control = cam_read_ctrl;
    ca.write_cam_control = cam_write_ctrl;
    ca.slot_reset = cam_slot;
    ca.slot_shutdown = cam_slot;
    ca.slot_ts_enable = cam_slot;
    ca.poll_slot_status = cam_poll;
    err = dvb_ca_en50221_init(&adapter, &ca, 0, 1);
    if (err)
        return err;

    return dvb_net_init(&adapter, &net, &demux.dmx);
}
late_initcall(test_adapter_init);

} // namespace
