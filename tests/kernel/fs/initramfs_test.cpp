// The built-in archive unpacker: every entry kind with its mode, owner and
// time, hard links, entries replacing what exists, concatenated plain and
// xz-compressed archives, and damaged archives that stop with their message
// while keeping what was already unpacked.
#include <drelm/kdev_t.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include "fs_test_util.h"
#include <drelm/init.h>

extern "C" {
// Both symbols of a pair are addresses only, so a blob's length is the end symbol minus the start
// symbol.
extern const char kt_xz_member[], kt_xz_member_end[];
extern const char kt_xz_cut[], kt_xz_cut_end[];
}

namespace {

// Writes newc archives into a buffer.
class [[nodiscard]] cpio_writer {
public:
    // The allocation may fail and raw() does not test buf_, so a test asserts ok() before its
    // first put().
    explicit cpio_writer(size_t cap) : buf_(static_cast<char*>(kmalloc(cap, GFP_KERNEL))), cap_(cap) {}
    ~cpio_writer() { kfree(buf_); }

    // The tests fill this by position, so the order of the fields matters: a device number comes
    // after body, ino and nlink. An ino of 0 asks put() for a fresh number, and a null body makes
    // an entry of size 0.
    struct entry {
        const char* name;
        u32 mode;
        u32 uid = 0, gid = 0;
        u32 mtime = 0;
        const char* body = nullptr;
        u32 ino = 0;
        u32 nlink = 1;
        u32 rmajor = 0, rminor = 0;
    };

    void put(const entry& e)
    {
        size_t body_len = e.body ? strlen(e.body) : 0;
        size_t name_size = strlen(e.name) + 1;
        // Six bytes of magic and 13 fields of 8 hex digits make 110; the last byte is for the
        // terminator of snprintf(), which is not written to the archive.
        char hdr[111];
        // The header has nlink before mtime, unlike the struct. The counter moves only when the
        // entry brings no inode number of its own.
        snprintf(hdr, sizeof(hdr), "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
                 e.ino ? e.ino : next_ino_++, e.mode, e.uid, e.gid, e.nlink, e.mtime,
                 (unsigned)body_len, 0u, 0u, e.rmajor, e.rminor, (unsigned)name_size, 0u);
        raw(hdr, 110);
        raw(e.name, name_size);
        // Header and name are padded as one piece: "kt-cpio" with its NUL ends at 110 + 8 = 118,
        // so two NULs follow and the body starts at 120.
        pad4();
        raw(e.body, body_len);
        pad4();
    }

    void trailer() { put({"TRAILER!!!", 0}); }
    void raw(const void* p, size_t n)
    {
        // A piece that does not fit is dropped whole and nothing reports it, so the capacity given
        // must cover the entire archive. The test of n also keeps the null body of an empty entry
        // away from memcpy().
        if (n && len_ + n <= cap_) {
            memcpy(buf_ + len_, p, n);
            len_ += n;
        }
    }
    void zeros(size_t n)
    {
        // The one byte copied is the terminator of the empty literal.
        while (n--)
            raw("", 1);
    }
    void pad4()
    {
        // Counts from the start of the buffer, not of the entry, so a stray byte written before an
        // entry shifts its header but not the padding after it.
        while (len_ % 4)
            raw("", 1);
    }
    void cut(size_t n) { len_ = n < len_ ? n : len_; }

    const char* data() const { return buf_; }
    size_t size() const { return len_; }
    bool ok() const { return buf_ != nullptr; }

private:
    char* buf_;
    size_t cap_;
    size_t len_ = 0;
    // Starts above the 500 and 600 the tests give out themselves, so that an automatic number is
    // not taken for another name of those files.
    u32 next_ino_ = 1000;
};

void remove_tree(const char* const* names, size_t n)
{
    // Children first: the lists name them after their directories.
    for (size_t i = n; i-- > 0;) {
        // Other errors are ignored, so a list may hold names that were never unpacked.
        if (sys_unlink(names[i]) == -EISDIR)
            sys_rmdir(names[i]);
    }
    fs_settle();
}

}  // namespace

// Nothing is unpacked here: the entries must already stand in the root when this stage runs.
KTEST_STAGE(KTEST_LATE, initramfs, builtin_archive_unpacked)
{
    kernel_ds_guard ds;
    long err;
    stat_result st = fs_lstat("/dev/console", &err);
    KEXPECT_EQ(err, 0L);
    KEXPECT_EQ(st.sr_mode, (umode_t)(S_IFCHR | 0600));
    KEXPECT_EQ(st.sr_rdev, MKDEV(5, 1));
    st = fs_lstat("/root", &err);
    KEXPECT_EQ(err, 0L);
    KEXPECT_EQ(st.sr_mode, (umode_t)(S_IFDIR | 0700));
}

