// Wireless extensions as user space sees them: the request record of the
// ioctls 0x8B00-0x8BFF, the argument forms, the range and statistics
// records, and the event stream.
#pragma once

#include <drelm/socket.h>
#include <drelm/types.h>
#include <stddef.h>

// Lays out the records that user programs and the kernel exchange through the wireless ioctls and
// the event stream. A request is an iwreq: a device name and a 16-byte union. Small values travel
// inside the union, while large records such as iw_range or iw_scan_req lie in a caller's buffer
// that an iw_point describes. Events put the same union behind a length and a code, and the IW_EV_
// sizes tell how many bytes each form takes. These layouts are a binary interface, so the asserts
// pin their sizes for 32-bit pointers.
#define WIRELESS_EXT 22

// The lowest bit gives the direction in this block: even codes set and odd codes get. SIOCSIWFREQ
// is 0x8B04 and SIOCGIWFREQ is 0x8B05, so a new pair must start on an even number.
#define SIOCSIWCOMMIT 0x8B00
#define SIOCGIWNAME 0x8B01
#define SIOCSIWNWID 0x8B02
#define SIOCGIWNWID 0x8B03
#define SIOCSIWFREQ 0x8B04
#define SIOCGIWFREQ 0x8B05
#define SIOCSIWMODE 0x8B06
#define SIOCGIWMODE 0x8B07
#define SIOCSIWSENS 0x8B08
#define SIOCGIWSENS 0x8B09
#define SIOCSIWRANGE 0x8B0A
#define SIOCGIWRANGE 0x8B0B
#define SIOCSIWPRIV 0x8B0C
#define SIOCGIWPRIV 0x8B0D
#define SIOCSIWSTATS 0x8B0E
#define SIOCGIWSTATS 0x8B0F
#define SIOCSIWSPY 0x8B10
#define SIOCGIWSPY 0x8B11
#define SIOCSIWTHRSPY 0x8B12
#define SIOCGIWTHRSPY 0x8B13
#define SIOCSIWAP 0x8B14
#define SIOCGIWAP 0x8B15
#define SIOCSIWMLME 0x8B16
#define SIOCGIWAPLIST 0x8B17
#define SIOCSIWSCAN 0x8B18
#define SIOCGIWSCAN 0x8B19
#define SIOCSIWESSID 0x8B1A
#define SIOCGIWESSID 0x8B1B
#define SIOCSIWNICKN 0x8B1C
#define SIOCGIWNICKN 0x8B1D
#define SIOCSIWRATE 0x8B20
#define SIOCGIWRATE 0x8B21
#define SIOCSIWRTS 0x8B22
#define SIOCGIWRTS 0x8B23
#define SIOCSIWFRAG 0x8B24
#define SIOCGIWFRAG 0x8B25
#define SIOCSIWTXPOW 0x8B26
#define SIOCGIWTXPOW 0x8B27
#define SIOCSIWRETRY 0x8B28
#define SIOCGIWRETRY 0x8B29
#define SIOCSIWENCODE 0x8B2A
#define SIOCGIWENCODE 0x8B2B
#define SIOCSIWPOWER 0x8B2C
#define SIOCGIWPOWER 0x8B2D
#define SIOCSIWGENIE 0x8B30
#define SIOCGIWGENIE 0x8B31
#define SIOCSIWAUTH 0x8B32
#define SIOCGIWAUTH 0x8B33
#define SIOCSIWENCODEEXT 0x8B34
#define SIOCGIWENCODEEXT 0x8B35
#define SIOCSIWPMKSA 0x8B36
// These 32 codes are left to the driver, which describes its own use of them through iw_priv_args
// records.
#define SIOCIWFIRSTPRIV 0x8BE0
#define SIOCIWLASTPRIV 0x8BFF
#define SIOCIWFIRST 0x8B00
#define SIOCIWLAST SIOCIWLASTPRIV

