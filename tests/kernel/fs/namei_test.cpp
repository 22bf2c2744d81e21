// Path walk and directory operations on rootfs: creation and removal
// rules, open flags against what a name resolves to, symbolic-link limits,
// hard links, renames, the working directory and dentry names of every
// length.
#include <drelm/dcache.h>
#include <drelm/fs_struct.h>
#include <drelm/ktest.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include "fs_test_util.h"

namespace {

// Drives the path-walking system calls with kernel-side strings and compares their raw results.
// Two tests describe their steps as dir_case rows, which run_table passes one by one to run; the
// others make their calls directly. Rows and calls build on what earlier ones left on rootfs, so
// their order is part of the test. The tests work under top-level directories of their own and end
// with a checked rmdir, which fails if anything was left behind.
enum class op { mkdir, rmdir, unlink, create, symlink, link, rename };

// One step of a table. The name a is taken below the test's directory, and so is b for link and
// rename; for symlink, b is the target text and is stored as written. Steps that need one name
// leave b null. The expected value is the call's own result: 0 or a negative error number.
struct dir_case {
    op what;
    const char* a;
    const char* b;
    long expect;
};

// Builds both paths before the switch, so a null b is replaced by an empty string even for
// operations that never look at pb. The return after the switch is reached only by a value that is
// none of the enumerators.
long run(op what, const char* dir, const char* a, const char* b)
{
    scratch_path pa(dir, a);
    scratch_path pb(dir, b ? b : "");
    switch (what) {
    case op::mkdir:
        return sys_mkdir(pa, 0755);
    case op::rmdir:
        return sys_rmdir(pa);
    case op::unlink:
        return sys_unlink(pa);
    case op::create:
        return fs_make_file(pa, "data");
    case op::symlink:
        return sys_symlink(b, pa);
    case op::link:
        return sys_link(pa, pb);
    case op::rename:
        return sys_rename(pa, pb);
    }
    return -EINVAL;
}

// Runs the rows in order and goes on after a mismatch. Later rows then start from a state the
// table did not plan for, so the first reported case is the one to look at. The second message
// adds the row's index, counted from 0, and its first name, because the comparison itself sits on
// the same source line for all rows.
void run_table(ktest_ctx* __ktest, const char* dir, const dir_case* cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        long r = run(cases[i].what, dir, cases[i].a, cases[i].b);
        if (!KEXPECT_EQ(r, cases[i].expect))
            ktest_fail(__ktest, __FILE__, __LINE__, "case %u (%s)", (unsigned)i, cases[i].a);
    }
}

}  // namespace

KTEST_STAGE(KTEST_LATE, namei, directory_rules)
{
    // The calls below get kernel pointers as path names, which would be bad addresses under the
    // user limit, so the guard has to live as long as the test does.
    kernel_ds_guard ds;
    const char* dir = "/kt-dirs";
    KASSERT_EQ(sys_mkdir(dir, 0755), 0L);

    // The file d/f is what makes d non-empty and what stands in the way of d/f/z. Removing "d/.."
    // gives -ENOTEMPTY because it names the test directory itself, which still holds d. The mkdir
    // of "d/" must come before d is removed, as it expects to find it.
    static const dir_case cases[] = {
        {op::mkdir, "d", nullptr, 0},
        {op::mkdir, "d", nullptr, -EEXIST},
        {op::mkdir, "d/x/y", nullptr, -ENOENT},
        {op::create, "d/f", nullptr, 0},
        {op::mkdir, "d/f/z", nullptr, -ENOTDIR},
        {op::rmdir, "d", nullptr, -ENOTEMPTY},
        {op::rmdir, "d/f", nullptr, -ENOTDIR},
        {op::unlink, "d", nullptr, -EISDIR},
        {op::rmdir, "d/.", nullptr, -EINVAL},
        {op::rmdir, "d/..", nullptr, -ENOTEMPTY},
        {op::unlink, "d/f", nullptr, 0},
        {op::unlink, "d/f", nullptr, -ENOENT},
        {op::mkdir, "d/", nullptr, -EEXIST},
        {op::rmdir, "d/", nullptr, 0},
        {op::rmdir, "d", nullptr, -ENOENT},
        // A trailing slash names a directory only.
        {op::create, "g", nullptr, 0},
        {op::unlink, "g/", nullptr, -ENOTDIR},
        {op::unlink, "g", nullptr, 0},
    };
    run_table(__ktest, dir, cases, ARRAY_SIZE(cases));
    KEXPECT_EQ(sys_rmdir(dir), 0L);
}

