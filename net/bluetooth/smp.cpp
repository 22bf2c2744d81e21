// The LE Security Manager: legacy pairing of LE links (Just Works, passkey
// entry and display) over L2CAP's fixed channel 6, the confirm and
// short-term-key functions over AES-128, encryption with the short-term
// key and distribution of the long-term key.
#include <net/bluetooth/l2cap.h>
#include <net/bluetooth/mgmt.h>
#include <net/bluetooth/smp.h>

#include <drelm/crypto.h>
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/random.h>
#include <drelm/sched.h>
#include <drelm/scatterlist.h>
#include <drelm/slab.h>

namespace {

// In milliseconds. smp_send_cmd starts this time afresh with each command it sends, so it limits
// the wait for the next step and not the whole pairing.
constexpr unsigned long SMP_TIMEOUT = 30000;

// smp_chan::smp_flags.
enum { SMP_FLAG_TK_VALID = 1, SMP_FLAG_CFM_PENDING = 2, SMP_FLAG_MITM_AUTH = 3 };

// How the temporary key comes about. JUST_WORKS leaves it zero and asks nobody; JUST_CFM leaves it
// zero but asks for a yes. With CFM_PASSKEY this side shows the number, with REQ_PASSKEY its user
// types one in. OVERLAP is settled by role in tk_request.
enum : u8 {
    JUST_WORKS = 0x00,
    JUST_CFM = 0x01,
    REQ_PASSKEY = 0x02,
    CFM_PASSKEY = 0x03,
    REQ_OOB = 0x04,
    OVERLAP = 0xff,
};

// Method by the peer's IO capability (row) and ours (column).
constexpr u8 gen_method[5][5] = {
    {JUST_WORKS, JUST_CFM, REQ_PASSKEY, JUST_WORKS, REQ_PASSKEY},
    {JUST_WORKS, JUST_CFM, REQ_PASSKEY, JUST_WORKS, REQ_PASSKEY},
    {CFM_PASSKEY, CFM_PASSKEY, REQ_PASSKEY, JUST_WORKS, CFM_PASSKEY},
    {JUST_WORKS, JUST_CFM, JUST_WORKS, JUST_WORKS, JUST_CFM},
    {CFM_PASSKEY, CFM_PASSKEY, REQ_PASSKEY, JUST_WORKS, OVERLAP},
};

hci_conn* smp_hcon(l2cap_conn* conn) { return conn->hcon; }

// Turns values between packet order, least significant byte first, and the order of the cipher
// functions, most significant first. src and dst must not overlap, or bytes would be overwritten
// before they are read.
void swap128(const u8 src[16], u8 dst[16])
{
    for (int i = 0; i < 16; i++)
        dst[15 - i] = src[i];
}

void swap56(const u8 src[7], u8 dst[7])
{
    for (int i = 0; i < 7; i++)
        dst[6 - i] = src[i];
}

// A command too large for the mtu or a failed allocation sends nothing and reports nothing, and
// the timer is then left as it was.
void smp_send_cmd(l2cap_conn* conn, u8 code, u16 len, const void* data)
{
    if (L2CAP_HDR_SIZE + 1u + len > conn->mtu)
        return;
    sk_buff* skb = bt_skb_alloc(L2CAP_HDR_SIZE + 1 + len, GFP_ATOMIC);
    if (!skb)
        return;
    auto* lh = static_cast<l2cap_hdr*>(skb_put(skb, L2CAP_HDR_SIZE));
    lh->len = cpu_to_le16(1 + len);
    lh->cid = cpu_to_le16(L2CAP_CID_SMP);
    *static_cast<u8*>(skb_put(skb, 1)) = code;
    if (len)
        memcpy(skb_put(skb, len), data, len);
    skb->priority = 7;
    hci_send_acl(conn->hchan, skb, 0);
    cancel_delayed_work_sync(&conn->security_timer);
    schedule_delayed_work(&conn->security_timer, msecs_to_jiffies(SMP_TIMEOUT));
}

u8 authreq_to_seclevel(u8 authreq) { return (authreq & SMP_AUTH_MITM) ? BT_SECURITY_HIGH : BT_SECURITY_MEDIUM; }

u8 seclevel_to_authreq(u8 sec_level)
{
    switch (sec_level) {
    case BT_SECURITY_HIGH:
        return SMP_AUTH_MITM | SMP_AUTH_BONDING;
    case BT_SECURITY_MEDIUM:
        return SMP_AUTH_BONDING;
    default:
        return SMP_AUTH_NONE;
    }
}

bool pairable(const hci_conn* hcon) { return test_bit(HCI_PAIRABLE, &hcon->hdev->dev_flags); }

// Fills the request when rsp is null; otherwise req is the peer's request and rsp is filled. The
// long-term key is the one key asked for or offered, and that only while the controller is
// pairable, which also decides the bonding bit whatever authreq said.
void build_pairing_cmd(l2cap_conn* conn, smp_cmd_pairing* req, smp_cmd_pairing* rsp, u8 authreq)
{
    hci_conn* hcon = smp_hcon(conn);
    u8 dist_keys = 0;
    if (pairable(hcon)) {
        dist_keys = SMP_DIST_ENC_KEY;
        authreq |= SMP_AUTH_BONDING;
    } else {
        authreq &= ~SMP_AUTH_BONDING;
    }
    if (rsp == nullptr) {
        req->io_capability = hcon->hdev->io_capability;
        req->oob_flag = SMP_OOB_NOT_PRESENT;
        req->max_key_size = SMP_MAX_ENC_KEY_SIZE;
        req->init_key_dist = 0;
        req->resp_key_dist = dist_keys;
        req->auth_req = authreq & AUTH_REQ_MASK;
        return;
    }
    rsp->io_capability = hcon->hdev->io_capability;
    rsp->oob_flag = SMP_OOB_NOT_PRESENT;
    rsp->max_key_size = SMP_MAX_ENC_KEY_SIZE;
    rsp->init_key_dist = 0;
    // Leaves the keys both sides agree on: a peer asking for 0x07 gets 0x01 from a pairable
    // controller and 0 from any other.
    rsp->resp_key_dist = req->resp_key_dist & dist_keys;
    rsp->auth_req = authreq & AUTH_REQ_MASK;
}

// Callers pass the smaller of the two sides' sizes: with 16 here and 10 at the peer, the key has
// 10 bytes. A size out of range is not stored, and the nonzero result is a reason code for
// smp_failure.
u8 check_enc_key_size(l2cap_conn* conn, u8 max_key_size)
{
    smp_chan* smp = conn->smp_chan;
    if (max_key_size > SMP_MAX_ENC_KEY_SIZE || max_key_size < SMP_MIN_ENC_KEY_SIZE)
        return SMP_ENC_KEY_SIZE;
    smp->enc_key_size = max_key_size;
    return 0;
}

// Ends the pairing at whatever stage it is. send is false when the peer reported the failure, so
// that a failure is not answered with another. The context may be gone on return, so callers must
// not use a pointer to it afterwards.
void smp_failure(l2cap_conn* conn, u8 reason, bool send)
{
    hci_conn* hcon = smp_hcon(conn);
    if (send)
        smp_send_cmd(conn, SMP_CMD_PAIRING_FAIL, sizeof(reason), &reason);
    clear_bit(HCI_CONN_ENCRYPT_PEND, &hcon->flags);
    mgmt_auth_failed(hcon->hdev, &hcon->dst, hcon->type, hcon->dst_type, HCI_ERROR_AUTH_FAILURE);
    cancel_delayed_work_sync(&conn->security_timer);
    if (test_and_clear_bit(HCI_CONN_LE_SMP_PEND, &hcon->flags))
        smp_chan_destroy(conn);
}

int tk_request(l2cap_conn* conn, u8 remote_oob, u8 auth, u8 local_io, u8 remote_io)
{
    hci_conn* hcon = smp_hcon(conn);
    smp_chan* smp = conn->smp_chan;
    (void)remote_oob;
    // A key left by an earlier request on the same context must not count as valid for this one.
    memset(smp->tk, 0, sizeof(smp->tk));
    clear_bit(SMP_FLAG_TK_VALID, &smp->smp_flags);
    u8 method;
    // Apart from the MITM wish, this keeps both indexes inside the table: a capability of 5 or
    // more sent by the peer falls back to JUST_WORKS.
    if (!(auth & SMP_AUTH_MITM) || local_io > SMP_IO_KEYBOARD_DISPLAY || remote_io > SMP_IO_KEYBOARD_DISPLAY)
        method = JUST_WORKS;
    else
        method = gen_method[remote_io][local_io];
    if (method == JUST_CFM && !(auth & SMP_AUTH_BONDING))
        method = JUST_WORKS;
    if (method == JUST_WORKS) {
        set_bit(SMP_FLAG_TK_VALID, &smp->smp_flags);
        return 0;
    }
    if (method != JUST_CFM)
        set_bit(SMP_FLAG_MITM_AUTH, &smp->smp_flags);
    // Both sides can show and type, so the roles break the tie: the master shows, the slave types.
    if (method == OVERLAP)
        method = (hcon->link_mode & HCI_LM_MASTER) ? CFM_PASSKEY : REQ_PASSKEY;
    u32 passkey = 0;
    if (method == CFM_PASSKEY) {
        u8 key[16] = {};
        get_random_bytes(&passkey, sizeof(passkey));
        passkey %= 1000000;
        // The passkey ends up in the last bytes of tk, most significant first: 123456 is 0x1e240,
        // so tk ends in 01 e2 40 and the rest is zero. The key does not count as valid until
        // smp_user_confirm_reply marks it.
        put_unaligned_le32(passkey, key);
        swap128(key, smp->tk);
    }
    hci_dev_lock(hcon->hdev);
    int ret;
    if (method == REQ_PASSKEY)
        ret = mgmt_user_passkey_request(hcon->hdev, &hcon->dst, hcon->type, hcon->dst_type);
    else
        ret = mgmt_user_confirm_request(hcon->hdev, &hcon->dst, hcon->type, hcon->dst_type, cpu_to_le32(passkey), 0);
    hci_dev_unlock(hcon->hdev);
    return ret;
}

// The local address type is always public.
void c1_addresses(hci_conn* hcon, u8* iat, const bdaddr_t** ia, u8* rat, const bdaddr_t** ra)
{
    // The initiator's address goes into the first pair on either side, so both ends feed smp_c1
    // the same bytes and reach the same value.
    if (hcon->out) {
        *iat = 0;
        *ia = &hcon->hdev->bdaddr;
        *rat = hcon->dst_type;
        *ra = &hcon->dst;
    } else {
        *iat = hcon->dst_type;
        *ia = &hcon->dst;
        *rat = 0;
        *ra = &hcon->hdev->bdaddr;
    }
}

// Computes this side's confirm value from its own random number and sends it. It is queued only
// once the temporary key is valid, as the value depends on that key.
void confirm_work(work_struct* work)
{
    smp_chan* smp = container_of(work, smp_chan, confirm);
    l2cap_conn* conn = smp->conn;
    // Lets smp_chan_destroy see that it is called from this very work, where waiting for the work
    // to finish would never end.
    smp->worker = current;
    u8 reason = SMP_UNSPECIFIED;
    [&] {
        if (!smp->tfm) {
            // The mask shuts out asynchronous ciphers, since smp_e's callers use the result right
            // after the call. The handle stays in the context, where random_work uses it too.
            crypto_blkcipher* tfm = crypto_alloc_blkcipher("ecb(aes)", 0, ALGF_ASYNC);
            if (IS_ERR(tfm))
                return;
            smp->tfm = tfm;
        }
        u8 iat, rat, res[16];
        const bdaddr_t *ia, *ra;
        c1_addresses(conn->hcon, &iat, &ia, &rat, &ra);
        if (smp_c1(smp->tfm, smp->tk, smp->prnd, smp->preq, smp->prsp, iat, ia, rat, ra, res))
            return;
        clear_bit(SMP_FLAG_CFM_PENDING, &smp->smp_flags);
        u8 cp[16];
        swap128(res, cp);
        smp_send_cmd(conn, SMP_CMD_PAIRING_CONFIRM, sizeof(cp), cp);
        reason = 0;
    }();
    // smp_failure may have freed smp, so worker is reset only when nothing failed.
    if (reason)
        smp_failure(conn, reason, true);
    else
        smp->worker = nullptr;
}

// Checks the peer's random number, now in rrnd, against the confirm value it sent earlier, then
// derives the short-term key. The initiator starts encryption with it; the responder sends its own
// random number and stores the key for when the initiator starts.
void random_work(work_struct* work)
{
    smp_chan* smp = container_of(work, smp_chan, random);
    l2cap_conn* conn = smp->conn;
    hci_conn* hcon = conn->hcon;
    smp->worker = current;
    u8 reason = [&]() -> u8 {
        if (!smp->tfm)
            return SMP_UNSPECIFIED;
        u8 iat, rat, res[16], confirm[16];
        const bdaddr_t *ia, *ra;
        c1_addresses(hcon, &iat, &ia, &rat, &ra);
        if (smp_c1(smp->tfm, smp->tk, smp->rrnd, smp->preq, smp->prsp, iat, ia, rat, ra, res))
            return SMP_UNSPECIFIED;
        swap128(res, confirm);
        if (memcmp(smp->pcnf, confirm, sizeof(smp->pcnf))) {
            BT_ERR("Pairing failed (confirmation values mismatch)\n");
            return SMP_CONFIRM_FAILED;
        }
        u8 key[16], stk[16];
        if (hcon->out) {
            // The responder's random number comes first in smp_s1 on both sides: rrnd here, prnd
            // in the other branch. Swapped, the two ends would get different keys.
            smp_s1(smp->tfm, smp->tk, smp->rrnd, smp->prnd, key);
            swap128(key, stk);
            // Shortens the key to the agreed size. stk is least significant byte first, so the top
            // bytes become zero: for a size of 10, stk[10] to stk[15].
            memset(stk + smp->enc_key_size, 0, SMP_MAX_ENC_KEY_SIZE - smp->enc_key_size);
            if (test_and_set_bit(HCI_CONN_ENCRYPT_PEND, &hcon->flags))
                return SMP_UNSPECIFIED;
            u8 rand[8] = {};
            // A short-term key has no identifier, so ediv and rand are zero here and in the
            // responder's hci_add_ltk below.
            hci_le_start_enc(hcon, 0, rand, stk);
            hcon->enc_key_size = smp->enc_key_size;
        } else {
            u8 r[16];
            swap128(smp->prnd, r);
            // Sent after the check above, so a peer whose confirm value does not match does not
            // learn this side's random number.
            smp_send_cmd(conn, SMP_CMD_PAIRING_RANDOM, sizeof(r), r);
            smp_s1(smp->tfm, smp->tk, smp->prnd, smp->rrnd, key);
            swap128(key, stk);
            memset(stk + smp->enc_key_size, 0, SMP_MAX_ENC_KEY_SIZE - smp->enc_key_size);
            u8 rand[8] = {};
            hci_add_ltk(hcon->hdev, &hcon->dst, hcon->dst_type, HCI_SMP_STK_SLAVE, 0, 0, stk, smp->enc_key_size,
                        0, rand);
        }
        return 0;
    }();
    if (reason)
        smp_failure(conn, reason, true);
    else
        smp->worker = nullptr;
}

// Callers set HCI_CONN_LE_SMP_PEND first, which keeps a link to one pairing at a time. The context
// holds a use of the link until smp_chan_destroy, and hcon->smp_conn lets smp_user_confirm_reply
// get from the link to the pairing.
smp_chan* smp_chan_create(l2cap_conn* conn)
{
    auto* smp = static_cast<smp_chan*>(kzalloc(sizeof(smp_chan), GFP_ATOMIC));
    if (!smp)
        return nullptr;
    INIT_WORK(&smp->confirm, confirm_work);
    INIT_WORK(&smp->random, random_work);
    smp->conn = conn;
    conn->smp_chan = smp;
    conn->hcon->smp_conn = conn;
    hci_conn_use_get(conn->hcon);
    return smp;
}

// Returns 1 if encryption with a stored key was started or is already under way, and 0 if the link
// needs a pairing: there is no key, or an unauthenticated one when more than BT_SECURITY_MEDIUM is
// wanted.
int smp_ltk_encrypt(l2cap_conn* conn, u8 sec_level)
{
    hci_conn* hcon = conn->hcon;
    smp_ltk* key = hci_find_ltk_by_addr(hcon->hdev, &hcon->dst, hcon->dst_type);
    if (!key)
        return 0;
    if (sec_level > BT_SECURITY_MEDIUM && !key->authenticated)
        return 0;
    if (test_and_set_bit(HCI_CONN_ENCRYPT_PEND, &hcon->flags))
        return 1;
    hci_le_start_enc(hcon, key->ediv, key->rand, key->val);
    hcon->enc_key_size = key->enc_size;
    return 1;
}

u8 smp_pairing_req(l2cap_conn* conn, sk_buff* skb)
{
    hci_conn* hcon = conn->hcon;
    if (hcon->link_mode & HCI_LM_MASTER)
        return SMP_CMD_NOTSUPP;
    if (skb->len < sizeof(smp_cmd_pairing))
        return SMP_UNSPECIFIED;
    smp_chan* smp;
    // The context may exist already, made when this side sent a security request from
    // smp_conn_security; it is then reused.
    if (!test_and_set_bit(HCI_CONN_LE_SMP_PEND, &hcon->flags))
        smp = smp_chan_create(conn);
    else
        smp = conn->smp_chan;
    if (!smp)
        return SMP_UNSPECIFIED;
    auto* req = reinterpret_cast<smp_cmd_pairing*>(skb->data);
    // preq and prsp keep the code byte and the six bytes after it, since smp_c1 mixes both
    // commands into the confirm values: a byte the two ends saw differently makes the confirmation
    // fail.
    smp->preq[0] = SMP_CMD_PAIRING_REQ;
    memcpy(&smp->preq[1], req, sizeof(*req));
    skb_pull(skb, sizeof(*req));
    u8 auth = (req->auth_req & SMP_AUTH_BONDING) ? req->auth_req : SMP_AUTH_NONE;
    hcon->pending_sec_level = authreq_to_seclevel(auth);
    smp_cmd_pairing rsp;
    build_pairing_cmd(conn, req, &rsp, auth);
    u8 key_size = req->max_key_size < rsp.max_key_size ? req->max_key_size : rsp.max_key_size;
    if (check_enc_key_size(conn, key_size))
        return SMP_ENC_KEY_SIZE;
    get_random_bytes(smp->prnd, sizeof(smp->prnd));
    smp->prsp[0] = SMP_CMD_PAIRING_RSP;
    memcpy(&smp->prsp[1], &rsp, sizeof(rsp));
    smp_send_cmd(conn, SMP_CMD_PAIRING_RSP, sizeof(rsp), &rsp);
    if (tk_request(conn, 0, auth, rsp.io_capability, req->io_capability))
        return SMP_UNSPECIFIED;
    return 0;
}

u8 smp_pairing_rsp(l2cap_conn* conn, sk_buff* skb)
{
    hci_conn* hcon = conn->hcon;
    smp_chan* smp = conn->smp_chan;
    if (!(hcon->link_mode & HCI_LM_MASTER))
        return SMP_CMD_NOTSUPP;
    if (skb->len < sizeof(smp_cmd_pairing))
        return SMP_UNSPECIFIED;
    auto* rsp = reinterpret_cast<smp_cmd_pairing*>(skb->data);
    auto* req = reinterpret_cast<smp_cmd_pairing*>(&smp->preq[1]);
    skb_pull(skb, sizeof(*rsp));
    u8 key_size = req->max_key_size < rsp->max_key_size ? req->max_key_size : rsp->max_key_size;
    if (check_enc_key_size(conn, key_size))
        return SMP_ENC_KEY_SIZE;
    get_random_bytes(smp->prnd, sizeof(smp->prnd));
    smp->prsp[0] = SMP_CMD_PAIRING_RSP;
    memcpy(&smp->prsp[1], rsp, sizeof(*rsp));
    u8 auth = 0;
    // Bonding needs both sides, MITM protection only one: 0x01 and 0x05 give 0x05, while 0x05 and
    // 0x00 give 0x04.
    if ((req->auth_req & SMP_AUTH_BONDING) && (rsp->auth_req & SMP_AUTH_BONDING))
        auth = SMP_AUTH_BONDING;
    auth |= (req->auth_req | rsp->auth_req) & SMP_AUTH_MITM;
    if (tk_request(conn, 0, auth, req->io_capability, rsp->io_capability))
        return SMP_UNSPECIFIED;
    // Set before the key is tested. smp_user_confirm_reply goes the other way round, marking the
    // key valid and then testing this bit, so whichever comes last sees both bits and queues the
    // work.
    set_bit(SMP_FLAG_CFM_PENDING, &smp->smp_flags);
    if (test_bit(SMP_FLAG_TK_VALID, &smp->smp_flags))
        queue_work(hcon->hdev->workqueue, &smp->confirm);
    return 0;
}

u8 smp_pairing_confirm(l2cap_conn* conn, sk_buff* skb)
{
    smp_chan* smp = conn->smp_chan;
    hci_dev* hdev = conn->hcon->hdev;
    if (skb->len < sizeof(smp->pcnf))
        return SMP_UNSPECIFIED;
    memcpy(smp->pcnf, skb->data, sizeof(smp->pcnf));
    skb_pull(skb, sizeof(smp->pcnf));
    // The initiator answers the peer's confirm value with its random number. The responder answers
    // with its own confirm value, at once or, if the key is still missing, when the user has
    // replied.
    if (conn->hcon->out) {
        u8 random[16];
        swap128(smp->prnd, random);
        smp_send_cmd(conn, SMP_CMD_PAIRING_RANDOM, sizeof(random), random);
    } else if (test_bit(SMP_FLAG_TK_VALID, &smp->smp_flags)) {
        queue_work(hdev->workqueue, &smp->confirm);
    } else {
        set_bit(SMP_FLAG_CFM_PENDING, &smp->smp_flags);
    }
    return 0;
}

u8 smp_pairing_random(l2cap_conn* conn, sk_buff* skb)
{
    smp_chan* smp = conn->smp_chan;
    if (skb->len < sizeof(smp->rrnd))
        return SMP_UNSPECIFIED;
    swap128(skb->data, smp->rrnd);
    skb_pull(skb, sizeof(smp->rrnd));
    queue_work(conn->hcon->hdev->workqueue, &smp->random);
    return 0;
}

// A stored key that is strong enough makes a pairing needless. With a pairing already running the
// request is dropped without an answer.
u8 smp_security_req(l2cap_conn* conn, sk_buff* skb)
{
    hci_conn* hcon = conn->hcon;
    if (skb->len < sizeof(smp_cmd_security_req))
        return SMP_UNSPECIFIED;
    auto* rp = reinterpret_cast<smp_cmd_security_req*>(skb->data);
    hcon->pending_sec_level = authreq_to_seclevel(rp->auth_req);
    if (smp_ltk_encrypt(conn, hcon->pending_sec_level))
        return 0;
    if (test_and_set_bit(HCI_CONN_LE_SMP_PEND, &hcon->flags))
        return 0;
    smp_chan* smp = smp_chan_create(conn);
    if (!smp)
        return SMP_UNSPECIFIED;
    skb_pull(skb, sizeof(*rp));
    smp_cmd_pairing cp = {};
    build_pairing_cmd(conn, &cp, nullptr, rp->auth_req);
    smp->preq[0] = SMP_CMD_PAIRING_REQ;
    memcpy(&smp->preq[1], &cp, sizeof(cp));
    smp_send_cmd(conn, SMP_CMD_PAIRING_REQ, sizeof(cp), &cp);
    return 0;
}

// The peer's long-term key arrives in two parts. The temporary key has done its work by then, so
// tk holds the key value until smp_master_ident brings ediv and rand.
u8 smp_encrypt_info(l2cap_conn* conn, sk_buff* skb)
{
    smp_chan* smp = conn->smp_chan;
    if (skb->len < 16)
        return SMP_UNSPECIFIED;
    memcpy(smp->tk, skb->data, 16);
    skb_pull(skb, 16);
    return 0;
}

u8 smp_master_ident(l2cap_conn* conn, sk_buff* skb)
{
    smp_chan* smp = conn->smp_chan;
    hci_conn* hcon = conn->hcon;
    if (skb->len < sizeof(smp_cmd_master_ident))
        return SMP_UNSPECIFIED;
    auto* rp = reinterpret_cast<smp_cmd_master_ident*>(skb->data);
    skb_pull(skb, sizeof(*rp));
    hci_dev_lock(hcon->hdev);
    hci_add_ltk(hcon->hdev, &hcon->dst, hcon->dst_type, HCI_SMP_LTK, 1, hcon->sec_level == BT_SECURITY_HIGH,
                smp->tk, smp->enc_key_size, rp->ediv, rp->rand);
    // With force set this ends the pairing and may free smp, so the key is stored first and smp is
    // not used afterwards.
    smp_distribute_keys(conn, 1);
    hci_dev_unlock(hcon->hdev);
    return 0;
}

} // namespace