// Event codes start just above SIOCIWLAST, so the cmd field of an event can hold either an event
// code or an ordinary ioctl code without confusion.
#define IWEVTXDROP 0x8C00
#define IWEVQUAL 0x8C01
#define IWEVCUSTOM 0x8C02
#define IWEVREGISTERED 0x8C03
#define IWEVEXPIRED 0x8C04
#define IWEVGENIE 0x8C05
#define IWEVMICHAELMICFAILURE 0x8C06
#define IWEVASSOCREQIE 0x8C07
#define IWEVASSOCRESPIE 0x8C08
#define IWEVPMKIDCAND 0x8C09
#define IWEVFIRST 0x8C00

// An argument description packs type, fixed-size bit and count into 16 bits. One fixed integer is
// 0x4000 | 0x0800 | 1 = 0x4801; masking it gives back type 0x4000 and count 1. A count can't
// exceed 2047.
#define IW_PRIV_TYPE_MASK 0x7000
#define IW_PRIV_TYPE_NONE 0x0000
#define IW_PRIV_TYPE_BYTE 0x1000
#define IW_PRIV_TYPE_CHAR 0x2000
#define IW_PRIV_TYPE_INT 0x4000
#define IW_PRIV_TYPE_FLOAT 0x5000
#define IW_PRIV_TYPE_ADDR 0x6000
#define IW_PRIV_SIZE_FIXED 0x0800
#define IW_PRIV_SIZE_MASK 0x07FF

// The limits that size arrays in the records below are part of the binary layout. Raising
// IW_MAX_FREQUENCIES, for example, grows both iw_range and iw_scan_req and trips their asserts.
#define IW_MAX_FREQUENCIES 32
#define IW_MAX_BITRATES 32
#define IW_MAX_TXPOWER 8
#define IW_MAX_SPY 8
#define IW_MAX_AP 64
#define IW_ESSID_MAX_SIZE 32
#define IW_ENCODING_TOKEN_MAX 64
#define IW_MAX_ENCODING_SIZES 8
#define IW_SCAN_MAX_DATA 4096
#define IW_GENERIC_IE_MAX 1024
#define IW_CUSTOM_MAX 256

#define IW_MODE_AUTO 0
#define IW_MODE_ADHOC 1
#define IW_MODE_INFRA 2
#define IW_MODE_MASTER 3
#define IW_MODE_REPEAT 4
#define IW_MODE_SECOND 5
#define IW_MODE_MONITOR 6
#define IW_MODE_MESH 7

// Bits for iw_quality.updated. With IW_QUAL_DBM set, level and noise are dBm values kept in
// unsigned bytes, so -60 is stored as 196 and a reader subtracts 256.
#define IW_QUAL_QUAL_UPDATED 0x01
#define IW_QUAL_LEVEL_UPDATED 0x02
#define IW_QUAL_NOISE_UPDATED 0x04
#define IW_QUAL_ALL_UPDATED 0x07
#define IW_QUAL_DBM 0x08
#define IW_QUAL_QUAL_INVALID 0x10
#define IW_QUAL_LEVEL_INVALID 0x20
#define IW_QUAL_NOISE_INVALID 0x40

#define IW_FREQ_AUTO 0x00
#define IW_FREQ_FIXED 0x01

// The low byte is the key index and the high byte the flags. IW_ENCODE_ENABLED is zero, so it
// can't be tested with a bitwise and; enabled means that IW_ENCODE_DISABLED is clear.
#define IW_ENCODE_INDEX 0x00FF
#define IW_ENCODE_FLAGS 0xFF00
#define IW_ENCODE_MODE 0xF000
#define IW_ENCODE_DISABLED 0x8000
#define IW_ENCODE_ENABLED 0x0000
#define IW_ENCODE_RESTRICTED 0x4000
#define IW_ENCODE_OPEN 0x2000
#define IW_ENCODE_NOKEY 0x0800
#define IW_ENCODE_TEMP 0x0400

