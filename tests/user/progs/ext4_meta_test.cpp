// Runs as /init over an ext4 volume on /dev/sda1 and does what the
// symbolic link /do on the volume names, its target "STEP[,N][,OPTIONS]";
// the volume is mounted again with OPTIONS first when there are any:
//
//   linger,N   stays mounted N seconds (the inode-table zeroing thread
//              works meanwhile), then unmounts;
//   stay,N     the same, then restarts the machine without unmounting,
//              as a box loses its power;
//   append     appends 100 KiB to /data/f0 and fsyncs it;
//   fsync      writes 200 KiB to a new file /written and fsyncs it;
//   umountrace,N  N times: a child reads /proc/fs/ext4/sda1/mb_groups over
//              and over (loading each group's allocator records, whose
//              errors the volume reports) while the parent unmounts and
//              mounts again;
//   synced     writes 8 KiB to /first, syncs, prints "ext4-meta: synced",
//              waits a moment (the emulator's script cuts the power on
//              that line), then writes 8 KiB to /second and fsyncs it;
//              once /first is there (the boot after a cut), says how
//              many bytes it holds instead.
//
// Each prints one line with the results, then the unmount's.  What the
// kernel left on the volume is for the host to judge.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_MKDIR = 4039, NR_UMOUNT2 = 4052, NR_SYNC = 4036, NR_READLINK = 4085, NR_FSYNC = 4118;
constexpr int O_APPEND = 0x8;

int mount(const char* src, const char* dir, const char* type, long flags, const char* data)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, flags, (long)data);
}

void sleep_ms(long ms)
{
    const long t[2] = {ms / 1000, ms % 1000 * 1000000};
    sys(nr::nanosleep, (long)t, 0);
}

// Writes len bytes of c to path (opened with flags), then fsyncs unless
// asked not to: the bytes written and the fsync's result.
void write_file(const char* path, int flags, char c, long len, long* written, int* synced, bool fsync = true)
{
    static char buf[4096];
    memset(buf, c, sizeof buf);
    *written = 0;
    *synced = -9999;
    int fd = open(path, flags, 0644);
    if (fd < 0) {
        *written = fd;
        return;
    }
    while (*written < len) {
        int n = write(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        *written += n;
    }
    if (fsync)
        *synced = sys(NR_FSYNC, fd);
    close(fd);
}

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr) || sys(NR_MKDIR, (long)"/mnt", 0755) ||
        mount("/dev/sda1", "/mnt", "ext4", 0, "errors=continue")) {
        printf("ext4-meta: set-up failed\n");
        return 100;
    }
    static char step[128];
    int len = sys(NR_READLINK, (long)"/mnt/do", (long)step, sizeof step - 1);
    if (len <= 0) {
        printf("ext4-meta: no /do link\n");
        return 101;
    }
    step[len] = 0;
    long n = 0;
    char* rest = strchr(step, ',');
    if (rest) {
        *rest++ = 0;
        if (*rest >= '0' && *rest <= '9') {
            while (*rest >= '0' && *rest <= '9')
                n = n * 10 + (*rest++ - '0');
            rest = *rest == ',' ? rest + 1 : nullptr;
        }
    }
    if (rest && *rest) {
        int err = sys(NR_UMOUNT2, (long)"/mnt", 0);
        if (err || mount("/dev/sda1", "/mnt", "ext4", 0, rest)) {
            printf("ext4-meta: mount with %s failed\n", rest);
            return 102;
        }
    }

    long written;
    int synced;
    static stat64 st;
    if (!strcmp(step, "linger")) {
        sleep_ms(n * 1000);
        printf("ext4-meta: lingered %ld s\n", n);
    } else if (!strcmp(step, "stay")) {
        sleep_ms(n * 1000);
        printf("ext4-meta: stayed %ld s\n", n);
        sys(nr::reboot, 0xfee1dead, 672274793, 0x01234567, 0);
    } else if (!strcmp(step, "append")) {
        write_file("/mnt/data/f0", O_WRONLY | O_APPEND, 'a', 100 * 1024, &written, &synced);
        printf("ext4-meta: appended %ld, fsync %d\n", written, synced);
    } else if (!strcmp(step, "fsync")) {
        write_file("/mnt/written", O_WRONLY | O_CREAT | O_TRUNC, 'w', 200 * 1024, &written, &synced);
        printf("ext4-meta: wrote %ld, fsync %d\n", written, synced);
    } else if (!strcmp(step, "umountrace")) {
        int remounted = 0;
        sys(NR_MKDIR, (long)"/proc", 0755);
        mount("proc", "/proc", "proc", 0, nullptr);
        for (long k = 0; k < n; k++) {
            pid_t pid = fork();
            if (pid == 0) {
                static char buf[512];
                for (;;) {
                    int fd = open("/proc/fs/ext4/sda1/mb_groups", 0);
                    if (fd < 0)
                        sys(nr::exit, 0);
                    while (read(fd, buf, sizeof buf) > 0) {
                    }
                    close(fd);
                }
            }
            sleep_ms(5 + k * 37 % 120);
            int err = sys(NR_UMOUNT2, (long)"/mnt", 0);
            int status;
            waitpid(pid, &status, 0);
            if (err || mount("/dev/sda1", "/mnt", "ext4", 0, "errors=continue"))
                break;
            remounted++;
        }
        printf("ext4-meta: remounted %d times\n", remounted);
    } else if (!strcmp(step, "synced") && stat("/mnt/first", &st) == 0) {
        printf("ext4-meta: again, /first holds %lld bytes\n", st.st_size);
    } else if (!strcmp(step, "synced")) {
        write_file("/mnt/first", O_WRONLY | O_CREAT | O_TRUNC, '1', 8192, &written, &synced, false);
        sys(NR_SYNC);
        printf("ext4-meta: synced\n");
        sleep_ms(100);
        write_file("/mnt/second", O_WRONLY | O_CREAT | O_TRUNC, '2', 8192, &written, &synced);
        printf("ext4-meta: wrote %ld, fsync %d\n", written, synced);
    } else {
        printf("ext4-meta: unknown step %s\n", step);
        return 103;
    }
    printf("ext4-meta: unmount %d\n", (int)sys(NR_UMOUNT2, (long)"/mnt", 0));
    return 0;
}