KTEST_STAGE(KTEST_LATE, namei, open_flags_against_targets)
{
    kernel_ds_guard ds;
    const char* dir = "/kt-open";
    KASSERT_EQ(sys_mkdir(dir, 0755), 0L);
    KASSERT_EQ(fs_make_file("/kt-open/f", "abc"), 0L);

    // The rows share one directory: "new" is created by its O_EXCL row and would give -EEXIST if
    // it were there already. O_CREAT makes the last component only, so "none/x" still fails on its
    // missing parent.
    struct {
        const char* name;
        int flags;
        long expect;  // 0: a descriptor
    } cases[] = {
        {"/kt-open/f", O_RDONLY, 0},
        {"/kt-open/f", O_CREAT | O_EXCL | O_WRONLY, -EEXIST},
        {"/kt-open/f", O_RDONLY | O_DIRECTORY, -ENOTDIR},
        {"/kt-open/f/", O_RDONLY, -ENOTDIR},
        {"/kt-open", O_WRONLY, -EISDIR},
        {"/kt-open", O_RDONLY | O_DIRECTORY, 0},
        {"/kt-open/none", O_RDONLY, -ENOENT},
        {"/kt-open/none/x", O_CREAT | O_WRONLY, -ENOENT},
        {"", O_RDONLY, -ENOENT},
        {"/kt-open/new", O_CREAT | O_EXCL | O_WRONLY, 0},
        {"/kt-open/./f", O_RDONLY, 0},
        {"/kt-open/../kt-open/f", O_RDONLY, 0},
        // ".." of the root is the root.
        {"/../../kt-open/f", O_RDONLY, 0},
    };
    for (auto& c : cases) {
        long fd = sys_open(c.name, c.flags, 0644);
        // Zero stands for success, not for descriptor 0: any non-negative result passes and is
        // closed at once.
        if (c.expect == 0) {
            if (KEXPECT_GE(fd, 0L))
                sys_close(fd);
            else
                ktest_fail(__ktest, __FILE__, __LINE__, "open %s", c.name);
        } else if (!KEXPECT_EQ(fd, c.expect)) {
            // An open that should have failed may have returned a descriptor, which is closed here
            // so that a failed check does not leave the file open.
            ktest_fail(__ktest, __FILE__, __LINE__, "open %s", c.name);
            if (fd >= 0)
                sys_close(fd);
        }
    }
    KEXPECT_EQ(sys_unlink("/kt-open/new"), 0L);
    KEXPECT_EQ(sys_unlink("/kt-open/f"), 0L);
    KEXPECT_EQ(sys_rmdir(dir), 0L);
}