// Two independent nibbles: 0xF000 tells whether the value is a period or a timeout, 0x0F00 what is
// received. IW_POWER_ALL_R is the unicast and multicast bits together, so compare the masked
// nibble rather than test one bit.
#define IW_POWER_ON 0x0000
#define IW_POWER_TYPE 0xF000
#define IW_POWER_PERIOD 0x1000
#define IW_POWER_TIMEOUT 0x2000
#define IW_POWER_MODE 0x0F00
#define IW_POWER_UNICAST_R 0x0100
#define IW_POWER_MULTICAST_R 0x0200
#define IW_POWER_ALL_R 0x0300
#define IW_POWER_FORCE_S 0x0400
#define IW_POWER_REPEATER 0x0800

// The low byte is a number, not a set of bits. Mask with IW_TXPOW_TYPE and compare, since dBm is
// zero.
#define IW_TXPOW_TYPE 0x00FF
#define IW_TXPOW_DBM 0x0000
#define IW_TXPOW_MWATT 0x0001
#define IW_TXPOW_RELATIVE 0x0002
#define IW_TXPOW_RANGE 0x1000

#define IW_RETRY_ON 0x0000
#define IW_RETRY_TYPE 0xF000
#define IW_RETRY_LIMIT 0x1000
#define IW_RETRY_LIFETIME 0x2000
#define IW_RETRY_MODIFIER 0x00FF
#define IW_RETRY_MIN 0x0001
#define IW_RETRY_MAX 0x0002
#define IW_RETRY_RELATIVE 0x0004
#define IW_RETRY_SHORT 0x0010
#define IW_RETRY_LONG 0x0020

#define IW_SCAN_THIS_ESSID 0x0002
#define IW_SCAN_TYPE_ACTIVE 0
#define IW_SCAN_TYPE_PASSIVE 1
#define IW_SCAN_CAPA_ESSID 0x01

#define IW_MLME_DEAUTH 0
#define IW_MLME_DISASSOC 1

// The low twelve bits of the flags select one parameter by number, and the setting itself travels
// in iw_param.value.
#define IW_AUTH_INDEX 0x0FFF
#define IW_AUTH_WPA_VERSION 0
#define IW_AUTH_CIPHER_PAIRWISE 1
#define IW_AUTH_CIPHER_GROUP 2
#define IW_AUTH_KEY_MGMT 3
#define IW_AUTH_TKIP_COUNTERMEASURES 4
#define IW_AUTH_DROP_UNENCRYPTED 5
#define IW_AUTH_80211_AUTH_ALG 6
#define IW_AUTH_WPA_ENABLED 7
#define IW_AUTH_RX_UNENCRYPTED_EAPOL 8
#define IW_AUTH_ROAMING_CONTROL 9
#define IW_AUTH_PRIVACY_INVOKED 10
#define IW_AUTH_CIPHER_GROUP_MGMT 11
#define IW_AUTH_MFP 12

// Versions, ciphers and algorithms are single bits, so several can be joined: TKIP with CCMP is
// 0x0C.
#define IW_AUTH_WPA_VERSION_DISABLED 0x00000001
#define IW_AUTH_WPA_VERSION_WPA 0x00000002
#define IW_AUTH_WPA_VERSION_WPA2 0x00000004
#define IW_AUTH_CIPHER_NONE 0x00000001
#define IW_AUTH_CIPHER_WEP40 0x00000002
#define IW_AUTH_CIPHER_TKIP 0x00000004
#define IW_AUTH_CIPHER_CCMP 0x00000008
#define IW_AUTH_CIPHER_WEP104 0x00000010
#define IW_AUTH_CIPHER_AES_CMAC 0x00000020
#define IW_AUTH_KEY_MGMT_802_1X 1
#define IW_AUTH_KEY_MGMT_PSK 2
#define IW_AUTH_ALG_OPEN_SYSTEM 0x00000001
#define IW_AUTH_ALG_SHARED_KEY 0x00000002
#define IW_AUTH_ALG_LEAP 0x00000004