// Names in the archive have no leading slash, yet are looked up below "/": the unpacker works from
// the root.
KTEST_STAGE(KTEST_LATE, initramfs, every_entry_kind)
{
    kernel_ds_guard ds;
    cpio_writer w(8192);
    KASSERT_TRUE(w.ok());
    w.put({"kt-cpio", S_IFDIR | 0750, 5, 6, 1111});
    w.put({"kt-cpio/f", S_IFREG | 0640, 7, 8, 2222, "payload"});
    w.put({"kt-cpio/s", S_IFLNK | 0777, 9, 10, 3333, "f"});
    // The nullptr, 0 and 1 only fill the places of body, ino and nlink, to reach the device number
    // 4:64.
    w.put({"kt-cpio/c", S_IFCHR | 0600, 0, 0, 4444, nullptr, 0, 1, 4, 64});
    w.put({"kt-cpio/b", S_IFBLK | 0660, 0, 6, 4444, nullptr, 0, 1, 8, 1});
    w.put({"kt-cpio/p", S_IFIFO | 0644, 0, 0, 4444});
    // Two names of one file: the body travels with the last one.
    w.put({"kt-cpio/h1", S_IFREG | 0600, 0, 0, 5555, nullptr, 500, 2});
    // Shares inode 500 with h1, whose entry had size 0; reading h1 below must still give these six
    // bytes.
    w.put({"kt-cpio/h2", S_IFREG | 0600, 0, 0, 5555, "linked", 500, 2});
    // The same inode number with another file type is another file.
    w.put({"kt-cpio/d1", S_IFREG | 0600, 0, 0, 0, "x", 600, 2});
    // Were the number alone compared, this would become a link to d1 instead of a device.
    w.put({"kt-cpio/d2", S_IFCHR | 0600, 0, 0, 0, nullptr, 600, 2, 1, 3});
    w.put({"kt-cpio/sub", S_IFDIR | 0700, 0, 0, 6666});
    // Comes after its directory on purpose: creating it would disturb the time 6666 of sub if that
    // were set at once.
    w.put({"kt-cpio/sub/late", S_IFREG | 0600, 0, 0, 7777, "z"});
    w.trailer();

    // The unpacker returns its message, or null when the whole archive was good.
    KEXPECT_EQ(unpack_to_rootfs(w.data(), w.size()), (const char*)nullptr);

    long err;
    char buf[32];
    stat_result st = fs_lstat("/kt-cpio", &err);
    KEXPECT_EQ(st.sr_mode, (umode_t)(S_IFDIR | 0750));
    KEXPECT_EQ(st.sr_uid, 5u);
    KEXPECT_EQ(st.sr_gid, 6u);
    // Directory times are set after everything inside exists.
    KEXPECT_EQ(st.sr_mtime.tv_sec, 1111L);
    st = fs_lstat("/kt-cpio/sub", &err);
    KEXPECT_EQ(st.sr_mtime.tv_sec, 6666L);

    st = fs_lstat("/kt-cpio/f", &err);
    KEXPECT_EQ(st.sr_mode, (umode_t)(S_IFREG | 0640));
    KEXPECT_EQ(st.sr_uid, 7u);
    KEXPECT_EQ(st.sr_gid, 8u);
    KEXPECT_EQ(st.sr_mtime.tv_sec, 2222L);
    // The header carries a single time in whole seconds, so access and modification time agree and
    // the nanoseconds are 0.
    KEXPECT_EQ(st.sr_atime.tv_sec, 2222L);
    KEXPECT_EQ(st.sr_mtime.tv_nsec, 0L);
    KEXPECT_EQ(fs_read_file("/kt-cpio/f", buf, sizeof(buf)), 7L);
    KEXPECT_STREQ(buf, "payload");

    st = fs_lstat("/kt-cpio/s", &err);
    KEXPECT_TRUE(S_ISLNK(st.sr_mode));
    KEXPECT_EQ(st.sr_uid, 9u);
    KEXPECT_EQ(st.sr_mtime.tv_sec, 3333L);
    // readlink returns the length and writes no terminator, so the byte is compared alone and not
    // as a string.
    KEXPECT_EQ(sys_readlink("/kt-cpio/s", buf, sizeof(buf)), 1L);
    KEXPECT_EQ(buf[0], 'f');

    st = fs_lstat("/kt-cpio/c", &err);
    KEXPECT_EQ(st.sr_mode, (umode_t)(S_IFCHR | 0600));
    KEXPECT_EQ(st.sr_rdev, MKDEV(4, 64));
    KEXPECT_EQ(st.sr_mtime.tv_sec, 4444L);
    st = fs_lstat("/kt-cpio/b", &err);
    KEXPECT_EQ(st.sr_mode, (umode_t)(S_IFBLK | 0660));
    KEXPECT_EQ(st.sr_rdev, MKDEV(8, 1));
    KEXPECT_EQ(st.sr_gid, 6u);
    st = fs_lstat("/kt-cpio/p", &err);
    KEXPECT_EQ(st.sr_mode, (umode_t)(S_IFIFO | 0644));

    stat_result h1 = fs_lstat("/kt-cpio/h1", &err);
    stat_result h2 = fs_lstat("/kt-cpio/h2", &err);
    KEXPECT_EQ(h1.sr_ino, h2.sr_ino);
    KEXPECT_EQ(h1.sr_nlink, 2u);
    KEXPECT_EQ(fs_read_file("/kt-cpio/h1", buf, sizeof(buf)), 6L);
    KEXPECT_STREQ(buf, "linked");

    stat_result d1 = fs_lstat("/kt-cpio/d1", &err);
    stat_result d2 = fs_lstat("/kt-cpio/d2", &err);
    KEXPECT_TRUE(S_ISREG(d1.sr_mode));
    KEXPECT_TRUE(S_ISCHR(d2.sr_mode));
    KEXPECT_NE(d1.sr_ino, d2.sr_ino);

    // Each directory stands before its contents, as remove_tree() walks the list backwards:
    // sub/late goes before sub, and /kt-cpio last.
    static const char* const names[] = {
        "/kt-cpio", "/kt-cpio/f", "/kt-cpio/s", "/kt-cpio/c", "/kt-cpio/b", "/kt-cpio/p",
        "/kt-cpio/h1", "/kt-cpio/h2", "/kt-cpio/d1", "/kt-cpio/d2", "/kt-cpio/sub", "/kt-cpio/sub/late",
    };
    remove_tree(names, ARRAY_SIZE(names));
    fs_lstat("/kt-cpio", &err);
    // A directory that still held something could not have been removed, so this also shows that
    // the list above is complete.
    KEXPECT_EQ(err, (long)-ENOENT);
}

