// The image file of a storage medium (NAND, raw NAND, NOR, SATA disk or
// CD-ROM, USB stick), held open under an advisory lock for as long as the
// medium uses it: exclusive while the medium writes it in place, shared
// while it only reads it (--snapshot, CD-ROMs, write-protected sticks).
// Two emulators booting one image file each write it behind the other's
// back, which leaves a filesystem neither wrote; with the lock the second
// one is refused at start, and any number may still share an image they
// only read.  The locks are flock(2)'s, as flock(1) takes them, so a script
// can hold an image against the emulator too.
//
// The NAND chips and the disks read and write their files with pread and
// pwrite, never through a shared mapping: a store to a mapped page that the
// host cannot allocate (a full file system, a quota) kills the process with
// SIGBUS, and on tmpfs even a load from a hole allocates its page, so that
// every block a boot looks at would fill a sparse image with pages of zeros.
// A NOR bank, whose file holds every byte anyway (erased bytes are 0xFF),
// stays mapped, its file allocated whole when it is opened.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "image_guard.h"

namespace qsim {

// Another process holds the image the other way.
class ImageBusy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An image file refused a write (its file system is full) or a read while
// the medium was in use.  The medium takes nothing more after it, as a chip
// or a disk that lost its power; the emulator ends the run with the message.
class ImageFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether writing a medium back (at the run's end, after a power cut, at a
// stick's SYNCHRONIZE CACHE) waits for the host's disk: off (--no-sync) for
// scratch images that a test throws away, which only need the host's page
// cache, as any later reader of the file sees it.
inline bool& media_sync() {
    static bool on = true;
    return on;
}

class ImageFile {
public:
    ImageFile() = default;
    // Opens path with open(2)'s flags.  A failed open leaves the file closed
    // with errno set, for the medium's own message.
    ImageFile(const std::string& path, int flags, mode_t mode = 0644)
        : fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)), writable_((flags & O_ACCMODE) != O_RDONLY),
          path_(path) {}
    ~ImageFile() { close(); }
    ImageFile(ImageFile&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)), writable_(o.writable_), what_(std::move(o.what_)),
          path_(std::move(o.path_)), failed_(std::move(o.failed_)) {}
    ImageFile& operator=(ImageFile&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
            writable_ = o.writable_;
            what_ = std::move(o.what_);
            path_ = std::move(o.path_);
            failed_ = std::move(o.failed_);
        }
        return *this;
    }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }

    // Takes the lock without waiting: exclusive for a file opened for
    // writing, shared otherwise.  Throws ImageBusy, naming the image as
    // `what` and `path`, when another holder has it the other way: another
    // process (named when it can be told), or another medium of this one,
    // whose opening of the file holds a lock of its own.  A file system
    // that keeps no locks leaves the image unguarded, as before.  One of
    // the build's own images is never opened to be written (image_guard.h).
    void lock(const std::string& what, const std::string& path) {
        what_ = what;
        path_ = path;
        if (writable_ && built_image(fd_, path)) throw ImageBusy(built_image_refusal(what, path));
        int r;
        do r = ::flock(fd_, (writable_ ? LOCK_EX : LOCK_SH) | LOCK_NB);
        while (r != 0 && errno == EINTR);
        if (r != 0 && errno == EWOULDBLOCK) {
            const std::string holder = lock_holder(fd_);
            throw ImageBusy(what + " " + path + " is in use by " +
                            (holder.empty() ? "another emulator or by another medium of this one" : holder) +
                            " (give each its own image)");
        }
    }

    // `len` bytes from `offset`; what lies past the end of the file reads as
    // zeros.  Throws ImageFailed naming the image.
    void read_at(uint64_t offset, void* buf, size_t len) const {
        auto* p = static_cast<uint8_t*>(buf);
        while (len) {
            const ssize_t n = ::pread(fd_, p, len, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw ImageFailed(what_ + " " + path_ + " could not be read: " + std::strerror(errno));
            if (n == 0) {
                std::memset(p, 0, len);
                return;
            }
            p += n, offset += static_cast<uint64_t>(n), len -= static_cast<size_t>(n);
        }
    }

    // Writes all of `len` bytes at `offset`, or throws ImageFailed naming the
    // image and the cause.  A refused write may have written part of its
    // bytes; nothing is written after it, so that the file stays as a power
    // cut at that moment would have left the medium.
    void write_at(uint64_t offset, const void* buf, size_t len) {
        if (!failed_.empty()) throw ImageFailed(failed_);
        const auto* p = static_cast<const uint8_t*>(buf);
        while (len) {
            const ssize_t n = ::pwrite(fd_, p, len, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int err = n < 0 ? errno : ENOSPC;
                const bool full = err == ENOSPC || err == EDQUOT || err == EFBIG;
                failed_ = what_ + " " + path_ + (full ? " could not grow: " : " could not be written: ") +
                          std::strerror(err);
                throw ImageFailed(failed_);
            }
            p += n, offset += static_cast<uint64_t>(n), len -= static_cast<size_t>(n);
        }
    }

    // The first refused write's message, or empty.
    const std::string& failed() const { return failed_; }

    // Gives the whole host pages of [offset, offset + len) back as a hole;
    // false when the file system cannot (the caller writes zeros instead).
    bool punch_hole(uint64_t offset, uint64_t len) {
        if (!failed_.empty()) throw ImageFailed(failed_);
        return ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                           static_cast<off_t>(len)) == 0;
    }

    // Copies the file's first `len` bytes to `mem`, which holds zeros,
    // skipping the file's holes: a snapshot of a sparse image stays as
    // small in memory as the image is on its disk.  Calls loaded(offset,
    // length) for each run copied.
    template <typename Loaded>
    void load_data(uint8_t* mem, uint64_t len, Loaded loaded) const {
        for (uint64_t at = 0; at < len;) {
            off_t data = ::lseek(fd_, static_cast<off_t>(at), SEEK_DATA);
            if (data < 0) {
                if (errno == ENXIO) return;  // only a hole from here on
                data = static_cast<off_t>(at);  // a file system that cannot tell
            }
            if (static_cast<uint64_t>(data) >= len) return;
            off_t hole = ::lseek(fd_, data, SEEK_HOLE);
            if (hole < 0) hole = static_cast<off_t>(len);
            const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(hole), len);
            read_at(static_cast<uint64_t>(data), mem + data, end - static_cast<uint64_t>(data));
            loaded(static_cast<uint64_t>(data), end - static_cast<uint64_t>(data));
            at = end;
        }
    }

    // Writes what the file holds back to its medium.
    void sync() const {
        if (fd_ >= 0 && writable_ && media_sync() && ::fdatasync(fd_) != 0 && errno != EINVAL)
            throw ImageFailed(what_ + " " + path_ + " could not be written back: " + std::strerror(errno));
    }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    bool writable_ = false;
    std::string what_ = "image";
    std::string path_;
    std::string failed_;
};

