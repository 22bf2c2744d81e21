// /proc/crypto as a reader sees it: a block per entry with the kind's
// lines, each block closed by an empty line.
#include "crypto_test_util.h"
#include "../proc/proc_test_util.h"

namespace {

// The block of /proc/crypto of the entry with this name and driver.
const char* block_of(const char* text, const char* name, const char* driver, char* out, size_t size)
{
    char head[160];
    snprintf(head, sizeof(head), "name         : %s\ndriver       : %s\n", name, driver);
    const char* p = strstr(text, head);
    if (!p)
        return nullptr;
    const char* end = strstr(p, "\n\n");
    if (!end)
        return nullptr;
    size_t n = min<size_t>(end + 2 - p, size - 1);
    memcpy(out, p, n);
    out[n] = '\0';
    return out;
}

// The whole file, read in the pieces the sequence file hands out.
long read_all(const char* path, char* buf, size_t size)
{
    kernel_ds_guard ds;
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long total = 0;
    for (long n; (n = sys_read(fd, buf + total, size - 1 - total)) > 0;)
        total += n;
    sys_close(fd);
    buf[total] = '\0';
    return total;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, crypto_proc, blocks_by_kind)
{
    // Instances come into being on their first lookup.
    crypto_aead* ccm = crypto_alloc_aead("ccm(aes)", 0, 0);
    KASSERT_FALSE(IS_ERR(ccm));

    proc_mount_guard mnt("/kt-proc-crypto");
    KASSERT_EQ(mnt.err, 0);
    constexpr size_t kSize = 32768;
    char* text = static_cast<char*>(kzalloc(kSize, GFP_KERNEL));
    char* block = static_cast<char*>(kzalloc(1024, GFP_KERNEL));
    KASSERT_TRUE(text && block);
    long n = read_all("/kt-proc-crypto/crypto", text, kSize);
    KASSERT_TRUE(n > 0 && n < (long)kSize - 1);

    struct {
        const char* name;
        const char* driver;
        const char* lines;
    } cases[] = {
        {"stdrng", "krng", "name         : stdrng\ndriver       : krng\nmodule       : kernel\npriority     : 200\n"},
        {"stdrng", "krng", "selftest     : passed\ntype         : rng\nseedsize     : 0\n\n"},
        {"lzo", "lzo-generic", "type         : compression\n\n"},
        {"aes", "aes-generic", "type         : cipher\nblocksize    : 16\nmin keysize  : 16\nmax keysize  : 32\n\n"},
        {"sha256", "sha256-generic", "type         : shash\nblocksize    : 64\ndigestsize   : 32\n\n"},
        {"ccm(aes)", "ccm_base(ctr(aes-generic),aes-generic)",
         "type         : aead\nasync        : "},
        {"ccm(aes)", "ccm_base(ctr(aes-generic),aes-generic)",
         "blocksize    : 1\nivsize       : 16\nmaxauthsize  : 16\ngeniv        : <built-in>\n\n"},
        {"ctr(aes)", "ctr(aes-generic)",
         "type         : givcipher\nasync        : yes\nblocksize    : 1\nmin keysize  : 16\nmax keysize  : 32\n"
         "ivsize       : 16\ngeniv        : chainiv\n\n"},
    };
    for (auto& c : cases) {
        KEXPECT_TRUE(block_of(text, c.name, c.driver, block, 1024));
        KEXPECT_TRUE(strstr(block, c.lines));
    }
    // Every block ends with an empty line, the last one too.
    KEXPECT_TRUE(n >= 2 && text[n - 1] == '\n' && text[n - 2] == '\n');
    KEXPECT_TRUE(has_line(text, "refcnt       : "));
    kfree(block);
    kfree(text);
    crypto_free_aead(ccm);
}
