// The image file of a storage medium (NAND, raw NAND, NOR, SATA disk or
// CD-ROM, USB stick), held open under an advisory lock for as long as the
// medium uses it: exclusive while the medium writes it in place, shared
// while it only reads it (--snapshot, CD-ROMs, write-protected sticks).
// Two emulators booting one image file each write it behind the other's
// back, which leaves a filesystem neither wrote; with the lock the second
// one is refused at start, and any number may still share an image they
// only read.  The locks are flock(2)'s, as flock(1) takes them, so a script
// can hold an image against the emulator too.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>

#include "image_guard.h"

namespace qsim {

// Another process holds the image the other way.
class ImageBusy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ImageFile {
public:
    ImageFile() = default;
    // Opens path with open(2)'s flags.  A failed open leaves the file closed
    // with errno set, for the medium's own message.
    ImageFile(const std::string& path, int flags, mode_t mode = 0644)
        : fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)), writable_((flags & O_ACCMODE) != O_RDONLY) {}
    ~ImageFile() { close(); }
    ImageFile(ImageFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), writable_(o.writable_) {}
    ImageFile& operator=(ImageFile&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
            writable_ = o.writable_;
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
    void lock(const std::string& what, const std::string& path) const {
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

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    bool writable_ = false;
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