KTEST_STAGE(KTEST_LATE, namei, symlink_resolution_and_limits)
{
    kernel_ds_guard ds;
    char buf[64];
    KASSERT_EQ(sys_mkdir("/kt-sym", 0755), 0L);
    KASSERT_EQ(fs_make_file("/kt-sym/target", "hello"), 0L);

    // A relative target resolves from the link's directory.
    KEXPECT_EQ(sys_symlink("target", "/kt-sym/rel"), 0L);
    // buf has not been initialised, so the string comparison after this relies on fs_read_file to
    // terminate what it read.
    KEXPECT_EQ(fs_read_file("/kt-sym/rel", buf, sizeof(buf)), 5L);
    KEXPECT_STREQ(buf, "hello");
    KEXPECT_EQ(sys_readlink("/kt-sym/rel", buf, sizeof(buf)), 6L);
    buf[6] = '\0';
    KEXPECT_STREQ(buf, "target");
    // readlink stores no terminating zero and stops at the buffer's size.
    memset(buf, 'x', sizeof(buf));
    // Three bytes hold "tar"; the fill character still standing at buf[3] proves that nothing was
    // written past them.
    KEXPECT_EQ(sys_readlink("/kt-sym/rel", buf, 3), 3L);
    KEXPECT_EQ(buf[3], 'x');
    KEXPECT_EQ(sys_readlink("/kt-sym/rel", buf, 0), -EINVAL);
    KEXPECT_EQ(sys_readlink("/kt-sym/target", buf, sizeof(buf)), -EINVAL);

    long err;
    stat_result st = fs_lstat("/kt-sym/rel", &err);
    KEXPECT_EQ(err, 0L);
    KEXPECT_TRUE(S_ISLNK(st.sr_mode));
    // A link's size is the length of its target text, 6 for "target". The lstat above describes
    // the link itself, while the vfs_stat below follows it to the regular file.
    KEXPECT_EQ(st.sr_size, 6LL);
    stat_result st2 = {};
    KEXPECT_EQ(vfs_stat("/kt-sym/rel", &st2), 0);
    KEXPECT_TRUE(S_ISREG(st2.sr_mode));

    // A loop between two links.
    KEXPECT_EQ(sys_symlink("b", "/kt-sym/a"), 0L);
    KEXPECT_EQ(sys_symlink("a", "/kt-sym/b"), 0L);
    KEXPECT_EQ(sys_open("/kt-sym/a", O_RDONLY, 0), -ELOOP);
    // Without following, the last link itself is opened as a name.
    KEXPECT_EQ(vfs_lstat("/kt-sym/a", &st), 0);

    // A chain of links in the final component: 40 links are followed, the
    // 41st is one too many.
    for (int i = 0; i <= 41; i++) {
        char name[32], tgt[32];
        snprintf(name, sizeof(name), "/kt-sym/c%d", i);
        // Link c0 points to c1, c1 to c2 and so on, and c41 ends the chain at the real file. The
        // links are made front to back, so all but the last dangle when created, which symlink
        // allows.
        if (i == 41)
            snprintf(tgt, sizeof(tgt), "target");
        else
            snprintf(tgt, sizeof(tgt), "c%d", i + 1);
        KASSERT_EQ(sys_symlink(tgt, name), 0L);
    }
    // Starting at ck, the walk follows 42 - k links: c2 to c41 are 40, c1 to c41 are 41.
    KEXPECT_EQ(fs_read_file("/kt-sym/c2", buf, sizeof(buf)), 5L);  // 40 links
    KEXPECT_EQ(fs_read_file("/kt-sym/c1", buf, sizeof(buf)), -ELOOP);  // 41 links

    // Links inside a path nest: each target continues through the next
    // link; at most eight are open at a time.
    KEXPECT_EQ(sys_mkdir("/kt-sym/end", 0755), 0L);
    KEXPECT_EQ(fs_make_file("/kt-sym/end/f", "n"), 0L);
    for (int i = 0; i < 10; i++) {
        char name[32], tgt[32];
        snprintf(name, sizeof(name), "/kt-sym/n%d", i);
        // The "/." after the next link's name keeps that link from being the last component of the
        // target, so the walk must come back to finish the "." and the outer link stays open
        // meanwhile.
        if (i == 9)
            snprintf(tgt, sizeof(tgt), "end");
        else
            snprintf(tgt, sizeof(tgt), "n%d/.", i + 1);
        KASSERT_EQ(sys_symlink(tgt, name), 0L);
    }
    // From n2 the links n2 to n9 nest eight deep, which is just allowed. From n0 there are ten;
    // that is far below the 40 of the chain above, so the -ELOOP there comes from the nesting
    // limit.
    KEXPECT_EQ(fs_read_file("/kt-sym/n2/f", buf, sizeof(buf)), 1L);
    KEXPECT_EQ(fs_read_file("/kt-sym/n0/f", buf, sizeof(buf)), -ELOOP);

    // Clean up.
    for (int i = 0; i <= 41; i++) {
        char name[32];
        snprintf(name, sizeof(name), "/kt-sym/c%d", i);
        // unlink removes the link and does not follow it. The results are not checked here, since
        // the rmdir at the end fails if a name remains.
        sys_unlink(name);
    }
    for (int i = 0; i < 10; i++) {
        char name[32];
        snprintf(name, sizeof(name), "/kt-sym/n%d", i);
        sys_unlink(name);
    }
    sys_unlink("/kt-sym/end/f");
    sys_rmdir("/kt-sym/end");
    sys_unlink("/kt-sym/a");
    sys_unlink("/kt-sym/b");
    sys_unlink("/kt-sym/rel");
    sys_unlink("/kt-sym/target");
    KEXPECT_EQ(sys_rmdir("/kt-sym"), 0L);
}

