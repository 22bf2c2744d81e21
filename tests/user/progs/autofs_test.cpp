// The automounter from user space, driven by a daemon of our own that
// speaks the daemon protocol: mounts on demand (a ramfs on each name the
// daemon knows), shared and failed requests, the root's ioctls, expiry,
// the control device /dev/autofs and a daemon that dies.  Run as /init;
// each case runs in a child, and the exit status names the first failure.
#include "../rt/fsutil.h"
#include "../rt/utest.h"

namespace {

using namespace utest;
using namespace fsutil;

constexpr long NR_SETPGID = 4057, NR_PIPE2 = 4328, NR_RMDIR = 4040;
constexpr int ENOENT = 2, EBADF = 9, EAGAIN = 11, EACCES = 13, EBUSY = 16, EINVAL = 22,
              ENOTTY = 25, ENAMETOOLONG = 78, ENOTEMPTY = 93;

// Root ioctls.
constexpr unsigned IOC_READY = 0x20009360, IOC_FAIL = 0x20009361,
                   IOC_PROTOVER = 0x40049363, IOC_SETTIMEOUT = 0xc0049364, IOC_EXPIRE = 0x410c9365,
                   IOC_EXPIRE_MULTI = 0x80049366, IOC_PROTOSUBVER = 0x40049367, IOC_ASKUMOUNT = 0x40049370;

struct v5_packet {
    int proto_version, type;
    u32 token, dev;
    u64 ino;
    u32 uid, gid, pid, tgid, len;
    char name[256];
    u32 pad;
};
static_assert(sizeof(v5_packet) == 304);
struct v4_packet {
    int proto_version, type;
    u32 token;
    int len;
    char name[256];
};
static_assert(sizeof(v4_packet) == 272);
struct expire_packet {
    int proto_version, type, len;
    char name[256];
};

// What the daemon saw, in memory shared with the test.
struct daemon_log {
    int packets;
    int bytes;  // of the last packet
    int type;
    u32 token;
    u32 tokens[16];
    char name[256];
    int delay_ms;  // before answering, so that a second walker can join
};

daemon_log* log_area;
int pipe_fds[2];

int ioctl(int fd, unsigned cmd, long arg) { return sys(NR_IOCTL, fd, cmd, arg); }

void sleep_ms(int ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000l};
    sys(nr::nanosleep, (long)ts, 0);
}

int lstat_(const char* path, stat64* st) { return sys(4214 /* lstat64 */, (long)path, (long)st); }

// The daemon: mounts a ramfs with a marker file on every requested name
// except "bad", which it fails; unmounts on expire requests.
[[noreturn]] void run_daemon(const char* root)
{
    sys(NR_SETPGID, 0, 0);
    close(pipe_fds[1]);
    // Opened at the first packet: the mount may not be there yet now.
    int rootfd = -1;
    union {
        v5_packet v5;
        v4_packet v4;
        char raw[512];
    } pkt;
    for (;;) {
        int n = read(pipe_fds[0], &pkt, sizeof pkt);
        if (n <= 0)
            exit_(0);
        if (rootfd < 0)
            rootfd = open(root, O_RDONLY);
        daemon_log* l = log_area;
        int type = pkt.v5.type;
        bool v5 = type >= 3;
        u32 token = v5 ? pkt.v5.token : pkt.v4.token;
        const char* name = v5 ? pkt.v5.name : pkt.v4.name;
        if (l->packets < 16)
            l->tokens[l->packets] = token;
        l->packets++;
        l->bytes = n;
        l->type = type;
        l->token = token;
        memcpy(l->name, name, 256);
        if (l->delay_ms)
            sleep_ms(l->delay_ms);

        char path[300];
        snprintf(path, sizeof path, "%s/%s", root, name);
        bool mount_request = type == 0 || type == 3 || type == 5;
        if (mount_request && !strcmp(name, "bad")) {
            ioctl(rootfd, IOC_FAIL, token);
            continue;
        }
        if (mount_request) {
            mkdir(path, 0755);
            mount("none", path, "ramfs");
            char marker[320];
            snprintf(marker, sizeof marker, "%s/marker", path);
            write_file(marker, "here", 4);
        } else {
            umount(path);
            sys(NR_RMDIR, (long)path);
        }
        ioctl(rootfd, IOC_READY, token);
    }
}