#define IW_ENCODE_SEQ_MAX_SIZE 8
// Plain numbers, unlike the IW_AUTH_CIPHER_ bits: CCMP is 3 here but 8 there, so the two sets
// can't be interchanged.
#define IW_ENCODE_ALG_NONE 0
#define IW_ENCODE_ALG_WEP 1
#define IW_ENCODE_ALG_TKIP 2
#define IW_ENCODE_ALG_CCMP 3
#define IW_ENCODE_ALG_PMK 4
#define IW_ENCODE_ALG_AES_CMAC 5
#define IW_ENCODE_EXT_TX_SEQ_VALID 0x00000001
#define IW_ENCODE_EXT_RX_SEQ_VALID 0x00000002
#define IW_ENCODE_EXT_GROUP_KEY 0x00000004
#define IW_ENCODE_EXT_SET_TX_KEY 0x00000008

#define IW_ENC_CAPA_WPA 0x00000001
#define IW_ENC_CAPA_WPA2 0x00000002
#define IW_ENC_CAPA_CIPHER_TKIP 0x00000004
#define IW_ENC_CAPA_CIPHER_CCMP 0x00000008

#define IW_PMKSA_ADD 1
#define IW_PMKSA_REMOVE 2
#define IW_PMKSA_FLUSH 3
#define IW_PMKID_LEN 16

#define IW_EVENT_CAPA_INDEX(cmd) ((cmd - SIOCIWFIRST) >> 5)
#define IW_EVENT_CAPA_MASK(cmd) (1 << ((cmd - SIOCIWFIRST) & 0x1F))

struct iw_param {
    s32 value;
    u8 fixed;
    u8 disabled;
    u16 flags;
};

// Describes a user buffer. Depending on the request, length counts bytes or elements, and flags
// carries the bits of that request's group.
struct iw_point {
    void* pointer;
    u16 length;
    u16 flags;
};

struct iw_freq {
    s32 m;
    s16 e;
    u8 i;
    u8 flags;
};

struct iw_quality {
    u8 qual;
    u8 level;
    u8 noise;
    u8 updated;
};

struct iw_discarded {
    u32 nwid, code, fragment, retries, misc;
};

struct iw_missed {
    u32 beacon;
};

struct iw_thrspy {
    sockaddr addr;
    iw_quality qual;
    iw_quality low;
    iw_quality high;
};
static_assert(sizeof(iw_thrspy) == 28);

struct iw_mlme {
    u16 cmd;
    u16 reason_code;
    sockaddr addr;
};
static_assert(sizeof(iw_mlme) == 20);

// The key bytes follow the fixed part at offset 40 and aren't in sizeof. A 16-byte key therefore
// needs a buffer of 56 bytes, and key_len must be checked against the buffer length before key is
// read.
struct iw_encode_ext {
    u32 ext_flags;
    u8 tx_seq[IW_ENCODE_SEQ_MAX_SIZE];
    u8 rx_seq[IW_ENCODE_SEQ_MAX_SIZE];
    sockaddr addr;
    u16 alg;
    u16 key_len;
    u8 key[];
};
static_assert(sizeof(iw_encode_ext) == 40 && offsetof(iw_encode_ext, key_len) == 38);

struct iw_pmksa {
    u32 cmd;
    sockaddr bssid;
    u8 pmkid[IW_PMKID_LEN];
};
static_assert(sizeof(iw_pmksa) == 36);

// A network name may fill all 32 bytes of essid, leaving no room for a terminator, so essid_len
// alone marks its end.
struct iw_scan_req {
    u8 scan_type;
    u8 essid_len;
    u8 num_channels;
    u8 flags;
    sockaddr bssid;
    u8 essid[IW_ESSID_MAX_SIZE];
    u32 min_channel_time;
    u32 max_channel_time;
    iw_freq channel_list[IW_MAX_FREQUENCIES];
};
static_assert(sizeof(iw_scan_req) == 316);

// All forms share the same 16 bytes, and nothing in the union records which one is in use: the
// command code decides. The name and address forms set the size, while iw_point and iw_param fill
// only the first 8 bytes.
union iwreq_data {
    char name[16];
    iw_point essid;
    iw_param nwid;
    iw_freq freq;
    iw_param sens;
    iw_param bitrate;
    iw_param txpower;
    iw_param rts;
    iw_param frag;
    u32 mode;
    iw_param retry;
    iw_point encoding;
    iw_param power;
    iw_quality qual;
    sockaddr ap_addr;
    sockaddr addr;
    iw_param param;
    iw_point data;
};
static_assert(sizeof(iwreq_data) == 16);