KTEST_STAGE(KTEST_LATE, namei, hard_links)
{
    kernel_ds_guard ds;
    char buf[16];
    long err;
    KASSERT_EQ(sys_mkdir("/kt-link", 0755), 0L);
    KASSERT_EQ(fs_make_file("/kt-link/f", "12345"), 0L);

    KEXPECT_EQ(sys_link("/kt-link/f", "/kt-link/g"), 0L);
    stat_result f = fs_lstat("/kt-link/f", &err);
    stat_result g = fs_lstat("/kt-link/g", &err);
    // Both names must lead to one inode, whose link count of 2 is then seen through either of
    // them.
    KEXPECT_EQ(f.sr_ino, g.sr_ino);
    KEXPECT_EQ(f.sr_nlink, 2u);
    KEXPECT_EQ(sys_link("/kt-link/f", "/kt-link/g"), -EEXIST);
    KEXPECT_EQ(sys_link("/kt-link", "/kt-link/dirlink"), -EPERM);
    KEXPECT_EQ(sys_link("/kt-link/none", "/kt-link/h"), -ENOENT);

    KEXPECT_EQ(sys_unlink("/kt-link/f"), 0L);
    g = fs_lstat("/kt-link/g", &err);
    KEXPECT_EQ(g.sr_nlink, 1u);
    // The data must outlive the name it was created under, as g still refers to the inode.
    KEXPECT_EQ(fs_read_file("/kt-link/g", buf, sizeof(buf)), 5L);
    KEXPECT_STREQ(buf, "12345");

    // A directory counts its subdirectories' ".." entries.
    stat_result d0 = fs_lstat("/kt-link", &err);
    KEXPECT_EQ(sys_mkdir("/kt-link/sub", 0755), 0L);
    stat_result d1 = fs_lstat("/kt-link", &err);
    // The count is compared with the one taken before the mkdir, so the test does not depend on
    // what an empty directory starts with.
    KEXPECT_EQ(d1.sr_nlink, d0.sr_nlink + 1);
    KEXPECT_EQ(sys_rmdir("/kt-link/sub"), 0L);
    d1 = fs_lstat("/kt-link", &err);
    KEXPECT_EQ(d1.sr_nlink, d0.sr_nlink);

    sys_unlink("/kt-link/g");
    KEXPECT_EQ(sys_rmdir("/kt-link"), 0L);
}