struct automount {
    int daemon = -1;
    int rootfd = -1;
};

// Mounts an autofs at root served by a fresh daemon.
int start(automount* a, const char* root, const char* extra = "", int maxproto = 5)
{
    memset(log_area, 0, sizeof *log_area);
    mkdir(root, 0755);
    if (sys(NR_PIPE2, (long)pipe_fds, 0))
        return -1;
    int pid = fork();
    if (pid == 0)
        run_daemon(root);
    // The daemon's group is its own pid once it has set it; name it now.
    sys(NR_SETPGID, pid, pid);
    char opts[128];
    snprintf(opts, sizeof opts, "fd=%d,pgrp=%d,minproto=3,maxproto=%d%s", pipe_fds[1], pid, maxproto, extra);
    int err = mount("automount", root, "autofs", 0, opts);
    close(pipe_fds[1]);
    close(pipe_fds[0]);
    a->daemon = pid;
    if (err)
        return err;
    a->rootfd = open(root, O_RDONLY);
    return 0;
}

void stop(automount* a)
{
    if (a->daemon > 0) {
        kill(a->daemon, 9);
        waitpid(a->daemon, nullptr, 0);
    }
    if (a->rootfd >= 0)
        close(a->rootfd);
}

bool mounts_line_has(const char* text)
{
    static char buf[4096];
    if (slurp("/proc/mounts", buf, sizeof buf) < 0)
        return false;
    int len = (int)strlen(text);
    for (const char* p = buf; *p; p++)
        if (!memcmp(p, text, len))
            return true;
    return false;
}

int test_mount_options()
{
    mkdir("/a0", 0755);
    int fds[2];
    CHECK(sys(NR_PIPE2, (long)fds, 0) == 0);
    // No pipe, a protocol range this kernel does not speak, a bad word.
    CHECK(mount("automount", "/a0", "autofs", 0, "pgrp=1") == -EINVAL);
    CHECK(mount("automount", "/a0", "autofs", 0, "fd=4,maxproto=2") == -EINVAL);
    CHECK(mount("automount", "/a0", "autofs", 0, "fd=4,bogus") == -EINVAL);
    CHECK(mount("automount", "/a0", "autofs", 0, "fd=99") == -EINVAL);
    // A descriptor that is no pipe.
    char opts[64];
    int notpipe = open("/proc/mounts", O_RDONLY);
    snprintf(opts, sizeof opts, "fd=%d", notpipe);
    CHECK(mount("automount", "/a0", "autofs", 0, opts) == -EINVAL);

    // A direct mount with a timeout shows no owner and lists its type last.
    // This process is its daemon: opening the root triggers nothing.
    int pgrp = sys(4065 /* getpgrp */);
    snprintf(opts, sizeof opts, "fd=%d,pgrp=%d,direct,,maxproto=9", fds[1], pgrp);
    CHECK(mount("automount", "/a0", "autofs", 0, opts) == 0);
    int root = open("/a0", O_RDONLY);
    CHECK(root >= 0);
    int v = 0;
    CHECK(ioctl(root, IOC_PROTOVER, (long)&v) == 0 && v == 5);
    CHECK(ioctl(root, IOC_PROTOSUBVER, (long)&v) == 0 && v == 2);
    unsigned long t = 300;
    CHECK(ioctl(root, IOC_SETTIMEOUT, (long)&t) == 0 && t == 0);
    char want[96];
    snprintf(want, sizeof want, "automount /a0 autofs rw,relatime,fd=%d,pgrp=%d,timeout=300,minproto=3,maxproto=9,direct ",
             fds[1], pgrp);
    if (!mounts_line_has(want)) {
        static char all[4096];
        slurp("/proc/mounts", all, sizeof all);
        printf("    want %s\n    in %s\n", want, all);
    }
    CHECK(mounts_line_has(want));
    // Beyond the largest timeout expiry is off.
    t = 4294968;
    CHECK(ioctl(root, IOC_SETTIMEOUT, (long)&t) == 0 && t == 300);
    t = 0;
    CHECK(ioctl(root, IOC_SETTIMEOUT, (long)&t) == 0 && t == 0);
    // Numbers outside the range, and unknown ones inside it.
    CHECK(ioctl(root, 0x20009350, 0) == -ENOTTY);
    CHECK(ioctl(root, 0x2000937f, 0) == -89);
    close(root);
    CHECK(umount("/a0") == 0);
    return 0;
}

