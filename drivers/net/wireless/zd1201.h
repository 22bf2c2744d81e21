// The USB 802.11b adapter: its request/response protocol of commands and
// numbered configuration records (RIDs) over bulk endpoints, and the driver
// record the wireless-extension handlers share with the core of the driver.
#pragma once

#include <drelm/list.h>
#include <drelm/netdevice.h>
#include <drelm/usb.h>
#include <drelm/wait.h>
#include <drelm/ieee80211.h>
#include <drelm/wireless.h>

#define ARPHRD_IEEE80211 801

#define ZD1201_NUMKEYS 4
#define ZD1201_MAXKEYLEN 13
#define ZD1201_MAXMULTI 16
#define ZD1201_FRAGMAX 2500
#define ZD1201_FRAGMIN 256
#define ZD1201_RTSMAX 2500
#define ZD1201_RXSIZE 3000

#define ZD1201_USB_CMDREQ 0
#define ZD1201_USB_RESREQ 1

#define ZD1201_CMDCODE_INIT 0x00
#define ZD1201_CMDCODE_ENABLE 0x01
#define ZD1201_CMDCODE_DISABLE 0x02
#define ZD1201_CMDCODE_ALLOC 0x0a
#define ZD1201_CMDCODE_INQUIRE 0x11
#define ZD1201_CMDCODE_SETRXRID 0x17
#define ZD1201_CMDCODE_ACCESS 0x21

#define ZD1201_PACKET_EVENTSTAT 0x0
#define ZD1201_PACKET_RXDATA 0x1
#define ZD1201_PACKET_INQUIRE 0x2
#define ZD1201_PACKET_RESOURCE 0x3

#define ZD1201_ACCESSBIT 0x0100

#define ZD1201_RID_CNFPORTTYPE 0xfc00
#define ZD1201_RID_CNFOWNMACADDR 0xfc01
#define ZD1201_RID_CNFDESIREDSSID 0xfc02
#define ZD1201_RID_CNFOWNCHANNEL 0xfc03
#define ZD1201_RID_CNFOWNSSID 0xfc04
#define ZD1201_RID_CNFMAXDATALEN 0xfc07
#define ZD1201_RID_CNFPMENABLED 0xfc09
#define ZD1201_RID_CNFPMEPS 0xfc0a
#define ZD1201_RID_CNFMAXSLEEPDURATION 0xfc0c
#define ZD1201_RID_CNFDEFAULTKEYID 0xfc23
#define ZD1201_RID_CNFDEFAULTKEY0 0xfc24
#define ZD1201_RID_CNFWEBFLAGS 0xfc28
#define ZD1201_RID_CNFAUTHENTICATION 0xfc2a
#define ZD1201_RID_CNFMAXASSOCSTATIONS 0xfc2b
#define ZD1201_RID_CNFHOSTAUTH 0xfc2e
#define ZD1201_RID_CNFGROUPADDRESS 0xfc80
#define ZD1201_RID_CNFFRAGTHRESHOLD 0xfc82
#define ZD1201_RID_CNFRTSTHRESHOLD 0xfc83
#define ZD1201_RID_TXRATECNTL 0xfc84
#define ZD1201_RID_PROMISCUOUSMODE 0xfc85
#define ZD1201_RID_AUTHENTICATESTA 0xfce3
#define ZD1201_RID_CURRENTBSSID 0xfd42
#define ZD1201_RID_COMMSQUALITY 0xfd43
#define ZD1201_RID_CURRENTTXRATE 0xfd44
#define ZD1201_RID_NUMTXBUFFERS 0xfda0

#define ZD1201_INF_LINKSTATUS 0xf200
#define ZD1201_INF_ASSOCSTATUS 0xf201
#define ZD1201_INF_AUTHREQ 0xf202
#define ZD1201_INF_SCANRESULTS 0xf101

#define ZD1201_CNFAUTHENTICATION_OPENSYSTEM 0x0001
#define ZD1201_CNFAUTHENTICATION_SHAREDKEY 0x0002
#define ZD1201_CNFAUTHENTICATION_LEAP 0x0003

#define ZD1201_RATEB1 1
#define ZD1201_RATEB2 2
#define ZD1201_RATEB5 4
#define ZD1201_RATEB11 8

#define ZD1201_PORTTYPE_IBSS 0
#define ZD1201_PORTTYPE_BSS 1
#define ZD1201_PORTTYPE_WDS 2
#define ZD1201_PORTTYPE_PSEUDOIBSS 3
#define ZD1201_PORTTYPE_HOSTAP 6

struct zd1201 {
    usb_device* usb;
    net_device* dev;
    iw_statistics iwstats;
    int endp_in;
    int endp_out;
    int endp_out2;
    urb* rx_urb;
    urb* tx_urb;
    unsigned char rxdata[ZD1201_RXSIZE];
    int rxlen;
    wait_queue_head rxdataq;
    int rxdatas;
    int rxinfo;  // the response buffer holds an assembled information frame
    list_head fraglist;
    unsigned char txdata[ZD1201_RXSIZE];
    int ap;
    char essid[IW_ESSID_MAX_SIZE + 1];
    int essidlen;
    int mac_enabled;
    int was_enabled;
    int monitor;
    int encode_enabled;
    int encode_restricted;
    unsigned char encode_keys[ZD1201_NUMKEYS][ZD1201_MAXKEYLEN];
    int encode_keylen[ZD1201_NUMKEYS];
};

struct zd1201_frag {
    list_head fnode;
    int seq;
    sk_buff* skb;
};

int zd1201_docmd(zd1201* zd, int cmd, int parm0, int parm1, int parm2);
int zd1201_setconfig(zd1201* zd, int rid, const void* buf, int len, int wait);
int zd1201_getconfig(zd1201* zd, int rid, void* riddata, unsigned int riddatalen);
int zd1201_enable(zd1201* zd);
int zd1201_disable(zd1201* zd);
int zd1201_join(zd1201* zd, const char* essid, int essidlen);

// How long a command or record access waits for the adapter's answer.
constexpr unsigned int ZD1201_ANSWER_MS = 2000;
bool zd1201_wait_answer(zd1201* zd);

static inline u16 le16_of(const u8* p) { return p[0] | p[1] << 8; }

static inline int zd1201_getconfig16(zd1201* zd, int rid, short* val)
{
    u8 b[2];
    int err = zd1201_getconfig(zd, rid, b, 2);
    if (!err)
        *val = (short)(b[0] | b[1] << 8);
    return err;
}

static inline int zd1201_setconfig16(zd1201* zd, int rid, short val)
{
    u8 b[2] = {(u8)(val & 0xff), (u8)((u16)val >> 8)};
    return zd1201_setconfig(zd, rid, b, 2, 1);
}

extern const struct iw_handler_def zd1201_iw_handlers;