KTEST_STAGE(KTEST_LATE, initramfs, entries_replace_existing_ones)
{
    kernel_ds_guard ds;
    char buf[32];
    long err;
    KASSERT_EQ(sys_mkdir("/kt-cpio2", 0755), 0L);
    KASSERT_EQ(sys_mkdir("/kt-cpio2/x", 0755), 0L);
    // 21 bytes, longer than the 4 that replace them: without truncation the old tail would show in
    // the length read back.
    KASSERT_EQ(fs_make_file("/kt-cpio2/y", "old and long contents"), 0L);

    cpio_writer w(4096);
    KASSERT_TRUE(w.ok());
    w.put({"kt-cpio2/x", S_IFREG | 0600, 0, 0, 0, "new"});
    w.put({"kt-cpio2/y", S_IFREG | 0600, 0, 0, 0, "new2"});
    w.trailer();
    KEXPECT_EQ(unpack_to_rootfs(w.data(), w.size()), (const char*)nullptr);

    // The directory made way for the file; the file of the same type was
    // truncated and rewritten.
    stat_result st = fs_lstat("/kt-cpio2/x", &err);
    KEXPECT_TRUE(S_ISREG(st.sr_mode));
    KEXPECT_EQ(fs_read_file("/kt-cpio2/x", buf, sizeof(buf)), 3L);
    KEXPECT_EQ(fs_read_file("/kt-cpio2/y", buf, sizeof(buf)), 4L);
    KEXPECT_STREQ(buf, "new2");

    static const char* const names[] = {"/kt-cpio2", "/kt-cpio2/x", "/kt-cpio2/y"};
    remove_tree(names, ARRAY_SIZE(names));
}