int test_mount_on_demand()
{
    automount a;
    CHECK(start(&a, "/a1") == 0);
    // The walker is held until the daemon has mounted and answered.
    CHECK(file_is("/a1/foo/marker", "here"));
    CHECK(log_area->packets == 1 && log_area->bytes == 304 && log_area->type == 3);
    CHECK(!strcmp(log_area->name, "foo"));
    // Mounted now: no second request.
    CHECK(file_is("/a1/foo/marker", "here"));
    CHECK(log_area->packets == 1);
    stat64 st;
    // A failed mount fails every walk through the name, each asking anew.
    CHECK(stat("/a1/bad", &st) == -ENOENT && log_area->packets == 2);
    CHECK(stat("/a1/bad/deeper", &st) == -ENOENT && log_area->packets == 3);
    // Too long a name is refused before the daemon hears of it.
    static char longname[300] = "/a1/";
    memset(longname + 4, 'x', 256);
    CHECK(stat(longname, &st) == -ENAMETOOLONG && log_area->packets == 3);
    // Tokens count up by one per new request.
    CHECK(stat("/a1/bar/marker", &st) == 0 && log_area->packets == 4);
    for (int k = 1; k < 4; k++)
        CHECK(log_area->tokens[k] == log_area->tokens[k - 1] + 1);
    CHECK(log_area->tokens[0] != 0);

    // Only the daemon may make directories; removing a full one fails.
    CHECK(mkdir("/a1/mine", 0755) == -EACCES);
    int ask = -1;
    CHECK(ioctl(a.rootfd, IOC_ASKUMOUNT, (long)&ask) == 0 && ask == 0);

    CHECK(umount("/a1/foo") == 0 && umount("/a1/bar") == 0);
    stop(&a);
    CHECK(umount("/a1") == 0);
    return 0;
}

int test_shared_request()
{
    automount a;
    CHECK(start(&a, "/a2") == 0);
    log_area->delay_ms = 200;
    // Two walkers of one name: one packet, both answered.
    int child = fork();
    if (child == 0)
        exit_(file_is("/a2/both/marker", "here") ? 0 : 1);
    sleep_ms(50);
    CHECK(file_is("/a2/both/marker", "here"));
    int status = -1;
    CHECK(waitpid(child, &status, 0) == child && status == 0);
    CHECK(log_area->packets == 1);
    CHECK(umount("/a2/both") == 0);
    stop(&a);
    CHECK(umount("/a2") == 0);
    return 0;
}

int test_protocol4()
{
    automount a;
    CHECK(start(&a, "/a3", "", 4) == 0);
    CHECK(file_is("/a3/old/marker", "here"));
    CHECK(log_area->bytes == 272 && log_area->type == 0);
    // Expiry goes through the pipe too, as a short packet.
    int how = 1;
    CHECK(ioctl(a.rootfd, IOC_EXPIRE_MULTI, (long)&how) == 0);
    CHECK(log_area->bytes == 272 && log_area->type == 2 && !strcmp(log_area->name, "old"));
    stop(&a);
    CHECK(umount("/a3") == 0);
    return 0;
}

int test_expiry()
{
    automount a;
    CHECK(start(&a, "/a4") == 0);
    expire_packet pkt;
    // Nothing mounted: nothing to expire, and no packet.
    CHECK(ioctl(a.rootfd, IOC_EXPIRE, (long)&pkt) == -EAGAIN);
    CHECK(ioctl(a.rootfd, IOC_EXPIRE_MULTI, 0) == -EAGAIN && log_area->packets == 0);
    CHECK(file_is("/a4/idle/marker", "here"));
    // With timeout 0 only an immediate expire chooses anything.
    CHECK(ioctl(a.rootfd, IOC_EXPIRE, (long)&pkt) == -EAGAIN);
    unsigned long t = 1;
    CHECK(ioctl(a.rootfd, IOC_SETTIMEOUT, (long)&t) == 0);
    // Used within the timeout: not chosen.
    CHECK(ioctl(a.rootfd, IOC_EXPIRE, (long)&pkt) == -EAGAIN);
    // A process working inside keeps it.
    int busy = open("/a4/idle/marker", O_RDONLY);
    sleep_ms(1100);
    CHECK(ioctl(a.rootfd, IOC_EXPIRE, (long)&pkt) == -EAGAIN);
    close(busy);
    sleep_ms(1100);
    CHECK(ioctl(a.rootfd, IOC_EXPIRE, (long)&pkt) == 0);
    CHECK(pkt.type == 1 && pkt.len == 4 && !strcmp(pkt.name, "idle"));
    // The multi expire asks the daemon, which unmounts and answers.
    int how = 1;
    CHECK(ioctl(a.rootfd, IOC_EXPIRE_MULTI, (long)&how) == 0);
    CHECK(log_area->type == 4 && !strcmp(log_area->name, "idle"));
    stat64 st;
    CHECK(lstat_("/a4/idle", &st) == -ENOENT || stat("/a4/idle/marker", &st) == 0);
    stop(&a);
    umount("/a4/idle");
    CHECK(umount("/a4") == 0);
    return 0;
}

