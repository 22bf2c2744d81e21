// Packet sockets as user programs see them: the link-layer address,
// membership requests, the auxiliary record, the virtual-network header,
// the ring request and the ring headers of the three formats.
#pragma once

#include <drelm/types.h>

#define SOL_PACKET 263

#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#define PACKET_LOOPBACK 5

#define PACKET_ADD_MEMBERSHIP 1
#define PACKET_DROP_MEMBERSHIP 2
#define PACKET_RX_RING 5
#define PACKET_STATISTICS 6
#define PACKET_COPY_THRESH 7
#define PACKET_AUXDATA 8
#define PACKET_ORIGDEV 9
#define PACKET_VERSION 10
#define PACKET_HDRLEN 11
#define PACKET_RESERVE 12
#define PACKET_TX_RING 13
#define PACKET_LOSS 14
#define PACKET_VNET_HDR 15
#define PACKET_TIMESTAMP 17
#define PACKET_FANOUT 18
#define PACKET_TX_HAS_OFF 19

#define PACKET_MR_MULTICAST 0
#define PACKET_MR_PROMISC 1
#define PACKET_MR_ALLMULTI 2
#define PACKET_MR_UNICAST 3

#define PACKET_FANOUT_HASH 0
#define PACKET_FANOUT_LB 1
#define PACKET_FANOUT_CPU 2
#define PACKET_FANOUT_FLAG_DEFRAG 0x8000

#define TP_STATUS_KERNEL 0
#define TP_STATUS_USER 0x1
#define TP_STATUS_COPY 0x2
#define TP_STATUS_LOSING 0x4
#define TP_STATUS_CSUMNOTREADY 0x8
#define TP_STATUS_VLAN_VALID 0x10
#define TP_STATUS_BLK_TMO 0x20

#define TP_STATUS_AVAILABLE 0
#define TP_STATUS_SEND_REQUEST 1
#define TP_STATUS_SENDING 2
#define TP_STATUS_WRONG_FORMAT 4

#define TP_FT_REQ_FILL_RXHASH 0x1

#define TPACKET_ALIGNMENT 16
#define TPACKET_ALIGN(x) (((x) + TPACKET_ALIGNMENT - 1) & ~(TPACKET_ALIGNMENT - 1))

enum tpacket_versions { TPACKET_V1, TPACKET_V2, TPACKET_V3 };

#define VIRTIO_NET_HDR_F_NEEDS_CSUM 1
#define VIRTIO_NET_HDR_F_DATA_VALID 2
#define VIRTIO_NET_HDR_GSO_NONE 0
#define VIRTIO_NET_HDR_GSO_TCPV4 1
#define VIRTIO_NET_HDR_GSO_UDP 3
#define VIRTIO_NET_HDR_GSO_TCPV6 4
#define VIRTIO_NET_HDR_GSO_ECN 0x80

extern "C" {

struct packet_sockaddr {
    unsigned short sll_family;
    __be16 sll_protocol;
    int sll_ifindex;
    unsigned short sll_hatype;
    unsigned char sll_pkttype;
    unsigned char sll_halen;
    unsigned char sll_addr[8];
};
static_assert(sizeof(packet_sockaddr) == 20 && __builtin_offsetof(packet_sockaddr, sll_addr) == 12);

struct packet_sockaddr_old {
    unsigned short spkt_family;
    unsigned char spkt_device[14];
    __be16 spkt_protocol;
};
static_assert(sizeof(packet_sockaddr_old) == 18);

struct packet_membership_req {
    int mr_ifindex;
    unsigned short mr_type;
    unsigned short mr_alen;
    unsigned char mr_address[8];
};
static_assert(sizeof(packet_membership_req) == 16);

// The kernel's copy holds addresses of up to 32 bytes.
struct packet_mreq_max {
    int mr_ifindex;
    unsigned short mr_type;
    unsigned short mr_alen;
    unsigned char mr_address[32];
};
static_assert(sizeof(packet_mreq_max) == 40);

struct packet_aux {
    u32 tp_status;
    u32 tp_len;
    u32 tp_snaplen;
    u16 tp_mac;
    u16 tp_net;
    u16 tp_vlan_tci;
    u16 tp_padding;
};
static_assert(sizeof(packet_aux) == 20);

struct packet_vnet_hdr {
    u8 flags;
    u8 gso_type;
    u16 hdr_len;
    u16 gso_size;
    u16 csum_start;
    u16 csum_offset;
};
static_assert(sizeof(packet_vnet_hdr) == 10);

struct tpacket_stats {
    unsigned int tp_packets;
    unsigned int tp_drops;
};
struct tpacket_stats_v3 {
    unsigned int tp_packets;
    unsigned int tp_drops;
    unsigned int tp_freeze_q_cnt;
};

struct tpacket_req {
    unsigned int tp_block_size;
    unsigned int tp_block_nr;
    unsigned int tp_frame_size;
    unsigned int tp_frame_nr;
};
struct tpacket_req3 {
    unsigned int tp_block_size;
    unsigned int tp_block_nr;
    unsigned int tp_frame_size;
    unsigned int tp_frame_nr;
    unsigned int tp_retire_blk_tov;
    unsigned int tp_sizeof_priv;
    unsigned int tp_feature_req_word;
};
static_assert(sizeof(tpacket_req3) == 28);

struct tpacket_hdr {
    unsigned long tp_status;
    unsigned int tp_len;
    unsigned int tp_snaplen;
    unsigned short tp_mac;
    unsigned short tp_net;
    unsigned int tp_sec;
    unsigned int tp_usec;
};
static_assert(sizeof(tpacket_hdr) == 24);

struct tpacket2_hdr {
    u32 tp_status;
    u32 tp_len;
    u32 tp_snaplen;
    u16 tp_mac;
    u16 tp_net;
    u32 tp_sec;
    u32 tp_nsec;
    u16 tp_vlan_tci;
    u16 tp_padding;
};
static_assert(sizeof(tpacket2_hdr) == 28);

struct tpacket3_hdr {
    u32 tp_next_offset;
    u32 tp_sec;
    u32 tp_nsec;
    u32 tp_snaplen;
    u32 tp_len;
    u32 tp_status;
    u16 tp_mac;
    u16 tp_net;
    u32 tp_rxhash;
    u32 tp_vlan_tci;
};
static_assert(sizeof(tpacket3_hdr) == 36);

struct tpacket_block_desc {
    u32 version;
    u32 offset_to_priv;
    u32 block_status;
    u32 num_pkts;
    u32 offset_to_first_pkt;
    u32 blk_len;
    u64 seq_num __attribute__((aligned(4)));
    u32 ts_first_sec, ts_first_nsec;
    u32 ts_last_sec, ts_last_nsec;
};
static_assert(sizeof(tpacket_block_desc) == 48 && __builtin_offsetof(tpacket_block_desc, seq_num) == 24);

}  // extern "C"