KTEST_STAGE(KTEST_LATE, initramfs, concatenated_plain_and_xz_members)
{
    kernel_ds_guard ds;
    size_t xz_len = kt_xz_member_end - kt_xz_member;
    // The blob's length is added because raw() would silently drop a blob that did not fit.
    cpio_writer w(8192 + xz_len);
    KASSERT_TRUE(w.ok());
    w.put({"kt-cpio4", S_IFDIR | 0755});
    w.put({"kt-cpio4/first", S_IFREG | 0644, 0, 0, 0, "1"});
    w.trailer();
    // Eight NULs keep the 4-byte alignment and must be skipped as filler between archives.
    w.zeros(8);
    w.raw(kt_xz_member, xz_len);
    // The blob may have any length, so the next plain header has to be brought back to a 4-byte
    // boundary.
    w.pad4();
    w.zeros(4);
    w.put({"kt-cpio4/last", S_IFREG | 0644, 0, 0, 0, "3"});
    w.trailer();

    KEXPECT_EQ(unpack_to_rootfs(w.data(), w.size()), (const char*)nullptr);

    long err;
    char buf[64];
    KEXPECT_EQ(fs_read_file("/kt-cpio4/first", buf, sizeof(buf)), 1L);
    // This file lies behind the compressed member, so it exists only if the unpacker found its
    // place again after the xz data.
    KEXPECT_EQ(fs_read_file("/kt-cpio4/last", buf, sizeof(buf)), 1L);

    stat_result st = fs_lstat("/kt-cpio-xz", &err);
    KEXPECT_EQ(err, 0L);
    // From here on the expected values are those packed into the blob; they have to change with
    // it.
    KEXPECT_EQ(st.sr_mode, (umode_t)(S_IFDIR | 0751));
    KEXPECT_EQ(st.sr_uid, 3u);
    KEXPECT_EQ(st.sr_gid, 4u);
    KEXPECT_EQ(st.sr_mtime.tv_sec, 1300000000L);
    st = fs_lstat("/kt-cpio-xz/inner", &err);
    KEXPECT_EQ(st.sr_mode, (umode_t)(S_IFREG | 0604));
    KEXPECT_EQ(st.sr_uid, 5u);
    KEXPECT_EQ(st.sr_gid, 6u);
    // inner and inner2 are two names of one file, so the body is read through the other name.
    KEXPECT_EQ(st.sr_nlink, 2u);
    KEXPECT_EQ(fs_read_file("/kt-cpio-xz/inner2", buf, sizeof(buf)), 25L);
    KEXPECT_STREQ(buf, "packed by the host tools\n");
    st = fs_lstat("/kt-cpio-xz/link", &err);
    KEXPECT_TRUE(S_ISLNK(st.sr_mode));
    KEXPECT_EQ(st.sr_uid, 7u);

    static const char* const names[] = {
        "/kt-cpio4", "/kt-cpio4/first", "/kt-cpio4/last", "/kt-cpio-xz", "/kt-cpio-xz/inner",
        "/kt-cpio-xz/inner2", "/kt-cpio-xz/link",
    };
    remove_tree(names, ARRAY_SIZE(names));
}