extern "C" {

int smp_e(crypto_blkcipher* tfm, const u8* k, u8* r)
{
    if (!tfm) {
        BT_ERR("tfm %p\n", tfm);
        return -EINVAL;
    }
    blkcipher_desc desc = {tfm, nullptr, 0};
    int err = crypto_blkcipher_setkey(tfm, k, 16);
    if (err) {
        BT_ERR("cipher setkey failed: %d\n", err);
        return err;
    }
    unsigned int iv_len = crypto_blkcipher_ivsize(tfm);
    if (iv_len) {
        u8 iv[128];
        memset(iv, 0xff, iv_len < sizeof(iv) ? iv_len : sizeof(iv));
        crypto_blkcipher_set_iv(tfm, iv, iv_len);
    }
    scatterlist sg;
    sg_init_one(&sg, r, 16);
    err = crypto_blkcipher_encrypt(&desc, &sg, &sg, 16);
    if (err)
        BT_ERR("Encrypt data error %d\n", err);
    return err;
}

// The confirm value is e(k, e(k, r ^ p1) ^ p2), with k, r and res most significant byte first. The
// two commands come in packet order, code byte first, and are reversed here.
int smp_c1(crypto_blkcipher* tfm, const u8 k[16], const u8 r[16], const u8 preq[7], const u8 pres[7], u8 _iat,
           const bdaddr_t* ia, u8 _rat, const bdaddr_t* ra, u8 res[16])
{
    u8 p1[16], p2[16];
    // p1 = pres || preq || rat || iat, most significant byte first.
    swap56(pres, p1);
    swap56(preq, p1 + 7);
    p1[14] = _rat;
    p1[15] = _iat;
    // p2 = padding || ia || ra.
    memset(p2, 0, 4);
    baswap(reinterpret_cast<bdaddr_t*>(p2 + 4), ia);
    baswap(reinterpret_cast<bdaddr_t*>(p2 + 10), ra);
    for (int i = 0; i < 16; i++)
        res[i] = r[i] ^ p1[i];
    int err = smp_e(tfm, k, res);
    if (err) {
        BT_ERR("Encrypt data error\n");
        return err;
    }
    for (int i = 0; i < 16; i++)
        res[i] ^= p2[i];
    err = smp_e(tfm, k, res);
    if (err)
        BT_ERR("Encrypt data error\n");
    return err;
}

// Derives the short-term key from the temporary key and the lower halves of both random numbers:
// bytes 8 to 15, as they are held most significant byte first. r1 is the responder's number.
int smp_s1(crypto_blkcipher* tfm, const u8 k[16], const u8 r1[16], const u8 r2[16], u8 _r[16])
{
    memcpy(_r, r1 + 8, 8);
    memcpy(_r + 8, r2 + 8, 8);
    int err = smp_e(tfm, k, _r);
    if (err)
        BT_ERR("Encrypt data error\n");
    return err;
}

// Leaves HCI_CONN_LE_SMP_PEND alone: smp_failure and smp_distribute_keys clear it before they call
// this. A second call finds smp_chan null and does nothing.
void smp_chan_destroy(l2cap_conn* conn)
{
    smp_chan* smp = conn->smp_chan;
    if (!smp)
        return;
    // Pairing work queued on the controller must not run on freed memory;
    // the work that ends the pairing itself returns without touching it.
    if (smp->worker != current) {
        cancel_work_sync(&smp->confirm);
        cancel_work_sync(&smp->random);
    }
    if (smp->tfm)
        crypto_free_blkcipher(smp->tfm);
    kfree(smp);
    conn->smp_chan = nullptr;
    conn->hcon->smp_conn = nullptr;
    hci_conn_use_put(conn->hcon);
}

int smp_user_confirm_reply(hci_conn* hcon, u16 mgmt_op, __le32 passkey)
{
    auto* conn = static_cast<l2cap_conn*>(hcon->smp_conn);
    if (!conn || !conn->smp_chan)
        return -ENOTCONN;
    smp_chan* smp = conn->smp_chan;
    switch (mgmt_op) {
    case MGMT_OP_USER_PASSKEY_REPLY: {
        u8 key[16] = {};
        put_unaligned_le32(le32_to_cpu(passkey), key);
        swap128(key, smp->tk);
        [[fallthrough]];
    }
    case MGMT_OP_USER_CONFIRM_REPLY:
        // A number that was shown is in tk already, from tk_request, so a plain yes need only mark
        // it valid.
        set_bit(SMP_FLAG_TK_VALID, &smp->smp_flags);
        break;
    case MGMT_OP_USER_PASSKEY_NEG_REPLY:
    case MGMT_OP_USER_CONFIRM_NEG_REPLY:
        smp_failure(conn, SMP_PASSKEY_ENTRY_FAILED, true);
        return 0;
    default:
        smp_failure(conn, SMP_PASSKEY_ENTRY_FAILED, true);
        return -EOPNOTSUPP;
    }
    if (test_bit(SMP_FLAG_CFM_PENDING, &smp->smp_flags))
        queue_work(hcon->hdev->workqueue, &smp->confirm);
    return 0;
}

// Returns 0 when encryption or a pairing is under way and the caller has to wait, and 1 when there
// is nothing to wait for: the level is already reached, or nothing was started.
int smp_conn_security(hci_conn* hcon, u8 sec_level)
{
    auto* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
    if (!lmp_host_le_capable(hcon->hdev))
        return 1;
    if (sec_level == BT_SECURITY_LOW)
        return 1;
    if (hcon->sec_level >= sec_level)
        return 1;
    if (!conn)
        return 1;
    if ((hcon->link_mode & HCI_LM_MASTER) && smp_ltk_encrypt(conn, sec_level)) {
        hcon->pending_sec_level = sec_level;
        return 0;
    }
    if (test_and_set_bit(HCI_CONN_LE_SMP_PEND, &hcon->flags))
        return 0;
    smp_chan* smp = smp_chan_create(conn);
    if (!smp) {
        // Nothing to wait for: the flag would otherwise outlive the failed
        // start and block every later attempt.
        clear_bit(HCI_CONN_LE_SMP_PEND, &hcon->flags);
        return 1;
    }
    u8 authreq = seclevel_to_authreq(sec_level);
    // The master opens the pairing itself. A slave only asks, and the master, as in
    // smp_security_req, then encrypts with a stored key or sends the pairing request.
    if (hcon->link_mode & HCI_LM_MASTER) {
        smp_cmd_pairing cp = {};
        build_pairing_cmd(conn, &cp, nullptr, authreq);
        smp->preq[0] = SMP_CMD_PAIRING_REQ;
        memcpy(&smp->preq[1], &cp, sizeof(cp));
        smp_send_cmd(conn, SMP_CMD_PAIRING_REQ, sizeof(cp), &cp);
    } else {
        smp_cmd_security_req cp;
        cp.auth_req = authreq;
        smp_send_cmd(conn, SMP_CMD_SECURITY_REQ, sizeof(cp), &cp);
    }
    hcon->pending_sec_level = sec_level;
    return 0;
}

// Takes over skb and frees it on every path. A handler's reason ends the pairing through
// smp_failure and is sent to the peer, while err goes back to the caller; an empty packet gives
// -EPROTO with no reply.
int smp_sig_channel(l2cap_conn* conn, sk_buff* skb)
{
    hci_conn* hcon = conn->hcon;
    int err = 0;
    u8 reason = 0;
    [&] {
        if (!lmp_host_le_capable(hcon->hdev)) {
            err = -ENOTSUPP;
            reason = SMP_PAIRING_NOTSUPP;
            return;
        }
        if (skb->len < 1) {
            err = -EPROTO;
            return;
        }
        u8 code = skb->data[0];
        skb_pull(skb, 1);
        // The two exempt commands can start a pairing. The others need its context, and this test
        // is what lets their handlers use conn->smp_chan without checking it.
        if (code != SMP_CMD_PAIRING_REQ && code != SMP_CMD_SECURITY_REQ && !conn->smp_chan) {
            BT_ERR("Unexpected SMP command 0x%02x. Disconnecting.\n", code);
            err = -ENOTSUPP;
            return;
        }
        switch (code) {
        case SMP_CMD_PAIRING_REQ:
            reason = smp_pairing_req(conn, skb);
            break;
        case SMP_CMD_PAIRING_FAIL:
            smp_failure(conn, skb->len ? skb->data[0] : 0, false);
            err = -EPERM;
            break;
        case SMP_CMD_PAIRING_RSP:
            reason = smp_pairing_rsp(conn, skb);
            break;
        case SMP_CMD_SECURITY_REQ:
            reason = smp_security_req(conn, skb);
            break;
        case SMP_CMD_PAIRING_CONFIRM:
            reason = smp_pairing_confirm(conn, skb);
            break;
        case SMP_CMD_PAIRING_RANDOM:
            reason = smp_pairing_random(conn, skb);
            break;
        case SMP_CMD_ENCRYPT_INFO:
            reason = smp_encrypt_info(conn, skb);
            break;
        case SMP_CMD_MASTER_IDENT:
            reason = smp_master_ident(conn, skb);
            break;
        case SMP_CMD_IDENT_INFO:
        case SMP_CMD_IDENT_ADDR_INFO:
        case SMP_CMD_SIGN_INFO:
            break;
        default:
            err = -EOPNOTSUPP;
            reason = SMP_CMD_NOTSUPP;
            break;
        }
    }();
    if (reason)
        smp_failure(conn, reason, true);
    kfree_skb(skb);
    return err;
}

// Sends the keys agreed for this side. The responder goes first: without force, an initiator
// returns early while the response still promises keys from the peer, and smp_master_ident calls
// again with force set when they have come.
int smp_distribute_keys(l2cap_conn* conn, u8 force)
{
    hci_conn* hcon = conn->hcon;
    if (!test_bit(HCI_CONN_LE_SMP_PEND, &hcon->flags))
        return 0;
    smp_chan* smp = conn->smp_chan;
    if (!smp)
        return 0;
    auto* req = reinterpret_cast<smp_cmd_pairing*>(&smp->preq[1]);
    auto* rsp = reinterpret_cast<smp_cmd_pairing*>(&smp->prsp[1]);
    if (!force && hcon->out && (rsp->resp_key_dist & 0x07))
        return 0;
    u8* keydist;
    if (hcon->out) {
        // keydist points into the saved response, and a bit is cleared once its key is sent, so a
        // second call does not send that key again.
        keydist = &rsp->init_key_dist;
        *keydist &= req->init_key_dist;
    } else {
        keydist = &rsp->resp_key_dist;
        *keydist &= req->resp_key_dist;
    }
    if (*keydist & SMP_DIST_ENC_KEY) {
        smp_cmd_encrypt_info enc;
        smp_cmd_master_ident ident;
        get_random_bytes(enc.ltk, sizeof(enc.ltk));
        get_random_bytes(&ident.ediv, sizeof(ident.ediv));
        get_random_bytes(ident.rand, sizeof(ident.rand));
        smp_send_cmd(conn, SMP_CMD_ENCRYPT_INFO, sizeof(enc), &enc);
        // Stored before the peer learns ediv and rand from the next command, the two values by
        // which it will name this key later.
        hci_add_ltk(hcon->hdev, &hcon->dst, hcon->dst_type, HCI_SMP_LTK_SLAVE, 1,
                    hcon->sec_level == BT_SECURITY_HIGH, enc.ltk, smp->enc_key_size, ident.ediv, ident.rand);
        smp_send_cmd(conn, SMP_CMD_MASTER_IDENT, sizeof(ident), &ident);
        *keydist &= ~SMP_DIST_ENC_KEY;
    }
    if (*keydist & SMP_DIST_ID_KEY) {
        smp_cmd_ident_info idinfo;
        get_random_bytes(idinfo.irk, sizeof(idinfo.irk));
        smp_send_cmd(conn, SMP_CMD_IDENT_INFO, sizeof(idinfo), &idinfo);
        smp_cmd_ident_addr_info addrinfo;
        addrinfo.addr_type = 0x00;
        bacpy(&addrinfo.bdaddr, &hcon->hdev->bdaddr);
        smp_send_cmd(conn, SMP_CMD_IDENT_ADDR_INFO, sizeof(addrinfo), &addrinfo);
        *keydist &= ~SMP_DIST_ID_KEY;
    }
    if (*keydist & SMP_DIST_SIGN) {
        smp_cmd_sign_info sign;
        get_random_bytes(sign.csrk, sizeof(sign.csrk));
        smp_send_cmd(conn, SMP_CMD_SIGN_INFO, sizeof(sign), &sign);
        *keydist &= ~SMP_DIST_SIGN;
    }
    if (hcon->out || force) {
        clear_bit(HCI_CONN_LE_SMP_PEND, &hcon->flags);
        cancel_delayed_work_sync(&conn->security_timer);
        smp_chan_destroy(conn);
    }
    return 0;
}

} // extern "C"