// The file that a name leads to: the end of its chain of symbolic links (the
// name itself when it is none), in its directory named without links.  A
// file made in the name's place replaces that file, not the link, and two
// names of one file give the same string.  The file need not exist.
inline std::string link_target(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        char to[4096];
        const ssize_t n = ::readlink(path.c_str(), to, sizeof to);
        if (n <= 0) break;
        const std::string next(to, static_cast<size_t>(n));
        const size_t slash = path.rfind('/');
        path = next[0] == '/' || slash == std::string::npos ? next : path.substr(0, slash + 1) + next;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char* real = ::realpath(dir.c_str(), nullptr);
    if (!real) return path;
    std::string out(real);
    std::free(real);
    return (out == "/" ? "" : out) + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
}

// The files of an image that is being made, removed again unless the
// making keeps them: an image that cannot be made whole (a full disk)
// leaves nothing behind.  Only files that were not there are taken.
class UnmadeFiles {
public:
    UnmadeFiles() = default;
    UnmadeFiles(const UnmadeFiles&) = delete;
    UnmadeFiles& operator=(const UnmadeFiles&) = delete;
    ~UnmadeFiles() {
        for (const std::string& p : paths_) ::unlink(p.c_str());
    }
    // A file this making has just created.
    void add(const std::string& path) { paths_.push_back(path); }
    // A file it is about to create, unless it is there already.  A link
    // that leads nowhere yet is there: the file made is where it leads.
    void add_missing(const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            paths_.push_back(path);
        } else if (S_ISLNK(st.st_mode) && ::access(path.c_str(), F_OK) != 0) {
            const std::string target = link_target(path);
            if (::lstat(target.c_str(), &st) != 0) paths_.push_back(target);
        }
    }
    void keep() { paths_.clear(); }

private:
    std::vector<std::string> paths_;
};

// The refusal of an output file (a console, a capture, a trace) that is an
// image a medium holds: opened for writing, it would be cut short under its
// board.
inline std::string output_on_image(const std::string& option, const std::string& path) {
    return option + " " + path + " is an image in use by another emulator or by a medium of this one" +
           " (write this output to another file)";
}

// Throws ImageBusy when `path` is an image that a medium holds, of another
// emulator or of this one, so that an output is never opened over it.
// Only files and block devices are media; a pipe or a terminal is left
// unopened here, since opening a pipe to look at it waits for its writer.
inline void refuse_held_image(const std::string& option, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return;
    ImageFile probe(path, O_RDONLY);
    if (!probe.is_open()) return;  // the output's own opening reports why
    if (built_image(probe.fd(), path))
        throw ImageBusy(option + " " + path + " is one of the build's own images (write this output to another file)");
    int r;
    do r = ::flock(probe.fd(), LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0 && errno == EWOULDBLOCK) throw ImageBusy(output_on_image(option, path));
}

}  // namespace qsim
