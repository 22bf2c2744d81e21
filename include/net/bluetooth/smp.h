// The LE Security Manager: its protocol data units on L2CAP's fixed
// channel 6, the pairing context of an LE link, and what links, L2CAP and
// management call.
#pragma once

#include <net/bluetooth/hci_core.h>

struct l2cap_conn;
struct crypto_blkcipher;
struct task_struct;

#define SMP_CMD_PAIRING_REQ 0x01
#define SMP_CMD_PAIRING_RSP 0x02
#define SMP_CMD_PAIRING_CONFIRM 0x03
#define SMP_CMD_PAIRING_RANDOM 0x04
#define SMP_CMD_PAIRING_FAIL 0x05
#define SMP_CMD_ENCRYPT_INFO 0x06
#define SMP_CMD_MASTER_IDENT 0x07
#define SMP_CMD_IDENT_INFO 0x08
#define SMP_CMD_IDENT_ADDR_INFO 0x09
#define SMP_CMD_SIGN_INFO 0x0a
#define SMP_CMD_SECURITY_REQ 0x0b

#define SMP_IO_DISPLAY_ONLY 0x00
#define SMP_IO_DISPLAY_YESNO 0x01
#define SMP_IO_KEYBOARD_ONLY 0x02
#define SMP_IO_NO_INPUT_OUTPUT 0x03
#define SMP_IO_KEYBOARD_DISPLAY 0x04

#define SMP_OOB_NOT_PRESENT 0x00
#define SMP_DIST_ENC_KEY 0x01
#define SMP_DIST_ID_KEY 0x02
#define SMP_DIST_SIGN 0x04
#define SMP_AUTH_NONE 0x00
#define SMP_AUTH_BONDING 0x01
#define SMP_AUTH_MITM 0x04
#define AUTH_REQ_MASK 0x07

#define SMP_PASSKEY_ENTRY_FAILED 0x01
#define SMP_OOB_NOT_AVAIL 0x02
#define SMP_AUTH_REQUIREMENTS 0x03
#define SMP_CONFIRM_FAILED 0x04
#define SMP_PAIRING_NOTSUPP 0x05
#define SMP_ENC_KEY_SIZE 0x06
#define SMP_CMD_NOTSUPP 0x07
#define SMP_UNSPECIFIED 0x08
#define SMP_REPEATED_ATTEMPTS 0x09

#define SMP_MIN_ENC_KEY_SIZE 7
#define SMP_MAX_ENC_KEY_SIZE 16

struct smp_cmd_pairing {
    u8 io_capability;
    u8 oob_flag;
    u8 auth_req;
    u8 max_key_size;
    u8 init_key_dist;
    u8 resp_key_dist;
} __attribute__((packed));
static_assert(sizeof(smp_cmd_pairing) == 6);
struct smp_cmd_security_req {
    u8 auth_req;
} __attribute__((packed));
struct smp_cmd_encrypt_info {
    u8 ltk[16];
} __attribute__((packed));
struct smp_cmd_master_ident {
    __le16 ediv;
    u8 rand[8];
} __attribute__((packed));
static_assert(sizeof(smp_cmd_master_ident) == 10);
struct smp_cmd_ident_info {
    u8 irk[16];
} __attribute__((packed));
struct smp_cmd_ident_addr_info {
    u8 addr_type;
    bdaddr_t bdaddr;
} __attribute__((packed));
static_assert(sizeof(smp_cmd_ident_addr_info) == 7);
struct smp_cmd_sign_info {
    u8 csrk[16];
} __attribute__((packed));

// The pairing context of an LE link.  prnd, rrnd and tk are held most
// significant byte first; preq and prsp as they went over the air.
struct smp_chan {
    l2cap_conn* conn;
    u8 preq[7];
    u8 prsp[7];
    u8 prnd[16];
    u8 rrnd[16];
    u8 pcnf[16];
    u8 tk[16];
    u8 enc_key_size;
    unsigned long smp_flags;
    crypto_blkcipher* tfm;
    work_struct confirm;
    work_struct random;
    // The thread running confirm or random, which must not wait for
    // itself when a failure there ends the pairing.
    task_struct* worker;
};

extern "C" {
int smp_conn_security(hci_conn* hcon, u8 sec_level);
int smp_sig_channel(l2cap_conn* conn, sk_buff* skb);
int smp_distribute_keys(l2cap_conn* conn, u8 force);
int smp_user_confirm_reply(hci_conn* conn, u16 mgmt_op, __le32 passkey);
void smp_chan_destroy(l2cap_conn* conn);

// The cryptographic toolbox: e (AES-128), the confirm value c1 and the
// short-term key s1, on values most significant byte first.
int smp_e(crypto_blkcipher* tfm, const u8* k, u8* r);
int smp_c1(crypto_blkcipher* tfm, const u8 k[16], const u8 r[16], const u8 preq[7], const u8 pres[7], u8 _iat,
           const bdaddr_t* ia, u8 _rat, const bdaddr_t* ra, u8 res[16]);
int smp_s1(crypto_blkcipher* tfm, const u8 k[16], const u8 r1[16], const u8 r2[16], u8 _r[16]);
}
