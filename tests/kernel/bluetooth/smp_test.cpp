// The LE Security Manager on a test LE link (link_fixture.h): the confirm
// and short-term-key functions against known sample values, Just Works
// pairing as responder with the peer's values
// computed here, the pairing method and passkey, and the failures.
#include "link_fixture.h"

#include <net/bluetooth/l2cap.h>
#include <net/bluetooth/mgmt.h>
#include <net/bluetooth/smp.h>

#include <drelm/crypto.h>
#include <drelm/ktest.h>

#include "../klog.h"

namespace {

// Reads 2 * n digits into n bytes in the order written. Neither the digits nor the length of s are
// checked, so s must hold at least that many valid ones.
void unhex(const char* s, u8* out, int n)
{
    // Setting bit 0x20 folds upper case to lower, so both spellings used below work: 'E' (0x45)
    // becomes 'e' and gives 14, and "6E" gives 6 << 4 | 14 = 0x6e.
    auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (int i = 0; i < n; i++)
        out[i] = (u8)(v(s[2 * i]) << 4 | v(s[2 * i + 1]));
}

// Converts between the most significant byte first order of the values computed here and the
// reverse order in the PDUs and the stored key. in and out must not overlap: in place, the second
// half would read bytes already overwritten.
void reverse16(const u8* in, u8* out)
{
    for (int i = 0; i < 16; i++)
        out[15 - i] = in[i];
}

KTEST_STAGE(KTEST_LATE, smp, toolbox_sample_values)
{
    crypto_blkcipher* tfm = crypto_alloc_blkcipher("ecb(aes)", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    u8 k[16] = {}, r[16], res[16], want[16];
    unhex("5783D52156AD6F0E6388274EC6702EE0", r, 16);
    // The pairing commands as they go over the air, least significant
    // byte first.
    const u8 preq[7] = {0x01, 0x01, 0x00, 0x00, 0x10, 0x07, 0x07};
    const u8 pres[7] = {0x02, 0x03, 0x00, 0x00, 0x08, 0x00, 0x05};
    // A bdaddr_t holds its least significant byte first, so ia is the address A1:A2:A3:A4:A5:A6.
    const bdaddr_t ia = {{0xa6, 0xa5, 0xa4, 0xa3, 0xa2, 0xa1}}, ra = {{0xb6, 0xb5, 0xb4, 0xb3, 0xb2, 0xb1}};
    // The numbers before the addresses are their types: 1 for the initiator's random address, 0
    // for the responder's public one.
    KEXPECT_EQ(smp_c1(tfm, k, r, preq, pres, 1, &ia, 0, &ra, res), 0);
    unhex("1e1e3fef878988ead2a74dc5bef13b86", want, 16);
    KEXPECT_MEMEQ(res, want, 16);
    u8 r1[16], r2[16];
    unhex("000F0E0D0C0B0A091122334455667788", r1, 16);
    unhex("010203040506070899AABBCCDDEEFF00", r2, 16);
    // Only the last eight bytes of each random enter the key, 1122334455667788 from r1 and then
    // 99AABBCCDDEEFF00 from r2.
    KEXPECT_EQ(smp_s1(tfm, k, r1, r2, res), 0);
    unhex("9a1fe1f0e8b0f49b5b4216ae796da062", want, 16);
    KEXPECT_MEMEQ(res, want, 16);
    KEXPECT_EQ(smp_e(nullptr, k, res), -EINVAL);
    crypto_free_blkcipher(tfm);
}

// An LE link on which this side is slave, able to pair.
test_link* le_link(u8 io = SMP_IO_NO_INPUT_OUTPUT)
{
    // If up() fails the link is returned all the same, without the LE settings, which is why each
    // caller asserts conn() before going on.
    test_link* link = alloc_link();
    if (!link->up(LE_LINK, 27))
        return link;
    link->hdev->host_features[0] |= LMP_HOST_LE;
    set_bit(HCI_PAIRABLE, &link->hdev->dev_flags);
    link->hdev->io_capability = io;
    return link;
}

// Ends a link made by le_link. Pointers taken from it, such as hcon or smp_chan, must not be used
// afterwards.
void le_done(test_link* link)
{
    link->down();
    kfree(link);
}

// The next Security Manager PDU sent, code first.
bool smp_sent(test_link* link, u8* pdu, int* len)
{
    // One static buffer serves all calls, so the frame is copied out for the caller before the
    // next call overwrites it.
    static sent_frame f;
    // A frame on another channel also gives false, so false does not prove that nothing at all was
    // sent.
    if (!link->sent(&f) || f.cid != L2CAP_CID_SMP)
        return false;
    *len = f.len;
    // The length is not checked against pdu, which must have room for the whole frame: 17 bytes
    // for a confirm or random.
    memcpy(pdu, f.data, f.len);
    return true;
}

KTEST_STAGE(KTEST_LATE, smp, just_works_as_responder)
{
    crypto_blkcipher* tfm = crypto_alloc_blkcipher("ecb(aes)", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    test_link* link = le_link();
    KASSERT_TRUE(link->conn() != nullptr);
    hci_conn* hcon = link->hcon;

    const u8 req[7] = {SMP_CMD_PAIRING_REQ, SMP_IO_NO_INPUT_OUTPUT, 0, SMP_AUTH_BONDING, 16, 0, SMP_DIST_ENC_KEY};
    link->frame(L2CAP_CID_SMP, req, sizeof(req));
    u8 pdu[32];
    int len;
    KASSERT_TRUE(smp_sent(link, pdu, &len));
    const u8 want_rsp[7] = {SMP_CMD_PAIRING_RSP, SMP_IO_NO_INPUT_OUTPUT, 0, SMP_AUTH_BONDING, 16, 0, SMP_DIST_ENC_KEY};
    KEXPECT_EQ(len, 7);
    KEXPECT_MEMEQ(pdu, want_rsp, 7);
    KEXPECT_TRUE(test_bit(HCI_CONN_LE_SMP_PEND, &hcon->flags));
    // Bonding without the MITM flag asks for medium security only; passkey_entry sets the flag and
    // gets high.
    KEXPECT_EQ(hcon->pending_sec_level, BT_SECURITY_MEDIUM);

    // The peer is the initiator: its confirm from a random of its own and
    // the temporary key 0 of Just Works.
    u8 tk[16] = {}, mrand[16], mconfirm[16], wire[17];
    for (int i = 0; i < 16; i++)
        mrand[i] = (u8)(0x30 + i);
    // The confirm covers both pairing commands, so want_rsp must equal the response really sent.
    // The initiator's address comes first, and here that is the peer, hcon->dst.
    KASSERT_EQ(smp_c1(tfm, tk, mrand, req, want_rsp, 0, &hcon->dst, 0, &link->hdev->bdaddr, mconfirm), 0);
    wire[0] = SMP_CMD_PAIRING_CONFIRM;
    reverse16(mconfirm, wire + 1);
    link->frame(L2CAP_CID_SMP, wire, 17);
    // The answer is produced by work on link->wq; without the flush smp_sent could look before it
    // is there.
    flush_workqueue(link->wq);
    // Kept apart from pdu, which the random overwrites, because this confirm can be checked only
    // once that random is known.
    u8 sconfirm[17];
    KASSERT_TRUE(smp_sent(link, sconfirm, &len));
    KEXPECT_EQ(sconfirm[0], SMP_CMD_PAIRING_CONFIRM);

    wire[0] = SMP_CMD_PAIRING_RANDOM;
    reverse16(mrand, wire + 1);
    link->frame(L2CAP_CID_SMP, wire, 17);
    flush_workqueue(link->wq);
    KASSERT_TRUE(smp_sent(link, pdu, &len));
    KEXPECT_EQ(pdu[0], SMP_CMD_PAIRING_RANDOM);
    // Our confirm was made from the random we now show.
    u8 srand[16], check[16], check_wire[16];
    reverse16(pdu + 1, srand);
    // Same inputs as for the peer's confirm except the random, since both sides hash the same
    // commands and addresses.
    KEXPECT_EQ(smp_c1(tfm, tk, srand, req, want_rsp, 0, &hcon->dst, 0, &link->hdev->bdaddr, check), 0);
    reverse16(check, check_wire);
    KEXPECT_MEMEQ(sconfirm + 1, check_wire, 16);
    // The short-term key waits for the master's key request.
    smp_ltk* key = hci_find_ltk_by_addr(link->hdev, &hcon->dst, 0);
    KASSERT_TRUE(key != nullptr);
    KEXPECT_EQ(key->type, HCI_SMP_STK_SLAVE);
    KEXPECT_EQ(key->authenticated, 0);
    u8 stk[16], stk_wire[16];
    // The responder's random goes first, then the initiator's; swapped, they would give another
    // key.
    KEXPECT_EQ(smp_s1(tfm, tk, srand, mrand, stk), 0);
    reverse16(stk, stk_wire);
    KEXPECT_MEMEQ(key->val, stk_wire, 16);
    // The key is kept by the device and not by the pairing, and clearing frees it, so this follows
    // the last use of key.
    hci_smp_ltks_clear(link->hdev);
    le_done(link);
    crypto_free_blkcipher(tfm);
}

KTEST_STAGE(KTEST_LATE, smp, failures)
{
    struct {
        const char* what;
        bool master, host_le, context;
        // Bytes not listed are zero: "random without pairing" sends 4, 1, 2, 3 and thirteen zeros.
        u8 pdu[17];
        u8 len;
        int reason;       // Pairing Failed reason sent, or -1 for none
        bool link_gone;   // L2CAP state of the link deleted
        const char* log;
    } cases[] = {
        {"key size 6", false, true, false, {1, 3, 0, 1, 6, 0, 1}, 7, SMP_ENC_KEY_SIZE, false, nullptr},
        {"request to a master", true, true, false, {1, 3, 0, 1, 16, 0, 1}, 7, SMP_CMD_NOTSUPP, false, nullptr},
        // The failure is queued, then goes with the link's L2CAP state.
        {"no LE on the host", false, false, false, {1, 3, 0, 1, 16, 0, 1}, 7, -1, true, nullptr},
        {"random without pairing", false, true, false, {4, 1, 2, 3}, 17, -1, true,
         "Unexpected SMP command 0x04. Disconnecting."},
        {"unknown command", false, true, true, {0x20}, 1, -1, true, nullptr},
        {"short request", false, true, false, {1, 3, 0}, 3, SMP_UNSPECIFIED, false, nullptr},
        {"peer gives up", false, true, true, {5, 8}, 2, -1, true, nullptr},
        {"empty frame", false, true, false, {}, 0, -1, true, nullptr},
    };
    for (auto& c : cases) {
        test_link* link = le_link();
        KASSERT_TRUE(link->conn() != nullptr);
        if (!c.host_le)
            link->hdev->host_features[0] = 0;
        // A valid request first creates the pairing context. Draining removes its response, which
        // would otherwise be taken for the answer to the case's own PDU.
        if (c.context) {
            const u8 req[7] = {SMP_CMD_PAIRING_REQ, 3, 0, 1, 16, 0, 1};
            link->frame(L2CAP_CID_SMP, req, sizeof(req));
            link->drain();
        }
        if (c.master)
            link->hcon->link_mode |= HCI_LM_MASTER;
        // Marked just before the frame, so that a message logged by an earlier case cannot satisfy
        // this one.
        u64 mark = klog_mark();
        link->frame(L2CAP_CID_SMP, c.pdu, c.len);
        u8 pdu[32];
        int len;
        bool sent = smp_sent(link, pdu, &len);
        bool ok = true;
        if (c.reason < 0)
            ok &= KEXPECT_FALSE(sent);
        else
            ok &= KEXPECT_TRUE(sent && len == 2 && pdu[0] == SMP_CMD_PAIRING_FAIL && pdu[1] == c.reason);
        ok &= KEXPECT_EQ(link->conn() == nullptr, c.link_gone);
        // Once a failure has been sent the pairing context must be gone. Cases with reason -1 pass
        // here whatever smp_chan holds.
        if (link->conn())
            ok &= KEXPECT_TRUE(link->conn()->smp_chan == nullptr || c.reason < 0);
        if (c.log)
            ok &= KEXPECT_TRUE(klog_has(mark, c.log));
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case %s", c.what);
        le_done(link);
    }

    // A confirm that does not match the peer's random.
    test_link* link = le_link();
    KASSERT_TRUE(link->conn() != nullptr);
    const u8 req[7] = {SMP_CMD_PAIRING_REQ, 3, 0, 1, 20, 0, 1};
    link->frame(L2CAP_CID_SMP, req, sizeof(req));
    // The smaller of the two offers counts: the peer's 20 against this side's 16.
    KEXPECT_EQ(link->conn()->smp_chan->enc_key_size, 16);
    u8 wire[17] = {SMP_CMD_PAIRING_CONFIRM, 1, 2, 3};
    link->frame(L2CAP_CID_SMP, wire, 17);
    flush_workqueue(link->wq);
    u64 mark = klog_mark();
    // Only the code changes, so the random carries the same 16 bytes as the confirm. A true
    // confirm is computed from the random, hence the mismatch.
    wire[0] = SMP_CMD_PAIRING_RANDOM;
    link->frame(L2CAP_CID_SMP, wire, 17);
    flush_workqueue(link->wq);
    u8 pdu[32];
    int len;
    bool failed = false;
    // The response and this side's confirm are still unread, so the loop goes through everything
    // sent to find the failure.
    while (smp_sent(link, pdu, &len))
        failed |= pdu[0] == SMP_CMD_PAIRING_FAIL && pdu[1] == SMP_CONFIRM_FAILED;
    KEXPECT_TRUE(failed);
    KEXPECT_TRUE(klog_has(mark, "Pairing failed (confirmation values mismatch)"));
    KEXPECT_TRUE(link->conn()->smp_chan == nullptr);
    KEXPECT_FALSE(test_bit(HCI_CONN_LE_SMP_PEND, &link->hcon->flags));
    le_done(link);
}

KTEST_STAGE(KTEST_LATE, smp, passkey_entry)
{
    // Both sides keyboard and display, with protection: the slave asks its
    // user for the passkey.
    test_link* link = le_link(SMP_IO_KEYBOARD_DISPLAY);
    KASSERT_TRUE(link->conn() != nullptr);
    const u8 req[7] = {SMP_CMD_PAIRING_REQ, SMP_IO_KEYBOARD_DISPLAY, 0, SMP_AUTH_BONDING | SMP_AUTH_MITM, 16, 0, 1};
    link->frame(L2CAP_CID_SMP, req, sizeof(req));
    // Valid only while the pairing lasts. After the refused reply below ends it, the test reads
    // link->conn()->smp_chan again and leaves this pointer alone.
    smp_chan* smp = link->conn()->smp_chan;
    KASSERT_TRUE(smp != nullptr);
    KEXPECT_TRUE(test_bit(3, &smp->smp_flags));   // protected method
    KEXPECT_FALSE(test_bit(1, &smp->smp_flags));  // no key yet
    KEXPECT_EQ(link->hcon->pending_sec_level, BT_SECURITY_HIGH);
    KEXPECT_EQ(smp_user_confirm_reply(link->hcon, MGMT_OP_USER_PASSKEY_REPLY, cpu_to_le32(123456)), 0);
    u8 want[16] = {};
    // 123456 is 0x01E240, stored most significant byte first at the end of the 16-byte key.
    want[13] = 0x01;
    want[14] = 0xe2;
    want[15] = 0x40;
    KEXPECT_MEMEQ(smp->tk, want, 16);
    KEXPECT_TRUE(test_bit(1, &smp->smp_flags));
    // An unknown reply opcode is refused and also ends the pairing, so the valid opcode that
    // follows finds none and gets -ENOTCONN.
    KEXPECT_EQ(smp_user_confirm_reply(link->hcon, 0x0999, 0), -EOPNOTSUPP);
    KEXPECT_TRUE(link->conn()->smp_chan == nullptr);
    KEXPECT_EQ(smp_user_confirm_reply(link->hcon, MGMT_OP_USER_CONFIRM_REPLY, 0), -ENOTCONN);
    le_done(link);

    // A peer without input or output, this side display only: Just Works,
    // nothing protected, no question to the user.
    link = le_link(SMP_IO_DISPLAY_ONLY);
    KASSERT_TRUE(link->conn() != nullptr);
    const u8 req2[7] = {SMP_CMD_PAIRING_REQ, SMP_IO_NO_INPUT_OUTPUT, 0, SMP_AUTH_BONDING | SMP_AUTH_MITM, 16, 0, 1};
    link->frame(L2CAP_CID_SMP, req2, sizeof(req2));
    smp = link->conn()->smp_chan;
    KASSERT_TRUE(smp != nullptr);
    KEXPECT_FALSE(test_bit(3, &smp->smp_flags));
    // The key is ready at once, as Just Works needs nothing from the user.
    KEXPECT_TRUE(test_bit(1, &smp->smp_flags));
    le_done(link);
}

KTEST_STAGE(KTEST_LATE, smp, local_security_request)
{
    // As slave a Security Request goes out; as master a Pairing Request.
    for (int master = 0; master < 2; master++) {
        test_link* link = le_link();
        KASSERT_TRUE(link->conn() != nullptr);
        if (master)
            link->hcon->link_mode |= HCI_LM_MASTER;
        // 1 means the level is already met and nothing needs sending; 0 means that pairing was
        // started or is under way.
        KEXPECT_EQ(smp_conn_security(link->hcon, BT_SECURITY_LOW), 1);
        KEXPECT_EQ(smp_conn_security(link->hcon, BT_SECURITY_HIGH), 0);
        KEXPECT_EQ(smp_conn_security(link->hcon, BT_SECURITY_HIGH), 0);  // already pending
        u8 pdu[32];
        int len;
        KASSERT_TRUE(smp_sent(link, pdu, &len));
        if (master) {
            const u8 want[7] = {SMP_CMD_PAIRING_REQ, SMP_IO_NO_INPUT_OUTPUT, 0, SMP_AUTH_BONDING | SMP_AUTH_MITM,
                                16, 0, SMP_DIST_ENC_KEY};
            KEXPECT_EQ(len, 7);
            KEXPECT_MEMEQ(pdu, want, 7);
        } else {
            KEXPECT_EQ(len, 2);
            KEXPECT_EQ(pdu[0], SMP_CMD_SECURITY_REQ);
            KEXPECT_EQ(pdu[1], SMP_AUTH_BONDING | SMP_AUTH_MITM);
        }
        // Two calls for high security produced one PDU, and the call for low security none.
        KEXPECT_FALSE(smp_sent(link, pdu, &len));
        le_done(link);
    }
}

// Security Manager PDUs in any order and of any length, as slave and as
// master: failures or a deleted link state, never more.
KTEST_STAGE(KTEST_LATE, smp, pdus_out_of_order)
{
    // A fixed seed repeats the same sequence in each run. It must not be zero, since the shifts
    // and XORs would then yield zero forever.
    u32 x = 0x9e3779b9;
    auto rnd = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    static u8 pdu[24];
    int links = 0;
    for (int round = 0; round < 40; round++) {
        test_link* link = le_link((u8)(rnd() % 6));
        KASSERT_TRUE(link->conn() != nullptr);
        links++;
        if (round & 1)
            link->hcon->link_mode |= HCI_LM_MASTER;
        // A PDU may delete the L2CAP state, and with it conn(); the round then ends early.
        for (int i = 0; i < 30 && link->conn(); i++) {
            // Lengths run from 1 to 18, one more than a confirm or random, and stay within the 24
            // bytes of pdu.
            int len = 1 + rnd() % 18;
            pdu[0] = (u8)(1 + rnd() % 12);
            for (int k = 1; k < len; k++)
                pdu[k] = (u8)rnd();
            // Puts the key size in 7 to 16, as a fully random byte would mostly be refused and end
            // the pairing at its first step. For a PDU shorter than five bytes this writes past
            // len, but still inside pdu.
            if (pdu[0] == SMP_CMD_PAIRING_REQ || pdu[0] == SMP_CMD_PAIRING_RSP)
                pdu[4] = (u8)(7 + rnd() % 10);
            link->frame(L2CAP_CID_SMP, pdu, len);
            // Uses hcon, which outlives the L2CAP state that the frame may just have deleted.
            if (rnd() % 4 == 0)
                smp_conn_security(link->hcon, (u8)(rnd() % 4));
            flush_workqueue(link->wq);
            link->drain();
        }
        hci_smp_ltks_clear(link->hdev);
        le_done(link);
    }
    // The replies are not judged; the test asks only that all 40 rounds get a link and run to
    // their end.
    KEXPECT_EQ(links, 40);
}

} // namespace