KTEST_STAGE(KTEST_LATE, initramfs, damaged_archives)
{
    kernel_ds_guard ds;
    // Two of the cases expect the same message, which is why a failure also prints the number of
    // the case.
    enum damage { bad_magic, old_method, bzip2, junk, padding, xz_cut_entry, xz_truncated };
    struct {
        damage what;
        const char* message;
    } cases[] = {
        {bad_magic, "no cpio magic"},
        {old_method, "incorrect cpio method used: use -H newc option"},
        {bzip2, "compression method bzip2 not configured"},
        {junk, "junk in compressed archive"},
        {padding, "broken padding"},
        {xz_cut_entry, "junk in compressed archive"},
        {xz_truncated, "XZ-compressed data is corrupt"},
    };
    size_t xz_len = kt_xz_member_end - kt_xz_member;
    size_t cut_len = kt_xz_cut_end - kt_xz_cut;

    for (auto& c : cases) {
        // A fresh writer for each case, with room for both blobs, so that no damage carries over
        // and neither blob is dropped.
        cpio_writer w(4096 + xz_len + cut_len);
        KASSERT_TRUE(w.ok());
        // A good archive first: its entries must survive the damage.
        w.put({"kt-cpio5", S_IFDIR | 0755});
        w.put({"kt-cpio5/kept", S_IFREG | 0644, 0, 0, 0, "kept"});
        w.trailer();
        switch (c.what) {
        case bad_magic:
            // One digit off the magic put() writes. With the zeros there are 206 bytes, more than
            // a header's 110, so the magic is at fault and not a lack of data.
            w.raw("070702", 6);
            w.zeros(200);
            break;
        case old_method:
            w.raw("070707", 6);
            w.zeros(200);
            break;
        case bzip2:
            // The signature at the start of bzip2 data: the format must be recognised by name
            // although it cannot be unpacked.
            w.raw("BZh91AY&SY", 10);
            break;
        case junk:
            w.raw("Zzz", 3);
            break;
        case padding:
            // One NUL puts the next archive off its 4-byte boundary.
            w.zeros(1);
            // Needs no trailer, as unpacking has to stop before this entry.
            w.put({"kt-cpio5/never", S_IFREG | 0644, 0, 0, 0, "n"});
            break;
        case xz_cut_entry:
            w.raw(kt_xz_cut, cut_len);
            break;
        case xz_truncated:
            // The start is intact, so the data are taken for xz and the failure comes from the
            // decompressor.
            w.raw(kt_xz_member, xz_len / 2);
            break;
        }
        const char* msg = unpack_to_rootfs(w.data(), w.size());
        if (!KEXPECT_STREQ(msg, c.message))
            ktest_fail(__ktest, __FILE__, __LINE__, "case %d", (int)c.what);
        char buf[16];
        KEXPECT_EQ(fs_read_file("/kt-cpio5/kept", buf, sizeof(buf)), 4L);
        long err;
        fs_lstat("/kt-cpio5/never", &err);
        // Only the padding case writes this name; there it shows that nothing after the damage was
        // unpacked.
        KEXPECT_EQ(err, (long)-ENOENT);

        // The xz cases may have unpacked some entries before they failed, so those names are
        // listed too; missing ones do no harm.
        static const char* const names[] = {"/kt-cpio5", "/kt-cpio5/kept", "/kt-cpio-xz",
                                            "/kt-cpio-xz/inner", "/kt-cpio-xz/inner2",
                                            "/kt-cpio-xz/link"};
        remove_tree(names, ARRAY_SIZE(names));
    }
}

// A plain archive that ends inside an entry (its header, its name or its
// body) is reported, keeps what came before, and leaves no half-written
// file open in the unpacking task.  One that ends between entries, with or
// without padding, is whole.
KTEST_STAGE(KTEST_LATE, initramfs, truncated_plain_archive)
{
    kernel_ds_guard ds;
    cpio_writer w(4096);
    KASSERT_TRUE(w.ok());
    w.put({"kt-cpio6", S_IFDIR | 0755});
    // 110 + 9 bytes of name, padded to 120. The file's entry adds 124 for header and name and 16
    // of body, so whole_file is 260.
    const size_t whole_dir = w.size();
    w.put({"kt-cpio6/half", S_IFREG | 0644, 0, 0, 0, "0123456789abcdef"});
    const size_t whole_file = w.size();

    // open returns the lowest free descriptor. One left open by the unpacker would occupy this
    // number, and the open after it would return a higher one.
    long before = sys_open("/", O_RDONLY, 0);
    KASSERT_TRUE(before >= 0);
    sys_close(before);

    // With the sizes above, the cuts fall at 170, at 232 (two bytes into the name) and at 248
    // (four bytes into the body). No cut has a trailer, so the last two show that an archive may
    // do without one.
    const struct {
        size_t len;
        const char* message;
    } cuts[] = {
        {whole_dir + 50, "truncated archive"},          // inside the header
        {whole_dir + 112, "truncated archive"},         // inside the name
        {whole_file - 12, "truncated archive"},         // inside the body
        {whole_dir, nullptr},
        {whole_file, nullptr},
    };
    for (const auto& c : cuts) {
        if (!KEXPECT_STREQ(unpack_to_rootfs(w.data(), c.len), c.message))
            ktest_fail(__ktest, __FILE__, __LINE__, "cut at %u", (unsigned)c.len);
        long after = sys_open("/", O_RDONLY, 0);
        KEXPECT_EQ(after, before);
        if (after >= 0)
            sys_close(after);
        long err;
        fs_lstat("/kt-cpio6", &err);
        KEXPECT_EQ(err, 0L);
        static const char* const names[] = {"/kt-cpio6", "/kt-cpio6/half"};
        // Clears the root for the next cut, which unpacks the same names from the same buffer.
        remove_tree(names, ARRAY_SIZE(names));
    }
}
