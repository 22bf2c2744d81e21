// The stream builder against the properties the kernel relies on.
#include "ts.h"

#include <gtest/gtest.h>

using namespace mkts;

TEST(mkts, section_crc_leaves_zero_residue)
{
    bytes s = section(0x42, true, {1, 2, 3, 4, 5});
    // Data followed by its own CRC, most significant byte first, brings the register to 0, so one
    // pass over the whole section checks it.
    EXPECT_EQ(crc32_mpeg(s), 0u);
    bytes bad = section(0x42, true, {1, 2, 3, 4, 5}, true);
    EXPECT_NE(crc32_mpeg(bad), 0u);
    // The length field holds 5 body bytes plus 4 CRC bytes, 9; the 3 header bytes make 12.
    EXPECT_EQ(((s[1] & 0x0f) << 8 | s[2]) + 3, int(s.size()));
}

TEST(mkts, packets_carry_counters_and_stuffing)
{
    stream st;
    // 300 body, 3 header and 4 CRC bytes plus the pointer make 308: 184 in the first packet, 124
    // in the second, then 60 of stuffing.
    st.sections(0x123, {section(0x42, true, bytes(300, 7))});
    const bytes& d = st.data();
    ASSERT_EQ(d.size(), 2 * 188u);
    EXPECT_EQ(d[0], 0x47);
    EXPECT_EQ(d[1], 0x41);  // PUSI and the PID's high bits
    EXPECT_EQ(d[2], 0x23);
    EXPECT_EQ(d[3] & 0x0f, 0);
    EXPECT_EQ(d[4], 0);     // pointer_field
    EXPECT_EQ(d[188 + 1], 0x01);
    EXPECT_EQ(d[188 + 3] & 0x0f, 1);
    EXPECT_EQ(d.back(), 0xFF);
}

TEST(mkts, sndu_crc_covers_header_and_payload)
{
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    bytes s = ule_sndu(mac, 0x0800, {9, 9, 9});
    EXPECT_EQ(s.size(), 4u + 6 + 3 + 4);
    EXPECT_EQ(s[0] & 0x80, 0);
    // The length leaves out the first four bytes.
    EXPECT_EQ((s[0] << 8 | s[1]), 6 + 3 + 4);
    EXPECT_EQ(crc32_mpeg(s), 0u);
    bytes d = ule_sndu(nullptr, 0x0800, {9});
    EXPECT_EQ(d[0] & 0x80, 0x80);
}

TEST(mkts, ipv4_header_checksum_verifies)
{
    bytes ip = ipv4_udp(0x0a090001, 0x0a090002, 1, 2, "x");
    // Summed with its checksum in place, an intact header folds to 0xffff.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += ip[i] << 8 | ip[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu);
}