// The control device's record.
struct dev_ioctl {
    u32 ver_major, ver_minor, size;
    int ioctlfd;
    u32 arg1, arg2;
    char path[64];
};
static_assert(__builtin_offsetof(dev_ioctl, path) == 24);

dev_ioctl record(const char* path = nullptr, int fd = -1)
{
    dev_ioctl r = {};
    r.ver_major = 1;
    r.size = 24;
    r.ioctlfd = fd;
    if (path) {
        memcpy(r.path, path, strlen(path) + 1);
        r.size = 24 + strlen(path) + 1;
    }
    return r;
}

int dev_cmd(int ctl, unsigned nr, dev_ioctl* r) { return ioctl(ctl, 0xc0189300 | nr, (long)r); }

int test_control_device()
{
    int ctl = open("/dev/autofs", O_RDWR);
    CHECK(ctl >= 0);
    dev_ioctl r = record();
    CHECK(dev_cmd(ctl, 0x71, &r) == 0 && r.ver_major == 1 && r.ver_minor == 0);
    r = record();
    r.ver_minor = 1;
    CHECK(dev_cmd(ctl, 0x71, &r) == -EINVAL && r.ver_major == 1 && r.ver_minor == 0);
    r = record();
    CHECK(dev_cmd(ctl, 0x80, &r) == -ENOTTY);
    CHECK(dev_cmd(ctl, 0x90, &r) == -ENOTTY);
    r = record();
    r.size = 8;
    CHECK(dev_cmd(ctl, 0x71, &r) == -EINVAL);
    r.size = 0x7fffffff;
    CHECK(dev_cmd(ctl, 0x71, &r) < 0);
    r = record("no-slash");
    CHECK(dev_cmd(ctl, 0x71, &r) == -EINVAL);
    CHECK(ioctl(ctl, 0xc0189371, 12) == -14);

    automount a;
    CHECK(start(&a, "/a5") == 0);
    stat64 st;
    CHECK(stat("/a5", &st) == 0);
    u32 dev = (st.st_dev & 0xff) | ((st.st_dev >> 12) & 0xfff00);
    // A device number of another mount finds nothing.
    r = record("/a5");
    r.arg1 = dev + 1;
    CHECK(dev_cmd(ctl, 0x74, &r) == -ENOENT);
    r = record("/a5");
    r.arg1 = 0;
    CHECK(dev_cmd(ctl, 0x74, &r) == -EINVAL);
    r = record("/a5");
    r.arg1 = dev;
    CHECK(dev_cmd(ctl, 0x74, &r) == 0 && r.ioctlfd >= 0);
    int mfd = r.ioctlfd;

    // This process is not the daemon: only the catatonic command works.
    r = record(nullptr, mfd);
    CHECK(dev_cmd(ctl, 0x72, &r) == -EACCES);
    r = record(nullptr, 0);
    CHECK(dev_cmd(ctl, 0x72, &r) == -EINVAL);  // not an autofs file
    r = record(nullptr, 1000);
    CHECK(dev_cmd(ctl, 0x72, &r) == -EBADF);
    // The mount still has its daemon.
    int fds[2];
    CHECK(sys(NR_PIPE2, (long)fds, 0) == 0);
    r = record(nullptr, mfd);
    r.arg1 = fds[1];
    CHECK(dev_cmd(ctl, 0x78, &r) == -EACCES);
    r = record(nullptr, mfd);
    CHECK(dev_cmd(ctl, 0x79, &r) == 0);
    // Catatonic: everyone is the daemon now, until a new pipe is set.
    r = record(nullptr, mfd);
    CHECK(dev_cmd(ctl, 0x72, &r) == 0 && r.arg1 == 5);
    r = record(nullptr, mfd);
    r.arg1 = -1;
    CHECK(dev_cmd(ctl, 0x78, &r) == -EINVAL);
    r = record(nullptr, mfd);
    r.arg1 = ctl;
    CHECK(dev_cmd(ctl, 0x78, &r) == -32);  // no pipe
    r = record(nullptr, mfd);
    r.arg1 = fds[1];
    CHECK(dev_cmd(ctl, 0x78, &r) == 0);
    // This process's group is the daemon's now: it serves the next request.
    r = record(nullptr, mfd);
    CHECK(dev_cmd(ctl, 0x78, &r) == -EBUSY);
    r = record(nullptr, mfd);
    CHECK(dev_cmd(ctl, 0x73, &r) == 0 && r.arg1 == 2);
    r = record(nullptr, mfd);
    r.arg1 = 7;
    CHECK(dev_cmd(ctl, 0x7a, &r) == 0 && r.arg1 == 0);
    // Files are open on it: it may not be unmounted.
    r = record(nullptr, mfd);
    CHECK(dev_cmd(ctl, 0x7d, &r) == 0 && r.arg1 == 0);
    r = record(nullptr, mfd);
    r.arg1 = 12345;
    CHECK(dev_cmd(ctl, 0x76, &r) == -EINVAL);  // no such wait
    // Is-mount-point: the autofs root is one, a plain directory is not.
    r = record("/a5");
    CHECK(dev_cmd(ctl, 0x7e, &r) == 1 && r.arg1 == dev && r.arg2 == 0x0187);
    r = record("/dev");
    CHECK(dev_cmd(ctl, 0x7e, &r) == 0 && r.arg1 != 0 && r.arg2 == 0);
    r = record("/a5", mfd);
    CHECK(dev_cmd(ctl, 0x7e, &r) == 0 && r.arg1 == dev);
    r = record("/a5", mfd);
    CHECK(dev_cmd(ctl, 0x7b, &r) == 0 && r.arg1 == 0 && r.arg2 == 0);
    r = record(nullptr, mfd);
    CHECK(dev_cmd(ctl, 0x75, &r) == 0);
    CHECK(close(mfd) == -EBADF);
    close(fds[0]);
    close(fds[1]);
    stop(&a);
    CHECK(umount("/a5") == 0);
    close(ctl);
    return 0;
}