KTEST_STAGE(KTEST_LATE, namei, rename_rules)
{
    kernel_ds_guard ds;
    const char* dir = "/kt-ren";
    KASSERT_EQ(sys_mkdir(dir, 0755), 0L);

    // Renaming d over "empty" moves its child along, so from that row on "empty" is the former d
    // and contains sub; this is why "empty/sub/g2" can be a target. The file then returns to g,
    // which lets the closing rows remove the directories from the inside out. The refused renames
    // must leave both names as they were, or the rows after them would fail.
    static const dir_case cases[] = {
        {op::create, "f", nullptr, 0},
        {op::create, "g", nullptr, 0},
        {op::mkdir, "d", nullptr, 0},
        {op::mkdir, "d/sub", nullptr, 0},
        {op::mkdir, "e", nullptr, 0},
        {op::create, "e/x", nullptr, 0},
        {op::mkdir, "empty", nullptr, 0},
        {op::rename, "f", "g", 0},             // over a file
        {op::rename, "f", "g", -ENOENT},       // source gone
        {op::rename, "d", "d/sub/inner", -EINVAL},  // into itself
        {op::rename, "d", "e", -ENOTEMPTY},    // over a non-empty directory
        {op::rename, "d", "g", -ENOTDIR},      // directory over a file
        {op::rename, "g", "empty", -EISDIR},   // file over a directory
        {op::rename, "d", "empty", 0},         // over an empty directory
        {op::rename, "empty", "empty", 0},     // onto itself
        {op::rename, "g", "empty/sub/g2", 0},  // across directories
        {op::rename, "empty/sub/g2", "g", 0},
        {op::unlink, "g", nullptr, 0},
        {op::rmdir, "empty/sub", nullptr, 0},
        {op::rmdir, "empty", nullptr, 0},
        {op::unlink, "e/x", nullptr, 0},
        {op::rmdir, "e", nullptr, 0},
    };
    run_table(__ktest, dir, cases, ARRAY_SIZE(cases));
    KEXPECT_EQ(sys_rmdir(dir), 0L);
}

KTEST_STAGE(KTEST_LATE, namei, working_directory)
{
    kernel_ds_guard ds;
    char buf[128];
    KASSERT_EQ(sys_mkdir("/kt-cwd", 0755), 0L);
    KASSERT_EQ(sys_mkdir("/kt-cwd/inner", 0755), 0L);
    KASSERT_EQ(fs_make_file("/kt-cwd/file", nullptr), 0L);

    // The test shares its filesystem context with start-up; it puts the
    // working directory back at the end.
    KEXPECT_EQ(sys_chdir("/kt-cwd/inner"), 0L);
    // The result counts the terminating zero: "/kt-cwd/inner" has 13 characters, giving 14. In the
    // same way "/kt-cwd" gives 8 and "/" gives 2 further down.
    KEXPECT_EQ(sys_getcwd(buf, sizeof(buf)), 14L);
    KEXPECT_STREQ(buf, "/kt-cwd/inner");
    KEXPECT_EQ(sys_getcwd(buf, 5), -ERANGE);
    // Relative names start at the working directory.
    KEXPECT_EQ(fs_make_file("rel", "r"), 0L);
    long err;
    fs_lstat("/kt-cwd/inner/rel", &err);
    KEXPECT_EQ(err, 0L);
    KEXPECT_EQ(sys_chdir(".."), 0L);
    KEXPECT_EQ(sys_getcwd(buf, sizeof(buf)), 8L);
    KEXPECT_STREQ(buf, "/kt-cwd");
    KEXPECT_EQ(sys_chdir("file"), -ENOTDIR);
    KEXPECT_EQ(sys_chdir("none"), -ENOENT);

    // A removed working directory shows as such.
    KEXPECT_EQ(sys_chdir("inner"), 0L);
    // The relative name is resolved in inner, which has to be empty before rmdir can take it away
    // while it is still the working directory.
    KEXPECT_EQ(sys_unlink("rel"), 0L);
    KEXPECT_EQ(sys_rmdir("/kt-cwd/inner"), 0L);
    KEXPECT_EQ(sys_getcwd(buf, sizeof(buf)), -ENOENT);
    // An absolute path leads out of the removed directory, and this also restores the working
    // directory that start-up shares.
    KEXPECT_EQ(sys_chdir("/"), 0L);
    KEXPECT_EQ(sys_getcwd(buf, sizeof(buf)), 2L);
    KEXPECT_STREQ(buf, "/");

    sys_unlink("/kt-cwd/file");
    KEXPECT_EQ(sys_rmdir("/kt-cwd"), 0L);
}