struct iwreq {
    char ifr_name[16];
    iwreq_data u;
};
static_assert(sizeof(iwreq) == 32);

// Two bytes of padding follow qual, which ends at offset 6, because discard needs 4-byte
// alignment. Clear the whole record before filling it, so that the padding carries no stale memory
// to user space.
struct iw_statistics {
    u16 status;
    iw_quality qual;
    iw_discarded discard;
    iw_missed miss;
};
static_assert(sizeof(iw_statistics) == 32 && offsetof(iw_statistics, discard) == 8);

// Fields must keep their order and width, as programs read them at fixed offsets. The compiler
// also pads inside the record, for instance three bytes between num_bitrates and bitrate. Each
// num_ count tells how many entries of its array are valid and must stay within the array's bound.
struct iw_range {
    u32 throughput;
    u32 min_nwid, max_nwid;
    u16 old_num_channels;
    u8 old_num_frequency;
    u8 scan_capa;
    u32 event_capa[6];
    s32 sensitivity;
    iw_quality max_qual;
    iw_quality avg_qual;
    u8 num_bitrates;
    s32 bitrate[IW_MAX_BITRATES];
    s32 min_rts, max_rts;
    s32 min_frag, max_frag;
    s32 min_pmp, max_pmp;
    s32 min_pmt, max_pmt;
    u16 pmp_flags, pmt_flags, pm_capa;
    u16 encoding_size[IW_MAX_ENCODING_SIZES];
    u8 num_encoding_sizes;
    u8 max_encoding_tokens;
    u8 encoding_login_index;
    u16 txpower_capa;
    u8 num_txpower;
    s32 txpower[IW_MAX_TXPOWER];
    u8 we_version_compiled;
    u8 we_version_source;
    u16 retry_capa;
    u16 retry_flags;
    u16 r_time_flags;
    s32 min_retry, max_retry;
    s32 min_r_time, max_r_time;
    u16 num_channels;
    u8 num_frequency;
    iw_freq freq[IW_MAX_FREQUENCIES];
    u32 enc_capa;
};
static_assert(sizeof(iw_range) == 568 && offsetof(iw_range, encoding_size) == 222 &&
              offsetof(iw_range, we_version_compiled) == 280 && offsetof(iw_range, num_channels) == 304 &&
              offsetof(iw_range, freq) == 308 && offsetof(iw_range, enc_capa) == 564);

struct iw_priv_args {
    u32 cmd;
    u16 set_args;
    u16 get_args;
    char name[16];
};
static_assert(sizeof(iw_priv_args) == 24);

// The event stream.
struct iw_event {
    // Covers this header and the payload, so a reader adds len to reach the next event. It must
    // reject a len below IW_EV_LCP_LEN, or a zero would keep it on the same event.
    u16 len;
    u16 cmd;
    iwreq_data u;
};

#define IW_EV_LCP_LEN 4
#define IW_EV_CHAR_LEN (IW_EV_LCP_LEN + 16)
#define IW_EV_UINT_LEN (IW_EV_LCP_LEN + 4)
#define IW_EV_FREQ_LEN (IW_EV_LCP_LEN + 8)
#define IW_EV_PARAM_LEN (IW_EV_LCP_LEN + 8)
#define IW_EV_ADDR_LEN (IW_EV_LCP_LEN + 16)
#define IW_EV_QUAL_LEN (IW_EV_LCP_LEN + 4)
// Header, length and flags take 8 bytes, and the data follows directly. A five-byte network name
// thus makes an event with a len of 13.
#define IW_EV_POINT_LEN (IW_EV_LCP_LEN + 4)
// A point event carries its length and flags only; the address is not sent.
#define IW_EV_POINT_OFF 4