int test_daemon_dies()
{
    automount a;
    CHECK(start(&a, "/a6") == 0);
    CHECK(file_is("/a6/first/marker", "here"));
    kill(a.daemon, 9);
    waitpid(a.daemon, nullptr, 0);
    a.daemon = -1;
    // The broken pipe makes the mount catatonic; the walker sees -2 and
    // no SIGPIPE.
    stat64 st;
    CHECK(stat("/a6/second", &st) == -ENOENT);
    CHECK(stat("/a6/third", &st) == -ENOENT);
    CHECK(file_is("/a6/first/marker", "here"));
    // Catatonic: this process may make directories as the daemon would.
    CHECK(mkdir("/a6/made", 0755) == 0);
    CHECK(mkdir("/a6/made/inner", 0755) == 0);
    CHECK(sys(NR_RMDIR, (long)"/a6/made") == -ENOTEMPTY);
    CHECK(sys(NR_RMDIR, (long)"/a6/made/inner") == 0 && sys(NR_RMDIR, (long)"/a6/made") == 0);
    CHECK(umount("/a6/first") == 0);
    stop(&a);
    CHECK(umount("/a6") == 0);
    return 0;
}

const test_case cases[] = {
    {"mount options", test_mount_options},
    {"mount on demand", test_mount_on_demand},
    {"shared request", test_shared_request},
    {"protocol 4", test_protocol4},
    {"expiry", test_expiry},
    {"control device", test_control_device},
    {"daemon dies", test_daemon_dies},
};

}  // namespace

int main(int, char**, char**)
{
    mount("proc", "/proc", "proc");
    log_area = (daemon_log*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return run_cases("autofs", cases);
}