// Names short enough to live inside the dentry and longer ones, renamed
// into each other's length class, with the path built back from them.
KTEST_STAGE(KTEST_LATE, namei, dentry_name_lengths)
{
    kernel_ds_guard ds;
    // The middle values lie just below, at and just above DNAME_INLINE_LEN; 1 and 255 are the
    // shortest and longest names a component can have. The nested loops try the pairs in both
    // directions, so names grow out of the dentry as well as shrink back into it.
    static const unsigned lengths[] = {1, DNAME_INLINE_LEN - 1, DNAME_INLINE_LEN, DNAME_INLINE_LEN + 1,
                                       100, 255};
    char* a = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
    char* b = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
    char* cwd = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
    KASSERT_TRUE(a && b && cwd);
    KASSERT_EQ(sys_mkdir("/kt-names", 0755), 0L);

    for (unsigned from : lengths) {
        for (unsigned to : lengths) {
            if (from == to)
                continue;
            // Large enough for the longest name, 255 bytes, and its terminating zero.
            char na[260], nb[260];
            memset(na, 'a', from);
            na[from] = '\0';
            memset(nb, 'b', to);
            nb[to] = '\0';
            snprintf(a, PATH_MAX, "/kt-names/%s", na);
            snprintf(b, PATH_MAX, "/kt-names/%s", nb);
            // A directory is used rather than a file because the test can enter it and have getcwd
            // build the path from its dentry.
            KASSERT_EQ(sys_mkdir(a, 0755), 0L);
            KEXPECT_EQ(sys_rename(a, b), 0L);
            long err;
            fs_lstat(a, &err);
            KEXPECT_EQ(err, (long)-ENOENT);
            // The directory's own path comes from the renamed dentry.
            KEXPECT_EQ(sys_chdir(b), 0L);
            long n = sys_getcwd(cwd, PATH_MAX);
            // For a new name of length 1 the path "/kt-names/b" has 11 characters, so 12 is
            // expected.
            KEXPECT_EQ(n, (long)strlen(b) + 1);
            if (!KEXPECT_STREQ(cwd, b))
                ktest_fail(__ktest, __FILE__, __LINE__, "rename %u -> %u", from, to);
            // Leaves the directory before it is removed, so the shared working directory never
            // refers to a deleted one.
            KEXPECT_EQ(sys_chdir("/"), 0L);
            KEXPECT_EQ(sys_rmdir(b), 0L);
        }
    }

    // A component of 256 bytes and a path of PATH_MAX bytes are refused.
    memcpy(a, "/kt-names/", 10);
    // The prefix is 10 bytes without its zero, and 256 is one more than the longest name used
    // above. The whole path stays far below PATH_MAX, so it is the component that is too long.
    memset(a + 10, 'x', 256);
    a[10 + 256] = '\0';
    KEXPECT_EQ(sys_mkdir(a, 0755), -ENAMETOOLONG);
    memset(a, 'y', PATH_MAX);
    a[0] = '/';
    // Together with its zero the path now fills exactly PATH_MAX bytes. The y's form a single
    // component of PATH_MAX - 2 bytes, so the limit on a component applies to it too.
    a[PATH_MAX - 1] = '\0';
    long err;
    fs_lstat(a, &err);
    KEXPECT_EQ(err, (long)-ENAMETOOLONG);
    // From here on the buffer is not a string, so it must not be printed or measured before it is
    // freed.
    a[PATH_MAX - 1] = 'y';  // no terminating zero within PATH_MAX
    fs_lstat(a, &err);
    KEXPECT_EQ(err, (long)-ENAMETOOLONG);

    KEXPECT_EQ(sys_rmdir("/kt-names"), 0L);
    kfree(a);
    kfree(b);
    kfree(cwd);
}
