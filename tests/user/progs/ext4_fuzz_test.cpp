// Runs as /init over a possibly damaged ext4 volume on /dev/sda1: mounts it
// with errors=continue, walks every directory, reads every file, symbolic
// link and extended attribute, then writes in each directory (creates,
// appends, truncates, renames, unlinks, makes and removes directories),
// unmounts, and walks it again through a read-only mount.  Every failure
// is only counted: the host judges the run by the kernel's console, which
// may report the damage but must never show a fault of the kernel itself.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_UNLINK = 4010, NR_RENAME = 4038, NR_MKDIR = 4039, NR_RMDIR = 4040, NR_UMOUNT2 = 4052,
               NR_SYMLINK = 4083, NR_READLINK = 4085, NR_FTRUNCATE = 4093, NR_FSYNC = 4118, NR_LSTAT64 = 4214,
               NR_GETDENTS64 = 4219, NR_SETXATTR = 4224, NR_LGETXATTR = 4228, NR_LLISTXATTR = 4231,
               NR_SYNC = 4036, NR_LINK = 4009, NR_LSEEK = 4019;
constexpr long MS_RDONLY = 1;
constexpr int O_APPEND = 0x8, O_LARGEFILE = 0x2000, O_DIRECTORY = 0x10000;
constexpr unsigned S_IFLNK = 0120000;
constexpr int MAX_DEPTH = 6, MAX_NAMES = 96, NAME_LEN = 64;
// No directory of the volume holds more than a few hundred names; a
// listing past this many records has not ended.
constexpr int MAX_LISTED = 20000;

int mount(const char* src, const char* dir, const char* type, long flags, const char* data)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, flags, (long)data);
}

struct counts {
    int dirs, files, links, bytes, errors;
} seen;

unsigned char buf[8192];

// What the last call gave, counted but never fatal.
long note(long ret)
{
    if (ret < 0)
        seen.errors++;
    return ret;
}

// A damaged size may claim terabytes, and so may a sparse file: a file is
// read up to this many blocks of buf.
constexpr int READ_BLOCKS = 256;

// The bytes read from the file's start, or the error of its opening.
long read_file(const char* path)
{
    int fd = note(open(path, O_RDONLY | O_LARGEFILE));
    if (fd < 0)
        return fd;
    seen.files++;
    long got = 0;
    for (int k = 0; k < READ_BLOCKS; k++) {
        long n = note(read(fd, buf, sizeof buf));
        if (n <= 0)
            break;
        got += n;
    }
    seen.bytes += got;
    // Reading far past the blocks that were read exercises the map's holes.
    if (note(sys(NR_LSEEK, fd, 1 << 20, 0)) >= 0)
        note(read(fd, buf, sizeof buf));
    close(fd);
    return got;
}

void read_xattrs(const char* path)
{
    static char names[1024];
    long n = note(sys(NR_LLISTXATTR, (long)path, (long)names, sizeof names));
    for (long at = 0; at < n && at < (long)sizeof names;) {
        note(sys(NR_LGETXATTR, (long)path, (long)(names + at), (long)buf, sizeof buf));
        at += strlen(names + at) + 1;
    }
}

// The names of one directory, taken whole before anything in it changes.
// Damage may cost names or end the listing with an error, but a listing
// must end, and no name may be empty: either is reported for the host.
int list_dir(const char* path, char (*names)[NAME_LEN], unsigned char* types)
{
    int fd = note(open(path, O_RDONLY | O_DIRECTORY));
    if (fd < 0)
        return 0;
    seen.dirs++;
    int count = 0, listed = 0;
    static char dents[4096];
    for (;;) {
        long n = note(sys(NR_GETDENTS64, fd, (long)dents, sizeof dents));
        if (n <= 0)
            break;
        if (listed > MAX_LISTED) {
            printf("ext4-fuzz: endless listing of %s\n", path);
            break;
        }
        for (long at = 0; at < n; listed++) {
            unsigned short reclen;
            memcpy(&reclen, dents + at + 16, 2);
            const char* name = dents + at + 19;
            if (reclen == 0)
                break;
            if (!*name)
                printf("ext4-fuzz: empty name in %s\n", path);
            // A damaged name with a slash in it names no entry in a path.
            if (count < MAX_NAMES && *name && strcmp(name, ".") && strcmp(name, "..") && !strchr(name, '/') &&
                strlen(name) < NAME_LEN) {
                memcpy(names[count], name, strlen(name) + 1);
                types[count++] = (unsigned char)dents[at + 18];
            }
            at += reclen;
        }
    }
    close(fd);
    return count;
}

