// The in-memory attribute list that filesystems without storage of their
// own keep attributes in: set with the create and replace rules, get with
// and without a buffer, list, remove, and empty values.
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/xattr.h>

namespace {

// A freed block of the record's size, full of ones: the next record of
// that size is likely to reuse it, so a field left unset shows.
void dirty_next_record()
{
    void* p = kmalloc(sizeof(simple_xattr), GFP_KERNEL);
    if (p) {
        memset(p, 0xff, sizeof(simple_xattr));
        kfree(p);
    }
}

void remove_all(simple_xattrs* xs, const char* const* names, int n)
{
    for (int i = 0; i < n; i++)
        simple_xattr_remove(xs, names[i]);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, simple_xattr, set_get_and_flags)
{
    simple_xattrs xs;
    simple_xattrs_init(&xs);
    char buf[16];

    struct step {
        const char* name;
        const char* value;
        int flags;
        int expect;
    } const steps[] = {
        {"user.a", "one", XATTR_REPLACE, -ENODATA},
        {"user.a", "one", XATTR_CREATE, 0},
        {"user.a", "two", XATTR_CREATE, -EEXIST},
        {"user.a", "three", XATTR_REPLACE, 0},
        {"user.b", "bee", 0, 0},
    };
    for (const step& s : steps)
        KEXPECT_EQ(simple_xattr_set(&xs, s.name, s.value, strlen(s.value), s.flags), s.expect);

    KEXPECT_EQ(simple_xattr_get(&xs, "user.a", nullptr, 0), 5);
    KEXPECT_EQ(simple_xattr_get(&xs, "user.a", buf, 4), -ERANGE);
    KEXPECT_EQ(simple_xattr_get(&xs, "user.a", buf, sizeof(buf)), 5);
    KEXPECT_MEMEQ(buf, "three", 5);
    KEXPECT_EQ(simple_xattr_get(&xs, "user.c", buf, sizeof(buf)), -ENODATA);

    KEXPECT_EQ(simple_xattr_remove(&xs, "user.a"), 0);
    KEXPECT_EQ(simple_xattr_remove(&xs, "user.a"), -ENODATA);
    KEXPECT_EQ(simple_xattr_get(&xs, "user.a", nullptr, 0), -ENODATA);
    KEXPECT_EQ(simple_xattr_get(&xs, "user.b", buf, sizeof(buf)), 3);
    simple_xattr_remove(&xs, "user.b");
}

// An empty value is a value: it reads back with length 0.
KTEST_STAGE(KTEST_LATE, simple_xattr, empty_value)
{
    simple_xattrs xs;
    simple_xattrs_init(&xs);
    char buf[8] = "xxxxxxx";

    dirty_next_record();
    KASSERT_EQ(simple_xattr_set(&xs, "user.empty", nullptr, 0, 0), 0);
    KEXPECT_EQ(simple_xattr_get(&xs, "user.empty", nullptr, 0), 0);
    KEXPECT_EQ(simple_xattr_get(&xs, "user.empty", buf, sizeof(buf)), 0);
    KEXPECT_EQ(buf[0], 'x');

    dirty_next_record();
    simple_xattr* x = simple_xattr_alloc("", 0);
    KASSERT_TRUE(x != nullptr);
    KEXPECT_EQ(x->size, 0u);
    kfree(x);
    // A length that wraps the record's size is refused.
    KEXPECT_TRUE(simple_xattr_alloc("", ~(size_t)0 - 4) == nullptr);
    simple_xattr_remove(&xs, "user.empty");
}

// Names come out one after another, each with its NUL; a buffer too small
// for all of them is -ERANGE.  The test runs with every capability, so
// trusted names are listed too.
KTEST_STAGE(KTEST_LATE, simple_xattr, list)
{
    static const char* const names[] = {"user.one", "trusted.two", "security.three"};
    simple_xattrs xs;
    simple_xattrs_init(&xs);
    KEXPECT_EQ(simple_xattr_list(&xs, nullptr, 0), 0);

    size_t total = 0;
    for (const char* n : names) {
        KASSERT_EQ(simple_xattr_set(&xs, n, "v", 1, 0), 0);
        total += strlen(n) + 1;
    }
    KEXPECT_EQ(simple_xattr_list(&xs, nullptr, 0), (ssize_t)total);
    char buf[64];
    KEXPECT_EQ(simple_xattr_list(&xs, buf, total - 1), -ERANGE);
    memset(buf, 0, sizeof(buf));
    KASSERT_EQ(simple_xattr_list(&xs, buf, sizeof(buf)), (ssize_t)total);
    for (const char* n : names) {
        bool found = false;
        for (size_t off = 0; off < total; off += strlen(buf + off) + 1)
            found |= !strcmp(buf + off, n);
        KEXPECT_TRUE(found);
    }
    remove_all(&xs, names, 3);
    KEXPECT_EQ(simple_xattr_list(&xs, nullptr, 0), 0);
}
