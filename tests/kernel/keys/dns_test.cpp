// The DNS-resolver key kind: answers and error numbers parsed from the
// resolver program's data, names matched with and without a final dot,
// and dns_query's refusals and cached answers.
#include "../../../net/dns_resolver/internal.h"
#include <keys/dns_resolver-type.h>
#include <keys/user-type.h>
#include <drelm/dns_resolver.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

key* dns_key(const char* desc, const cred* c)
{
    return key_alloc(&key_type_dns_resolver, desc, 0, 0, c, KEY_POS_ALL | KEY_USR_ALL, KEY_ALLOC_NOT_IN_QUOTA);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, dns_resolver, answers_and_options)
{
    struct {
        const char* data;
        size_t len;  // the NUL counted where the data has one
        int ret;
        long error;
        const char* answer;
    } cases[] = {
        {"1.2.3.4", 8, 0, 0, "1.2.3.4"},
        {"1.2.3.4#dnserror=3", 19, 0, -3, nullptr},
        {"x#dnserror=511", 15, 0, -511, nullptr},
        {"x#dnserror=0", 13, -EINVAL, 0, nullptr},
        {"x#dnserror=512", 15, -EINVAL, 0, nullptr},
        {"x#dnserror=", 12, -EINVAL, 0, nullptr},
        {"x#dnserror", 11, -EINVAL, 0, nullptr},
        {"x#dnserror=3#foo=1", 19, -EINVAL, 0, nullptr},
        {"x#foo=1", 8, -EINVAL, 0, nullptr},
        {"x##", 4, -EINVAL, 0, nullptr},
        {"x#", 3, -EINVAL, 0, nullptr},
        {"1.2.3.4", 7, -EINVAL, 0, nullptr},  // no NUL at the end
        {"", 1, -EINVAL, 0, nullptr},
    };
    for (auto& c : cases) {
        key* k = dns_key("alpha.beta", current_cred());
        KASSERT_FALSE(IS_ERR(k));
        KEXPECT_EQ(key_instantiate_and_link(k, c.data, c.len, nullptr, nullptr), c.ret);
        if (!c.ret) {
            KEXPECT_EQ((long)k->type_words.x[0], c.error);
            auto* upayload = static_cast<user_key_payload*>(k->payload.data);
            if (c.answer) {
                KASSERT_TRUE(upayload);
                KEXPECT_EQ(upayload->datalen, strlen(c.answer));
                KEXPECT_STREQ(upayload->data, c.answer);
                KEXPECT_EQ(k->data_len, strlen(c.answer));
            } else {
                KEXPECT_FALSE(upayload);
                KEXPECT_EQ(key_type_dns_resolver.read(k, nullptr, 0), c.error);
            }
        }
        key_put(k);
    }
}

KTEST_STAGE(KTEST_LATE, dns_resolver, names_match_with_a_final_dot)
{
    key* k = dns_key("alpha.beta.", current_cred());
    KASSERT_FALSE(IS_ERR(k));
    struct {
        const char* criterion;
        int match;
    } cases[] = {
        {"alpha.beta.", 1}, {"ALPHA.beta", 1}, {"Alpha.Beta.", 1}, {"alpha.bet", 0}, {"alpha.beta..", 0}, {"", 0},
    };
    for (auto& c : cases)
        KEXPECT_EQ(key_type_dns_resolver.match(k, c.criterion), c.match);
    key_put(k);
}

KTEST_STAGE(KTEST_LATE, dns_resolver, queries_refused_and_cached)
{
    char* result = nullptr;
    KEXPECT_EQ(dns_query(nullptr, "ab", 2, nullptr, &result, nullptr), -EINVAL);
    KEXPECT_EQ(dns_query("", "alpha.beta", 10, nullptr, &result, nullptr), -EINVAL);
    KEXPECT_EQ(dns_query("a", "alpha.beta", 10, nullptr, nullptr, nullptr), -EINVAL);
    KEXPECT_EQ(dns_query(nullptr, nullptr, 10, nullptr, &result, nullptr), -EINVAL);

    // Answers already in the resolver's keyring are given without asking
    // any program; the description is "type:name".
    KASSERT_TRUE(dns_resolver_cache);
    key* keyring = dns_resolver_cache->thread_keyring_ref;
    KASSERT_TRUE(keyring);
    KEXPECT_TRUE(keyring->flags & (1ul << KEYF_ROOT_CAN_CLEAR));
    KEXPECT_EQ(keyring->perm, 0x1f030000u);

    key* answer = dns_key("a:alpha.beta", dns_resolver_cache);
    key* failed = dns_key("gamma.delta", dns_resolver_cache);
    KASSERT_FALSE(IS_ERR(answer) || IS_ERR(failed));
    KEXPECT_EQ(key_instantiate_and_link(answer, "1.2.3.4", 8, keyring, nullptr), 0);
    KEXPECT_EQ(key_instantiate_and_link(failed, "#dnserror=3", 12, keyring, nullptr), 0);

    time_t expiry = -1;
    KEXPECT_EQ(dns_query("a", "alpha.beta.xyz", 10, nullptr, &result, &expiry), 7);
    KASSERT_TRUE(result);
    KEXPECT_STREQ(result, "1.2.3.4");
    KEXPECT_EQ(expiry, 0);
    kfree(result);
    result = nullptr;
    KEXPECT_EQ(dns_query(nullptr, "GAMMA.delta.", 12, "opts", &result, nullptr), -3);
    KEXPECT_FALSE(result);

    keyring_clear(keyring);
    key_put(answer);
    key_put(failed);
}
