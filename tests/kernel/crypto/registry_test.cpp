// The registry and the algorithm manager: selection by priority and by
// driver name, registration checks, names parsed into template
// parameters, concurrent lookups of one name being built, instances torn
// down when their base is superseded or removed; transforms' layout; the
// request queue and the byte-string helpers; the export table's entries.
#include "crypto_test_util.h"
#include "../../../crypto/internal.h"
#include <crypto/aead.h>
#include <crypto/aes.h>
#include <crypto/rng.h>
#include <crypto/skcipher.h>
#include <drelm/export.h>
#include <drelm/timer.h>
#include <drelm/completion.h>
#include <drelm/kthread.h>
#include <drelm/sched.h>
#include <drelm/slab.h>

using namespace crypto_test;

namespace {

// XOR with a constant undoes itself (0x00 gives 0x5a, and 0x5a gives 0x00), so toy() passes this
// one function for both directions. It handles a single byte, matching the block size of 1 set
// there.
void toy_encrypt(crypto_tfm*, u8* dst, const u8* src) { *dst = *src ^ 0x5a; }

int toy_setkey(crypto_tfm*, const u8*, unsigned int) { return 0; }

// Builds the descriptor by value, so the caller's variable is what gets registered and it must
// outlive the registration. An empty driver leaves driver_name blank for crypto_register_alg to
// fill in.
crypto_alg toy(const char* name, const char* driver, int priority)
{
    crypto_alg alg = {};
    alg.flags = CRYPTO_KIND_CIPHER;
    alg.blocksize = 1;
    alg.priority = priority;
    strlcpy(alg.name, name, sizeof(alg.name));
    strlcpy(alg.driver_name, driver, sizeof(alg.driver_name));
    alg.u.cipher = {1, 1, toy_setkey, toy_encrypt, toy_encrypt};
    return alg;
}

// Reports which implementation a lookup of this name selects. The result sits in one static buffer
// that the next call overwrites, so compare it before calling again. The transform is freed before
// returning, which leaves no user behind to hinder a later unregister.
const char* driver_of(const char* name)
{
    static char driver[CRYPTO_MAX_ALG_NAME];
    crypto_cipher* tfm = crypto_alloc_cipher(name, 0, 0);
    if (IS_ERR(tfm))
        return "(none)";
    strlcpy(driver, crypto_tfm_alg_driver_name(crypto_cipher_tfm(tfm)), sizeof(driver));
    crypto_free_cipher(tfm);
    return driver;
}

// A template that records the parameters it is called with; it builds a
// copy of the cipher named by its first name parameter, slowly.
struct {
    // Reset by the tests before the lookups they count; probe_alloc only increments it.
    int calls;
    int nargs;
    // Holds 0 when the first parameter is not a number.
    u32 first_num;
    bool first_is_num;
    char first_name[CRYPTO_MAX_ALG_NAME];
    char second_name[CRYPTO_MAX_ALG_NAME];
    // Selects what probe_alloc does after recording: false refuses with -ENOENT, true sleeps and
    // then builds an instance.
    bool slow;
} seen;

// Parameters start at tb[1] and a null entry ends them. They are recorded before the function
// decides whether to build, so the parsing test can inspect them although its lookups fail.
crypto_instance* probe_alloc(crypto_attr** tb)
{
    seen.calls++;
    seen.nargs = 0;
    seen.first_name[0] = seen.second_name[0] = 0;
    for (int i = 1; tb[i]; i++) {
        seen.nargs++;
        u32 num;
        // Each parameter is tried both as a name and as a number. For "16" the name is an error
        // pointer, so first_name keeps the empty string set above.
        const char* name = crypto_attr_alg_name(tb[i]);
        if (i == 1) {
            seen.first_is_num = !crypto_attr_u32(tb[i], &num);
            seen.first_num = seen.first_is_num ? num : 0;
            if (!IS_ERR(name))
                strlcpy(seen.first_name, name, sizeof(seen.first_name));
        }
        if (i == 2 && !IS_ERR(name))
            strlcpy(seen.second_name, name, sizeof(seen.second_name));
    }
    // Refusing here means no instance is left registered by the parsing test, so each of its
    // accepted names reaches the template.
    if (!seen.slow)
        return ERR_PTR(-ENOENT);

    // Keeps the build open long enough for the second racer to look up the same name while the
    // first lookup is still waiting for it.
    msleep(50);
    crypto_alg* alg = crypto_attr_alg(tb[1], CRYPTO_KIND_CIPHER, CRYPTO_KIND_MASK);
    if (IS_ERR(alg))
        return ERR_CAST(alg);
    // The instance gets its own name from the template and the base's driver name, here
    // "ktmpl(aes-generic)". If allocation fails, the error pointer skips the block below and is
    // returned as it is, after the base has been put.
    crypto_instance* inst = crypto_alloc_instance("ktmpl", alg);
    if (!IS_ERR(inst)) {
        // The instance runs the base cipher's own functions directly on its context, so context
        // size and alignment must match what those functions expect.
        inst->alg.flags = CRYPTO_KIND_CIPHER;
        inst->alg.blocksize = alg->blocksize;
        inst->alg.ctxsize = alg->ctxsize;
        inst->alg.alignmask = alg->alignmask;
        inst->alg.u.cipher = alg->u.cipher;
    }
    // Gives back the reference taken by crypto_attr_alg, whether or not the instance was created.
    crypto_mod_put(alg);
    return inst;
}

// The spawn lives inside the instance's memory, so it has to be dropped before that memory is
// freed.
void probe_free(crypto_instance* inst)
{
    crypto_drop_spawn(static_cast<crypto_spawn*>(crypto_instance_ctx(inst)));
    kfree(inst);
}

crypto_template probe_tmpl = {
    .alloc = probe_alloc,
    .free = probe_free,
    .name = "ktmpl",
};

// Lives on the stack of the test that starts the threads, so that test must wait for every
// completion before it returns.
struct racer {
    completion done;
    crypto_alg* alg;
};

int race_lookup(void* data)
{
    racer* r = static_cast<racer*>(data);
    crypto_cipher* tfm = crypto_alloc_cipher("ktmpl(aes)", 0, 0);
    // Kept for comparing addresses after the transform is gone; it holds no reference, so reading
    // through it relies on the instance still being registered.
    r->alg = IS_ERR(tfm) ? nullptr : crypto_cipher_tfm(tfm)->alg;
    if (!IS_ERR(tfm))
        crypto_free_cipher(tfm);
    // Must be the last use of r, since the waiting test may return and release its stack once it
    // is woken.
    complete(&r->done);
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, crypto_registry, selection_by_priority_and_driver)
{
    crypto_alg low = toy("ktest-prio", "ktest-prio-100", 100);
    crypto_alg high = toy("ktest-prio", "ktest-prio-300", 300);
    crypto_alg same = toy("ktest-prio", "ktest-prio-300b", 300);
    KASSERT_EQ(crypto_register_alg(&low), 0);
    KASSERT_EQ(crypto_register_alg(&high), 0);

    KEXPECT_STREQ(driver_of("ktest-prio"), "ktest-prio-300");
    // A driver name picks exactly that entry, even though a higher priority exists under the
    // generic name.
    KEXPECT_STREQ(driver_of("ktest-prio-100"), "ktest-prio-100");

    // Equal priority: the one registered later.
    KASSERT_EQ(crypto_register_alg(&same), 0);
    KEXPECT_STREQ(driver_of("ktest-prio"), "ktest-prio-300b");

    // Removing both entries of priority 300 lets the one of 100 be selected again.
    KEXPECT_EQ(crypto_unregister_alg(&same), 0);
    KEXPECT_EQ(crypto_unregister_alg(&high), 0);
    KEXPECT_STREQ(driver_of("ktest-prio"), "ktest-prio-100");
    KEXPECT_EQ(crypto_unregister_alg(&low), 0);
    KEXPECT_EQ(crypto_unregister_alg(&low), -ENOENT);
    KEXPECT_EQ(crypto_has_cipher("ktest-prio", 0, 0), 0);

    // Kinds must match: a compressor is not a cipher.
    KEXPECT_EQ(PTR_ERR(crypto_alloc_cipher("lzo", 0, 0)), -ENOENT);
}

KTEST_STAGE(KTEST_LATE, crypto_registry, registration_checks)
{
    crypto_alg alg = toy("ktest-check", "", 0);
    // A valid mask is one less than a power of two, such as 255 below; 6 is binary 110 and leaves
    // a gap. Every case starts from a fresh toy() so that only one field is at fault.
    alg.alignmask = 6;
    KEXPECT_EQ(crypto_register_alg(&alg), -EINVAL);
    alg = toy("ktest-check", "", 0);
    alg.blocksize = 513;
    KEXPECT_EQ(crypto_register_alg(&alg), -EINVAL);
    alg = toy("ktest-check", "", -1);
    KEXPECT_EQ(crypto_register_alg(&alg), -EINVAL);

    // The default driver name must fit its field.
    char name[64];
    // The default appends "-generic", 8 characters. 56 + 8 = 64 leaves no room for the terminator
    // in a 64-byte field, while 55 + 8 = 63 just fits.
    memset(name, 'n', 56);
    name[56] = 0;
    alg = toy(name, "", 0);
    KEXPECT_EQ(crypto_register_alg(&alg), -ENAMETOOLONG);
    name[55] = 0;
    alg = toy(name, "", 0);
    KEXPECT_EQ(crypto_register_alg(&alg), 0);
    // Registration writes the default driver name into the caller's descriptor.
    KEXPECT_EQ(strlen(alg.driver_name), 63u);
    KEXPECT_EQ(crypto_register_alg(&alg), -EEXIST);
    KEXPECT_EQ(crypto_unregister_alg(&alg), 0);

    // A driver name that is another algorithm's generic name clashes.
    alg = toy("ktest-clash", "aes", 0);
    KEXPECT_EQ(crypto_register_alg(&alg), -EEXIST);
    // The same clash the other way round: the new generic name is an existing driver name.
    alg = toy("aes-generic", "ktest-clash2", 0);
    KEXPECT_EQ(crypto_register_alg(&alg), -EEXIST);

    // Transforms of an algorithm with a large alignment get the room.
    alg = toy("ktest-align", "", 0);
    alg.alignmask = 255;
    alg.ctxsize = 16;
    KASSERT_EQ(crypto_register_alg(&alg), 0);
    crypto_cipher* tfm = crypto_alloc_cipher("ktest-align", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    // ksize may report a rounded-up allocation, so this is a lower bound of 272 bytes, the last 16
    // being the context.
    KEXPECT_GE(ksize(tfm), 128u + 128u + 16u);
    KEXPECT_EQ((unsigned long)crypto_tfm_ctx_aligned(crypto_cipher_tfm(tfm)) & 255, 0ul);
    crypto_free_cipher(tfm);
    KEXPECT_EQ(crypto_unregister_alg(&alg), 0);
    crypto_destroy_tfm(nullptr, nullptr);
}

KTEST_STAGE(KTEST_LATE, crypto_registry, names_parsed_into_parameters)
{
    // Stays registered when this test ends. concurrent_lookups_share_one_build builds "ktmpl(aes)"
    // through it and unregisters it, so that test needs this one to have run first.
    KASSERT_EQ(crypto_register_template(&probe_tmpl), 0);
    KEXPECT_EQ(crypto_register_template(&probe_tmpl), -EEXIST);
    seen.slow = false;

    struct parse_case {
        const char* name;
        int nargs;  // -1: refused before the template is called
        bool num;
        u32 value;
        const char* first;
        const char* second;
    };
    // A leading 0 means octal, so 010 is 8, whereas 0x10 is not taken as a number and arrives as a
    // name. Commas split only at the outer level, and nested parentheses stay inside their
    // parameter. Empty parameters, unbalanced parentheses, an empty template name and stray
    // characters are refused.
    static const parse_case pcases[] = {
        {"ktmpl(16)", 1, true, 16, "", ""},
        {"ktmpl(010)", 1, true, 8, "", ""},
        {"ktmpl(0x10)", 1, false, 0, "0x10", ""},
        {"ktmpl(ctr(aes-generic),cbc-mac)", 2, false, 0, "ctr(aes-generic)", "cbc-mac"},
        {"ktmpl()", -1, false, 0, "", ""},
        {"ktmpl(a,)", -1, false, 0, "", ""},
        {"ktmpl(a(b)", -1, false, 0, "", ""},
        {"(a)", -1, false, 0, "", ""},
        {"ktmpl(a;b)", -1, false, 0, "", ""},
    };
    for (const parse_case& c : pcases) {
        seen.calls = 0;
        // The lookup yields 0 for refused and accepted names alike, because the template declines
        // too; only seen.calls tells them apart.
        KEXPECT_EQ(crypto_has_cipher(c.name, 0, 0), 0);
        if (c.nargs < 0) {
            if (!KEXPECT_EQ(seen.calls, 0))
                printk("    %s\n", c.name);
            continue;
        }
        KEXPECT_EQ(seen.calls, 1);
        KEXPECT_EQ(seen.nargs, c.nargs);
        KEXPECT_EQ(seen.first_is_num, c.num);
        KEXPECT_EQ(seen.first_num, c.value);
        KEXPECT_STREQ(seen.first_name, c.first);
        KEXPECT_STREQ(seen.second_name, c.second);
    }

    // As many arguments as a name of 63 characters holds.
    char many[CRYPTO_MAX_ALG_NAME] = "ktmpl(1";
    // "ktmpl(1" is 7 characters and 27 rounds add 2 each, giving 61, or 62 with the closing
    // parenthesis. Another argument would make 64, too long for the buffer with its terminator.
    for (int i = 1; i < 28; i++)
        strcat(many, ",1");
    strcat(many, ")");
    seen.calls = 0;
    crypto_has_cipher(many, 0, 0);
    KEXPECT_EQ(seen.calls, 1);
    KEXPECT_EQ(seen.nargs, 28);

    // Unknown templates and plain names nobody serves.
    KEXPECT_EQ(PTR_ERR(crypto_alloc_cipher("ktest-nothing(aes)", 0, 0)), -ENOENT);
    KEXPECT_EQ(PTR_ERR(crypto_alloc_cipher("ktest-nothing", 0, 0)), -ENOENT);
}

KTEST_STAGE(KTEST_LATE, crypto_registry, concurrent_lookups_share_one_build)
{
    // Both fields must be set before the threads start, as probe_alloc reads and changes them from
    // the lookup.
    seen.slow = true;
    seen.calls = 0;
    racer r[2];
    for (racer& x : r) {
        init_completion(&x.done);
        x.alg = nullptr;
        KASSERT_FALSE(IS_ERR(kthread_run(race_lookup, &x, "ktest-race")));
    }
    for (racer& x : r)
        wait_for_completion(&x.done);
    seen.slow = false;

    // One call and one shared algorithm pointer show that the later lookup waited for the build in
    // progress instead of starting its own.
    KEXPECT_EQ(seen.calls, 1);
    KEXPECT_TRUE(r[0].alg);
    KEXPECT_EQ(r[0].alg, r[1].alg);
    KEXPECT_STREQ(r[0].alg->driver_name, "ktmpl(aes-generic)");

    // The instance works like the cipher it copies.
    crypto_cipher* tfm = crypto_alloc_cipher("ktmpl(aes)", 0, 0);
    KASSERT_FALSE(IS_ERR(tfm));
    u8 key[16], in[16], out[16], want[16];
    // This is the AES-128 example of FIPS 197, so the expected output is independent of the code
    // under test.
    unhex("000102030405060708090a0b0c0d0e0f", key);
    unhex("00112233445566778899aabbccddeeff", in);
    unhex("69c4e0d86a7b0430d8cdb78070b4c55a", want);
    crypto_cipher_setkey(tfm, key, 16);
    crypto_cipher_encrypt_one(tfm, out, in);
    KEXPECT_MEMEQ(out, want, 16);
    crypto_free_cipher(tfm);

    // Takes the instances built by the template with it; otherwise the lookup below would still
    // find "ktmpl(aes)" by name.
    crypto_unregister_template(&probe_tmpl);
    KEXPECT_EQ(crypto_has_cipher("ktmpl(aes)", 0, 0), 0);
}

KTEST_STAGE(KTEST_LATE, crypto_registry, instances_follow_their_base)
{
    // A second sha256 made of the generic one's operations.
    crypto_shash* generic = crypto_alloc_shash("sha256-generic", 0, 0);
    KASSERT_FALSE(IS_ERR(generic));
    static shash_alg second;
    second = *crypto_shash_alg(generic);
    crypto_free_shash(generic);
    // The copied base carries the generic entry's names, flags and list links, which must not
    // enter the registry twice. Clearing it also wipes the block size, hence the assignment below.
    memset(&second.base, 0, sizeof(second.base));
    strlcpy(second.base.name, "sha256", sizeof(second.base.name));
    strlcpy(second.base.driver_name, "ktest-sha256", sizeof(second.base.driver_name));
    second.base.blocksize = 64;

    // Looks the name up afresh on each call and frees the transform, so no user keeps an old
    // instance alive between steps. The static buffer is overwritten by the next call.
    auto hmac_driver = []() -> const char* {
        static char driver[CRYPTO_MAX_ALG_NAME];
        crypto_shash* tfm = crypto_alloc_shash("hmac(sha256)", 0, 0);
        if (IS_ERR(tfm))
            return "(none)";
        strlcpy(driver, crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), sizeof(driver));
        crypto_free_shash(tfm);
        return driver;
    };

    KEXPECT_STREQ(hmac_driver(), "hmac(sha256-generic)");

    // Higher priority: instances built on the old one are torn down and
    // the next lookup builds on the new one.
    second.base.priority = 200;
    KASSERT_EQ(crypto_register_shash(&second), 0);
    KEXPECT_STREQ(hmac_driver(), "hmac(ktest-sha256)");

    // A lower priority than the base's leaves the instances alone.
    static shash_alg third;
    third = second;
    // second is registered at this point, so its list links and flags came along with the copy and
    // have to be cleared before third is registered.
    memset(&third.base.list, 0, sizeof(third.base.list));
    third.base.flags = 0;
    third.base.priority = 50;
    strlcpy(third.base.driver_name, "ktest-sha256b", sizeof(third.base.driver_name));
    KASSERT_EQ(crypto_register_shash(&third), 0);
    KEXPECT_STREQ(hmac_driver(), "hmac(ktest-sha256)");
    KEXPECT_EQ(crypto_unregister_shash(&third), 0);

    // Removing the base removes what was built on it.
    KEXPECT_EQ(crypto_unregister_shash(&second), 0);
    KEXPECT_STREQ(hmac_driver(), "hmac(sha256-generic)");

    // The first HMAC-SHA-256 example of RFC 4231 shows that the rebuilt instance also computes
    // correctly, not just that its name is right.
    u8 key[20], want[32], got[32];
    memset(key, 0x0b, 20);
    unhex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7", want);
    KEXPECT_EQ(digest_by_name("hmac(sha256)", key, 20, (const u8*)"Hi There", 8, got), 0);
    KEXPECT_MEMEQ(got, want, 32);
}

KTEST_STAGE(KTEST_LATE, crypto_registry, request_queue)
{
    crypto_queue queue;
    crypto_init_queue(&queue, 100);
    KEXPECT_EQ(crypto_dequeue_request(&queue), (crypto_async_request*)nullptr);

    static crypto_async_request reqs[102];
    // Serves only as a distinct address to compare with; the memory behind it is a queue, so
    // nothing may read it as a transform.
    crypto_tfm* owner = reinterpret_cast<crypto_tfm*>(&queue);
    for (int i = 0; i < 100; i++) {
        reqs[i].flags = 0;
        reqs[i].tfm = nullptr;
        KEXPECT_EQ(crypto_enqueue_request(&queue, &reqs[i]), -EINPROGRESS);
    }
    KEXPECT_EQ(crypto_tfm_in_queue(&queue, owner), 0);

    // Beyond the limit: refused, or kept as backlog when allowed.
    reqs[100].flags = 0;
    // Both outcomes return -EBUSY, so the queue length tells them apart: it stays at 100 for the
    // refused request and grows to 101 for the backlogged one.
    KEXPECT_EQ(crypto_enqueue_request(&queue, &reqs[100]), -EBUSY);
    KEXPECT_EQ(queue.qlen, 100u);
    reqs[101].flags = TFMF_MAY_BACKLOG;
    reqs[101].tfm = owner;
    KEXPECT_EQ(crypto_enqueue_request(&queue, &reqs[101]), -EBUSY);
    KEXPECT_EQ(queue.qlen, 101u);
    KEXPECT_EQ(crypto_get_backlog(&queue), &reqs[101]);
    KEXPECT_EQ(crypto_tfm_in_queue(&queue, owner), 1);

    KEXPECT_EQ(crypto_dequeue_request(&queue), &reqs[0]);
    // Taking out one request brings the backlogged one within the limit, so no backlog is left.
    KEXPECT_EQ(crypto_get_backlog(&queue), (crypto_async_request*)nullptr);
    // Starts at 1 for the request already taken out; 99 ordinary ones and the backlogged one
    // follow, making 101. The refused request never appears.
    int n = 1;
    while (crypto_dequeue_request(&queue))
        n++;
    KEXPECT_EQ(n, 101);
}

KTEST_STAGE(KTEST_LATE, crypto_registry, byte_strings)
{
    struct inc_case {
        const char* before;
        const char* after;
    };
    // The bytes form a big-endian counter: a carry moves towards the first byte, across word
    // boundaries too, and an all-ones value wraps to zero. The short inputs cover lengths that are
    // not a multiple of a word.
    static const inc_case icases[] = {
        {"ffffffff", "00000000"},
        {"00ffffffff", "0100000000"},
        {"0000000000000000ffffffffffffffff", "0000000000000001 0000000000000000"},
        {"00000000000000000000000100000000", "00000000000000000000000100000001"},
        {"ff", "00"},
        {"12fe", "12ff"},
    };
    for (const inc_case& c : icases) {
        u8 a[16], b[16];
        unsigned int n = unhex(c.before, a);
        unhex(c.after, b);
        crypto_inc(a, n);
        KEXPECT_MEMEQ(a, b, n);
    }

    // Only 7 of the 8 bytes are combined, so the trailing 0xee must survive. The odd length also
    // exercises the tail: 5 ^ 1 = 4, 6 ^ 1 = 7, 7 ^ 1 = 6.
    u8 x[8] = {1, 2, 3, 4, 5, 6, 7, 0xee};
    const u8 y[7] = {0xff, 0xff, 0xff, 0xff, 1, 1, 1};
    crypto_xor(x, y, 7);
    const u8 want[8] = {0xfe, 0xfd, 0xfc, 0xfb, 4, 7, 6, 0xee};
    KEXPECT_MEMEQ(x, want, 8);
}

KTEST_STAGE(KTEST_LATE, crypto_registry, api_is_exported)
{
    // Code loaded at run time finds the interface by name.
    static const struct {
        const char* name;
        const void* addr;
    } exports[] = {
        {"crypto_alloc_base", (const void*)crypto_alloc_base},
        {"crypto_destroy_tfm", (const void*)crypto_destroy_tfm},
        {"crypto_register_alg", (const void*)crypto_register_alg},
        {"crypto_register_template", (const void*)crypto_register_template},
        {"crypto_alloc_shash", (const void*)crypto_alloc_shash},
        {"crypto_alloc_ahash", (const void*)crypto_alloc_ahash},
        {"crypto_alloc_ablkcipher", (const void*)crypto_alloc_ablkcipher},
        {"crypto_alloc_aead", (const void*)crypto_alloc_aead},
        {"blkcipher_walk_virt", (const void*)blkcipher_walk_virt},
        {"scatterwalk_map_and_copy", (const void*)scatterwalk_map_and_copy},
        {"crypto_enqueue_request", (const void*)crypto_enqueue_request},
        {"crypto_get_default_rng", (const void*)crypto_get_default_rng},
        {"crypto_alg_sem", (const void*)&crypto_alg_sem},
        {"crypto_chain", (const void*)&crypto_chain},
        {"alg_test", (const void*)alg_test},
    };
    for (const auto& e : exports) {
        const kernel_symbol* sym = find_symbol(e.name, nullptr, nullptr);
        // Prints the name because the failed check alone would not say which entry it was, then
        // skips the comparison that would read through a null symbol.
        if (!KEXPECT_TRUE(sym)) {
            printk("    %s\n", e.name);
            continue;
        }
        // Comparing addresses also catches a name exported for a different object.
        KEXPECT_EQ(sym->value, (unsigned long)e.addr);
    }
}
