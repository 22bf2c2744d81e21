#include "image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qsim::nor {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

std::unique_ptr<Image> Image::blank(uint32_t size) {
    std::unique_ptr<Image> img(new Image("", size));
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error(std::string("cannot allocate a NOR bank: ") + std::strerror(errno));
    img->cells_ = static_cast<uint8_t*>(p);
    std::memset(img->cells_, 0xFF, size);
    return img;
}

std::unique_ptr<Image> Image::open(const std::string& path, uint32_t size, bool snapshot) {
    ImageFile f(path, snapshot ? O_RDONLY : O_RDWR);
    if (!f.is_open()) fail("cannot open the NOR image", path);
    f.lock("NOR image", path);
    struct stat st {};
    if (fstat(f.fd(), &st) != 0) fail("cannot stat", path);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("NOR image " + path + " is not a regular file");
    const uint64_t held = static_cast<uint64_t>(st.st_size);
    if (held > size)
        throw std::runtime_error("NOR image " + path + " holds " + std::to_string(held) +
                                 " bytes; the bank has " + std::to_string(size));

    if (snapshot) {
        std::unique_ptr<Image> img = blank(size);
        img->path_ = path;
        for (uint64_t at = 0; at < held;) {
            const ssize_t n = pread(f.fd(), img->cells_ + at, held - at, static_cast<off_t>(at));
            if (n <= 0) fail("cannot read", path);
            at += static_cast<uint64_t>(n);
        }
        img->file_ = std::move(f);
        return img;
    }

    // The bank is written through a shared mapping, where a store to a page
    // the host cannot allocate would kill the emulator: every block of the
    // file is taken now, when a full disk can still be told plainly.  The
    // image holds every byte of the bank anyway (erased bytes are 0xFF).
    if (const int err = posix_fallocate(f.fd(), 0, size); err != 0 && err != EOPNOTSUPP && err != EINVAL) {
        // A file left longer would read as zeros past its old end, not as
        // erased bytes, at the next start.
        if (held < size && ftruncate(f.fd(), static_cast<off_t>(held)) != 0) fail("cannot shorten", path);
        errno = err;
        fail(err == ENOSPC || err == EDQUOT || err == EFBIG ? "no room for the bank of the NOR image"
                                                              : "cannot allocate the NOR image",
             path);
    }
    if (held < size && ftruncate(f.fd(), size) != 0) fail("cannot extend", path);
    std::unique_ptr<Image> img(new Image(path, size));
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd(), 0);
    if (p == MAP_FAILED) fail("cannot map", path);
    img->cells_ = static_cast<uint8_t*>(p);
    img->shared_ = true;
    img->file_ = std::move(f);
    if (held < size) std::memset(img->cells_ + held, 0xFF, size - held);
    return img;
}

Image::~Image() {
    if (!cells_) return;
    if (shared_ && media_sync()) msync(cells_, size_, MS_SYNC);
    munmap(cells_, size_);
}

void Image::sync() {
    if (shared_ && media_sync() && msync(cells_, size_, MS_SYNC) != 0) fail("cannot write back", path_);
}

}  // namespace qsim::nor
