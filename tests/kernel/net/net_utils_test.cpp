// Address parsing of IPv4, IPv6 and Ethernet text, incremental checksum
// updates and the walk of a sender's control records.
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/skbuff.h>
#include <drelm/socket.h>
#include <drelm/string.h>
#include <net/ip.h>

namespace {

KTEST_STAGE(KTEST_LATE, net_utils, in6_pton_forms)
{
    const struct {
        const char* text;
        bool ok;
        u8 want[16];
    } cases[] = {
        {"::1", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"fe80::1:2", true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}},
        {"::ffff:1.2.3.4", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
        {"1:2:3:4:5:6:7:8", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"1:2:3:4:5:6:1.2.3.4", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
        {"1:2:3:4:5:6:7::", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
        {"::", true, {}},
        {"00001::", true, {0, 1}},
        {"1:2:3:4:5:6:7:8:9", false, {}},
        {"1:2:3:4:5:6:7:8::", false, {}},
        {"1::2::3", false, {}},
        {":1:2:3:4:5:6:7", false, {}},
        {"1:2:3:4:5:6:7:", false, {}},
        {"12345::", false, {}},
        {"1:2:3:4:5:1.2.3.4", false, {}},
        {"1:2:3:4:5:6:1.2.3.256", false, {}},
        {"g::1", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        u8 out[16];
        memset(out, 0xaa, sizeof(out));
        int r = in6_pton(c.text, -1, out, -1, nullptr);
        KEXPECT_EQ(r, c.ok ? 1 : 0);
        if (c.ok && r)
            KEXPECT_MEMEQ(out, c.want, 16);
    }
    // The delimiter ends the address; end points at it.
    u8 out[16];
    const char* end = nullptr;
    const char text[] = "fe80::1 rest";
    KEXPECT_EQ(in6_pton(text, -1, out, ' ', &end), 1);
    KEXPECT_TRUE(end == text + 7);
    // A length cuts the text short.
    KEXPECT_EQ(in6_pton("::12345", 4, out, -1, nullptr), 1);
    KEXPECT_EQ(out[15], 0x12);
}

KTEST_STAGE(KTEST_LATE, net_utils, ipv4_and_mac_text)
{
    const struct {
        const char* text;
        u8 want[4];
    } aton[] = {{"10.0.0.1", {10, 0, 0, 1}}, {"1.2", {1, 2, 0, 0}}, {"192.168.1.2\n", {192, 168, 1, 2}}};
    for (const auto& c : aton) {
        u32 a = in_aton(c.text);
        KEXPECT_MEMEQ(&a, c.want, 4);
    }

    const struct {
        const char* text;
        int delim;
        int ok;
        int end;  // where parsing stopped
    } pton[] = {
        {"1.2.3.4", -1, 1, 7},      {"192.168.1.256", -1, 0, 12}, {"1.2.3", -1, 0, 5},
        {"1.2.3.4 more", ' ', 1, 7}, {"1.2.3.4.5", -1, 0, 7},      {"1..2.3", -1, 0, 2},
        {"1.2.3.4:80", -1, 1, 7},    {"1.2.3.a", -1, 0, 6},
    };
    for (const auto& c : pton) {
        u8 out[4] = {0xaa, 0xaa, 0xaa, 0xaa};
        const char* end = nullptr;
        KEXPECT_EQ(in4_pton(c.text, -1, out, c.delim, &end), c.ok);
        KEXPECT_EQ((int)(end - c.text), c.end);
        const u8 good[4] = {1, 2, 3, 4}, untouched[4] = {0xaa, 0xaa, 0xaa, 0xaa};
        if (c.ok)
            KEXPECT_MEMEQ(out, good, 4);
        else
            KEXPECT_MEMEQ(out, untouched, 4);
    }

    const struct {
        const char* text;
        int ok;
    } mac[] = {
        {"00:11:22:33:44:55", 1}, {"00:11:22:33:44:55 trailing", 1}, {"00-11-22-33-44-55", 0},
        {"00:11:22:33:44:5", 0},  {"0:11:22:33:44:555", 0},          {"Aa:bB:cc:DD:ee:FF", 1},
    };
    for (const auto& c : mac) {
        u8 out[6] = {};
        KEXPECT_EQ(mac_pton(c.text, out), c.ok);
        if (c.ok && c.text[1] == '0') {
            const u8 want[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
            KEXPECT_MEMEQ(out, want, 6);
        }
    }
}

KTEST_STAGE(KTEST_LATE, net_utils, checksum_follows_a_replaced_address)
{
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    u32 words[4] = {0x0a000001, 0x12345678, 0x9abcdef0, 0x00ff00ff};
    __sum16 field = csum_fold(csum_partial(words, sizeof(words), 0));
    const u32 to[] = {0xc0a80105, 0x0a000001, 0xffffffff, 0};
    for (u32 addr : to) {
        skb->ip_summed = CHECKSUM_NONE;
        inet_proto_csum_replace4(&field, skb, words[0], addr, 1);
        words[0] = addr;
        KEXPECT_EQ(field, csum_fold(csum_partial(words, sizeof(words), 0)));
    }
    // Replacing an address with itself leaves the field alone.
    __sum16 before = field;
    inet_proto_csum_replace4(&field, skb, words[0], words[0], 1);
    KEXPECT_EQ(field, before);
    // A complete receive sum covers the data, checksum field included; it
    // follows the field's change.
    struct {
        u32 w0, w1;
        __sum16 field;
        u16 pad;
    } data = {0x11112222, 0x33334444, 0, 0};
    u32 pseudo[3] = {0x0a000001, data.w0, data.w1};
    data.field = csum_fold(csum_partial(pseudo, sizeof(pseudo), 0));
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = csum_partial(&data, sizeof(data), 0);
    inet_proto_csum_replace4(&data.field, skb, pseudo[0], 0x01020304, 1);
    pseudo[0] = 0x01020304;
    KEXPECT_EQ(data.field, csum_fold(csum_partial(pseudo, sizeof(pseudo), 0)));
    KEXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(&data, sizeof(data), 0)));
    // Sixteen-byte addresses.
    u32 w6[6] = {1, 2, 3, 4, 0x55, 0x66};
    field = csum_fold(csum_partial(w6, sizeof(w6), 0));
    const u32 n6[4] = {0x20010db8, 0, 0, 7};
    skb->ip_summed = CHECKSUM_NONE;
    inet_proto_csum_replace16(&field, skb, w6, n6, 1);
    memcpy(w6, n6, sizeof(n6));
    KEXPECT_EQ(field, csum_fold(csum_partial(w6, sizeof(w6), 0)));
    kfree_skb(skb);
}

// The walk of a control buffer visits each record once, forward only,
// whatever lengths the sender wrote: a record the parsers refuse (CMSG_OK
// false) ends it, so it can neither loop nor step outside the buffer.
KTEST_STAGE(KTEST_LATE, net_utils, control_record_walk_only_goes_forward)
{
    constexpr int most = 8;
    const struct {
        const char* name;
        size_t size;
        u32 lens[3];  // records laid out at their aligned lengths
        int visits;   // records the walk gives
        int ok;       // how many of them lie whole in the buffer
    } cases[] = {
        {"steps back to the start", 64, {12, 0xfffffff4}, 2, 1},
        {"steps back past two", 64, {12, 12, 0xffffffe8}, 3, 2},
        {"pads to nothing", 64, {24, 0xfffffffd}, 2, 1},
        {"length zero", 64, {12, 0}, 2, 1},
        {"past the end", 64, {24, 41}, 2, 1},
        {"unaligned then whole", 40, {13, 24}, 2, 2},
        {"buffer full of records", 24, {12, 12}, 2, 2},
        {"tail shorter than a header", 20, {16}, 1, 1},
        {"first longer than the buffer", 20, {24}, 1, 0},
    };
    for (const auto& c : cases) {
        u32 buf[16] __attribute__((aligned(4))) = {};
        size_t at = 0;
        for (u32 len : c.lens) {
            if (!len || at + sizeof(cmsghdr) > sizeof(buf))
                break;
            buf[at / 4] = len;
            at += CMSG_ALIGN(len);
        }
        msghdr msg = {};
        msg.msg_control = buf;
        msg.msg_controllen = c.size;
        int visits = 0, ok = 0;
        cmsghdr* cmsg;
        for_each_cmsghdr(cmsg, &msg)
        {
            KEXPECT_TRUE((char*)cmsg >= (char*)buf && (char*)(cmsg + 1) <= (char*)buf + c.size);
            ok += CMSG_OK(&msg, cmsg);
            if (++visits == most)
                break;
        }
        if (visits != c.visits || ok != c.ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: %d records, %d whole", c.name, visits, ok);
    }
}

}  // namespace