void join(char* out, const char* dir, const char* name)
{
    snprintf(out, 256, "%s/%s", dir, name);
}

void walk(const char* dir, int depth, bool writes)
{
    char names[MAX_NAMES][NAME_LEN];
    unsigned char types[MAX_NAMES];
    int count = list_dir(dir, names, types);
    char path[256], other[256];
    stat64 st;
    for (int k = 0; k < count; k++) {
        join(path, dir, names[k]);
        if (note(sys(NR_LSTAT64, (long)path, (long)&st)) < 0)
            continue;
        read_xattrs(path);
        if ((st.st_mode & S_IFMT) == S_IFDIR) {
            if (depth < MAX_DEPTH)
                walk(path, depth + 1, writes);
            else  // deeper than the volumes are: round a loop
                printf("ext4-fuzz: walk cut at depth %d in %s\n", MAX_DEPTH, path);
        } else if ((st.st_mode & S_IFMT) == S_IFREG) {
            long got = read_file(path);
            if (st.st_size > (long long)READ_BLOCKS * sizeof buf)
                printf("ext4-fuzz: %s holds %lld bytes, %ld read\n", path, st.st_size, got);
            if (writes && k % 3 == 0) {
                int fd = note(open(path, O_WRONLY | O_APPEND));
                if (fd >= 0) {
                    memset(buf, 'a' + k % 26, sizeof buf);
                    note(write(fd, buf, 3000 + k * 100));
                    note(sys(NR_FTRUNCATE, fd, (long)(st.st_size / 2)));
                    note(sys(NR_FSYNC, fd));
                    close(fd);
                }
            } else if (writes && k % 3 == 1) {
                note(sys(NR_UNLINK, (long)path));
            }
        } else if ((st.st_mode & S_IFMT) == S_IFLNK) {
            seen.links++;
            note(sys(NR_READLINK, (long)path, (long)buf, sizeof buf));
            read_file(path);
        }
    }
    if (!writes)
        return;
    // New names in the directory: a file written across several blocks,
    // linked, renamed, given an attribute; a directory made and removed.
    join(path, dir, "fz-new");
    int fd = note(open(path, O_RDWR | O_CREAT | O_TRUNC, 0644));
    if (fd >= 0) {
        for (int k = 0; k < 3; k++) {
            memset(buf, 'n' + k, sizeof buf);
            note(write(fd, buf, sizeof buf));
        }
        note(sys(NR_FSYNC, fd));
        close(fd);
    }
    note(sys(NR_SETXATTR, (long)path, (long)"user.fz", (long)"value", 5, 0));
    join(other, dir, "fz-link");
    note(sys(NR_LINK, (long)path, (long)other));
    join(other, dir, "fz-moved");
    note(sys(NR_RENAME, (long)path, (long)other));
    join(path, dir, "fz-dir");
    if (note(sys(NR_MKDIR, (long)path, 0755)) == 0) {
        join(other, path, "inner");
        note(sys(NR_SYMLINK, (long)"../fz-moved", (long)other));
        note(sys(NR_UNLINK, (long)other));
        note(sys(NR_RMDIR, (long)path));
    }
    join(path, dir, "fz-link");
    note(sys(NR_UNLINK, (long)path));
}

void pass(const char* title, long flags, const char* options, bool writes)
{
    seen = {};
    int err = mount("/dev/sda1", "/mnt", "ext4", flags, options);
    if (err) {
        printf("ext4-fuzz: %s mount refused (%d)\n", title, err);
        return;
    }
    walk("/mnt", 0, writes);
    if (writes)
        sys(NR_SYNC);
    err = sys(NR_UMOUNT2, (long)"/mnt", 0);
    printf("ext4-fuzz: %s walked %d directories, %d files, %d links, %d bytes, %d errors; unmount %d\n", title,
           seen.dirs, seen.files, seen.links, seen.bytes, seen.errors, err);
}

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr) || sys(NR_MKDIR, (long)"/mnt", 0755)) {
        printf("ext4-fuzz: set-up failed\n");
        return 100;
    }
    pass("rw", 0, "errors=continue", true);
    pass("ro", MS_RDONLY, "errors=continue", false);
    printf("ext4-fuzz: done\n");
    return 0;
}
