// User I/O vectors of socket messages: checking and importing a message's
// vector and address, and copying bytes into or out of a vector, either
// consuming it or at an offset, optionally summing as it copies.
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/net.h>
#include <drelm/socket.h>
#include <drelm/uaccess.h>
#include <asm/checksum.h>

extern "C" {

int verify_iovec(msghdr* m, iovec* iov, sockaddr_storage* address, int mode)
{
    if (m->msg_namelen) {
        if (mode == 0) {
            int err = move_addr_to_kernel(m->msg_name, m->msg_namelen, address);
            if (err < 0)
                return err;
        }
        m->msg_name = address;
    } else {
        m->msg_name = nullptr;
    }

    size_t size = m->msg_iovlen * sizeof(iovec);
    if (copy_from_user(iov, m->msg_iov, size))
        return -EFAULT;
    m->msg_iov = iov;

    size_t err = 0;
    for (size_t ct = 0; ct < m->msg_iovlen; ct++) {
        size_t len = iov[ct].iov_len;
        // The total stays representable as a non-negative int.
        if (len > INT_MAX - err) {
            len = INT_MAX - err;
            iov[ct].iov_len = len;
        }
        err += len;
    }
    return err;
}

int memcpy_toiovec(iovec* iov, unsigned char* kdata, int len)
{
    while (len > 0) {
        if (iov->iov_len) {
            int copy = min_t(unsigned int, iov->iov_len, len);
            if (copy_to_user(iov->iov_base, kdata, copy))
                return -EFAULT;
            kdata += copy;
            len -= copy;
            iov->iov_len -= copy;
            iov->iov_base = static_cast<char*>(iov->iov_base) + copy;
        }
        iov++;
    }
    return 0;
}

int memcpy_toiovecend(const iovec* iov, unsigned char* kdata, int offset, int len)
{
    for (; len > 0; ++iov) {
        if (offset >= static_cast<int>(iov->iov_len)) {
            offset -= iov->iov_len;
            continue;
        }
        int copy = min_t(unsigned int, iov->iov_len - offset, len);
        if (copy_to_user(static_cast<char*>(iov->iov_base) + offset, kdata, copy))
            return -EFAULT;
        offset = 0;
        kdata += copy;
        len -= copy;
    }
    return 0;
}

int memcpy_fromiovec(unsigned char* kdata, iovec* iov, int len)
{
    while (len > 0) {
        if (iov->iov_len) {
            int copy = min_t(unsigned int, len, iov->iov_len);
            if (copy_from_user(kdata, iov->iov_base, copy))
                return -EFAULT;
            len -= copy;
            kdata += copy;
            iov->iov_base = static_cast<char*>(iov->iov_base) + copy;
            iov->iov_len -= copy;
        }
        iov++;
    }
    return 0;
}

int memcpy_fromiovecend(unsigned char* kdata, const iovec* iov, int offset, int len)
{
    while (offset >= static_cast<int>(iov->iov_len)) {
        offset -= iov->iov_len;
        iov++;
    }
    while (len > 0) {
        char* base = static_cast<char*>(iov->iov_base) + offset;
        int copy = min_t(unsigned int, len, iov->iov_len - offset);
        offset = 0;
        if (copy_from_user(kdata, base, copy))
            return -EFAULT;
        len -= copy;
        kdata += copy;
        iov++;
    }
    return 0;
}

int csum_partial_copy_fromiovecend(unsigned char* kdata, iovec* iov, int offset, unsigned int len, __wsum* csump)
{
    __wsum csum = *csump;
    int partial_cnt = 0, err = 0;

    while (offset >= static_cast<int>(iov->iov_len)) {
        offset -= iov->iov_len;
        iov++;
    }

    while (len > 0) {
        u8* base = static_cast<u8*>(iov->iov_base) + offset;
        int copy = min_t(unsigned int, len, iov->iov_len - offset);
        offset = 0;

        // Complete the 4-byte group that the previous entry left open.
        if (partial_cnt) {
            int par_len = 4 - partial_cnt;
            if (copy < par_len) {
                if (copy_from_user(kdata, base, copy))
                    return -EFAULT;
                kdata += copy;
                len -= copy;
                partial_cnt += copy;
                iov++;
                if (len)
                    continue;
                *csump = csum_partial(kdata - partial_cnt, partial_cnt, csum);
                return 0;
            }
            if (copy_from_user(kdata, base, par_len))
                return -EFAULT;
            csum = csum_partial(kdata - partial_cnt, 4, csum);
            kdata += par_len;
            base += par_len;
            copy -= par_len;
            len -= par_len;
            partial_cnt = 0;
        }

        if (len > static_cast<unsigned int>(copy)) {
            partial_cnt = copy % 4;
            if (partial_cnt) {
                copy -= partial_cnt;
                if (copy_from_user(kdata + copy, base + copy, partial_cnt))
                    return -EFAULT;
            }
        }

        if (copy) {
            csum = __csum_partial_copy_user(base, kdata, copy, csum, &err);
            if (err)
                return err;
        }
        len -= copy + partial_cnt;
        kdata += copy + partial_cnt;
        iov++;
    }
    *csump = csum;
    return 0;
}

}  // extern "C"
