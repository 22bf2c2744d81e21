// Appending netlink attributes to a socket buffer with a known tail room.
#include <drelm/ktest.h>
#include <drelm/errno.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
#include <net/netlink.h>

namespace {

// A linear buffer over a local array whose bytes start as 0xAA, so that
// padding that is not cleared shows.
struct test_skb {
    sk_buff skb;
    u8 room[64] __aligned(4);
    explicit test_skb(unsigned int tailroom)
    {
        memset(&skb, 0, sizeof(skb));
        memset(room, 0xAA, sizeof(room));
        skb.head = skb.data = skb.tail = room;
        skb.end = room + tailroom;
    }
    unsigned int used() const { return skb.tail - room; }
};

const u8 payload[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

}  // namespace

KTEST(nlattr, put_checks_the_tail_room)
{
    // (payload length, tail room, result, bytes appended)
    struct {
        int len;
        unsigned int room;
        int ret;
        unsigned int appended;
    } const cases[] = {
        {5, 12, 0, 12},           // header, 5 bytes, 3 of padding
        {5, 11, -EMSGSIZE, 0},    // one byte short of the padded size
        {8, 12, 0, 12},           // no padding needed
        {0, 4, 0, 4},             // a bare header (a flag)
        {0, 3, -EMSGSIZE, 0},
        {12, 64, 0, 16},
    };
    for (const auto& c : cases) {
        test_skb t(c.room);
        int ret = nla_put(&t.skb, 7, c.len, payload);
        KEXPECT_EQ(ret, c.ret);
        KEXPECT_EQ(t.used(), c.appended);
        KEXPECT_EQ(t.skb.len, c.appended);
        if (ret)
            continue;
        const nlattr* a = reinterpret_cast<const nlattr*>(t.room);
        KEXPECT_EQ(a->nla_type, 7);
        KEXPECT_EQ(a->nla_len, NLA_HDRLEN + c.len);
        KEXPECT_MEMEQ(nla_data(a), payload, c.len);
        for (unsigned int i = NLA_HDRLEN + c.len; i < c.appended; i++)
            KEXPECT_EQ(t.room[i], 0);
    }
}

KTEST(nlattr, reserve_and_append)
{
    // A reservation returns the attribute with a zeroed, padded payload
    // area of the asked length, or nothing when it does not fit.
    test_skb t(16);
    nlattr* a = nla_reserve(&t.skb, 3, 6);
    KASSERT_TRUE(a != nullptr);
    KEXPECT_EQ((u8*)a, &t.room[0]);
    KEXPECT_EQ(a->nla_len, NLA_HDRLEN + 6);
    KEXPECT_EQ(t.used(), 12u);
    KEXPECT_EQ(t.room[9], 0xAA);                // the payload is the caller's to fill
    KEXPECT_EQ(t.room[10] | t.room[11], 0);     // the padding is cleared
    KEXPECT_TRUE(nla_reserve(&t.skb, 3, 1) == nullptr);
    KEXPECT_EQ(t.used(), 12u);

    // Without a header: rounded up and zeroed.
    KEXPECT_EQ((u8*)nla_reserve_nohdr(&t.skb, 3), t.room + 12);
    KEXPECT_EQ(t.used(), 16u);
    KEXPECT_EQ(t.room[12] | t.room[13] | t.room[14] | t.room[15], 0);
    KEXPECT_TRUE(nla_reserve_nohdr(&t.skb, 1) == nullptr);

    // Headerless put copies and pads; append neither adds a header nor
    // pads, but still wants the padded size in room.
    test_skb u(8);
    KEXPECT_EQ(nla_put_nohdr(&u.skb, 3, payload), 0);
    KEXPECT_EQ(u.used(), 4u);
    KEXPECT_EQ(u.room[3], 0);
    KEXPECT_EQ(nla_append(&u.skb, 3, payload + 3), 0);
    KEXPECT_EQ(u.used(), 7u);
    KEXPECT_MEMEQ(u.room + 4, payload + 3, 3);
    KEXPECT_EQ(u.room[7], 0xAA);
    KEXPECT_EQ(nla_append(&u.skb, 1, payload), -EMSGSIZE);   // 1 byte left, 4 wanted
    KEXPECT_EQ(u.used(), 7u);
    KEXPECT_EQ(nla_put_nohdr(&u.skb, 1, payload), -EMSGSIZE);

    // A buffer with paged data has no tail room at all.
    test_skb p(64);
    p.skb.data_len = 100;
    p.skb.len = 100;
    KEXPECT_EQ(nla_put_u32(&p.skb, 1, 5), -EMSGSIZE);
    KEXPECT_TRUE(nla_reserve(&p.skb, 1, 0) == nullptr);
    KEXPECT_EQ(nla_append(&p.skb, 1, payload), -EMSGSIZE);
}
