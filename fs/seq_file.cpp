// Sequential record files: an iterator's records are formatted one at a
// time into a buffer that grows until a record fits, handed out in whatever
// pieces the reader asks for, and re-positioned by replaying the iterator.
#include <drelm/seq_file.h>
#include <drelm/bitmap.h>
#include <drelm/dcache.h>
#include <drelm/err.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/rculist.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/page.h>
#include <asm/uaccess.h>

// A primitive that cannot fit its output marks the record as overflowed.
static inline void seq_set_overflow(seq_file* m) { m->seq_count = m->seq_size; }

// A full buffer and an overflowed one look the same, so a record that exactly fills the buffer is
// formatted again in a larger one.
static inline bool seq_overflow(const seq_file* m) { return m->seq_count == m->seq_size; }

extern "C" int seq_open(file* f, const seq_operations* op)
{
    seq_file* p = static_cast<seq_file*>(f->f_private);

    // A seq_file already in f_private is cleared and reused. It must come from kmalloc, because
    // seq_release frees it.
    if (!p) {
        p = static_cast<seq_file*>(kmalloc(sizeof(*p), GFP_KERNEL));
        if (!p)
            return -ENOMEM;
        f->f_private = p;
    }
    memset(p, 0, sizeof(*p));
    __mutex_init(&p->lock, "&p->lock", nullptr);
    // Only the pointer is kept, so the operations must outlive the open file.
    p->seq_op = op;

    // Positions belong to the iterator, so positional writes make no sense.
    f->f_version = 0;
    f->f_mode &= ~FMODE_PWRITE;
    return 0;
}

// Positions the iterator so that byte `offset` of the text comes next.
static int traverse(seq_file* m, loff_t offset)
{
    loff_t pos = 0;
    loff_t index;
    int error = 0;
    void* p;

    m->seq_version = 0;
    index = 0;
    m->seq_count = m->seq_from = 0;
    // The start of the text needs neither a buffer nor the iterator.
    if (!offset) {
        m->seq_index = index;
        return 0;
    }
    if (!m->seq_buf) {
        m->seq_buf = static_cast<char*>(kmalloc(m->seq_size = PAGE_SIZE, GFP_KERNEL));
        if (!m->seq_buf)
            return -ENOMEM;
    }
    // Formats records from the first one and throws their text away until offset is reached. Text
    // that ends earlier is no error: the index is left at the end and the next read finds nothing.
    // After -EAGAIN the buffer has been doubled and the caller must start over.
    p = m->seq_op->start(m, &index);
    while (p) {
        error = PTR_ERR(p);
        if (IS_ERR(p))
            break;
        error = m->seq_op->show(m, p);
        if (error < 0)
            break;
        // A positive result from show means that the record is to be skipped, with whatever it
        // wrote.
        if (unlikely(error)) {
            error = 0;
            m->seq_count = 0;
        }
        if (seq_overflow(m))
            goto Eoverflow;
        // Offset falls inside this record. With 10-byte records and offset 25, pos is 20 at the
        // third one, so seq_from becomes 5 and 5 bytes stay to be read.
        if (pos + (loff_t)m->seq_count > offset) {
            m->seq_from = offset - pos;
            m->seq_count -= m->seq_from;
            m->seq_index = index;
            break;
        }
        pos += m->seq_count;
        m->seq_count = 0;
        // Offset falls right between two records, so the index moves past the one just consumed.
        if (pos == offset) {
            index++;
            m->seq_index = index;
            break;
        }
        p = m->seq_op->next(m, p, &index);
    }
    m->seq_op->stop(m, p);
    m->seq_index = index;
    return error;

Eoverflow:
    m->seq_op->stop(m, p);
    // The old text need not be copied, as the replay formats it again. If kmalloc fails, seq_buf
    // is null and the next allocation sets seq_size back to one page.
    kfree(m->seq_buf);
    m->seq_count = 0;
    m->seq_buf = static_cast<char*>(kmalloc(m->seq_size <<= 1, GFP_KERNEL));
    return !m->seq_buf ? -ENOMEM : -EAGAIN;
}

// Between calls, seq_count bytes at seq_from are left of record seq_index, or seq_count is 0 and
// that record is still to be shown. seq_read_pos is the text offset this state belongs to. An
// error is returned only if no byte was copied.
extern "C" ssize_t seq_read(file* f, char* buf, size_t size, loff_t* ppos)
{
    seq_file* m = static_cast<seq_file*>(f->f_private);
    size_t copied = 0;
    loff_t pos;
    size_t n;
    void* p;
    int err = 0;

    mutex_lock(&m->lock);

    m->seq_version = f->f_version;

    // Someone seeked or pread: rebuild the position from the start.
    if (unlikely(*ppos != m->seq_read_pos)) {
        while ((err = traverse(m, *ppos)) == -EAGAIN)
            ;
        if (err) {
            // The half-replayed state is dropped for that of the start of the text; *ppos is not
            // touched, so a retry at a nonzero position replays again.
            m->seq_read_pos = 0;
            m->seq_version = 0;
            m->seq_index = 0;
            m->seq_count = 0;
            goto Done;
        } else {
            m->seq_read_pos = *ppos;
        }
    }

    if (!m->seq_buf) {
        m->seq_buf = static_cast<char*>(kmalloc(m->seq_size = PAGE_SIZE, GFP_KERNEL));
        if (!m->seq_buf)
            goto Enomem;
    }
    // What is left of the last record first.
    if (m->seq_count) {
        n = min(m->seq_count, size);
        err = copy_to_user(buf, m->seq_buf + m->seq_from, n);
        if (err)
            goto Efault;
        m->seq_count -= n;
        m->seq_from += n;
        size -= n;
        buf += n;
        copied += n;
        // The record is used up, so the index moves to the next one.
        if (!m->seq_count)
            m->seq_index++;
        if (!size)
            goto Done;
    }
    // The next record, growing the buffer until it fits.
    pos = m->seq_index;
    p = m->seq_op->start(m, &pos);
    while (1) {
        err = PTR_ERR(p);
        if (!p || IS_ERR(p))
            break;
        err = m->seq_op->show(m, p);
        if (err < 0)
            break;
        if (unlikely(err))
            m->seq_count = 0;
        // The record was skipped or wrote nothing. seq_index follows, so that a restart with a
        // larger buffer begins here and not at records already passed.
        if (unlikely(!m->seq_count)) {
            p = m->seq_op->next(m, p, &pos);
            m->seq_index = pos;
            continue;
        }
        if (m->seq_count < m->seq_size)
            goto Fill;
        // The iterator may hold locks between start and stop, and a GFP_KERNEL allocation may
        // sleep, so stop comes first and start is called again afterwards.
        m->seq_op->stop(m, p);
        kfree(m->seq_buf);
        m->seq_count = 0;
        m->seq_buf = static_cast<char*>(kmalloc(m->seq_size <<= 1, GFP_KERNEL));
        if (!m->seq_buf)
            goto Enomem;
        m->seq_version = 0;
        pos = m->seq_index;
        p = m->seq_op->start(m, &pos);
    }
    m->seq_op->stop(m, p);
    m->seq_count = 0;
    goto Done;
Fill:
    // As many whole records as the reader asked for.
    while (m->seq_count < size) {
        size_t offs = m->seq_count;
        // A separate copy keeps pos on the last record whose text stays in the buffer.
        loff_t next = pos;
        p = m->seq_op->next(m, p, &next);
        if (!p || IS_ERR(p)) {
            err = PTR_ERR(p);
            break;
        }
        err = m->seq_op->show(m, p);
        // Takes back the text of a record that did not fit, failed or asked to be skipped. Only a
        // skip goes on; the others end the loop, and the next read shows that record again. There
        // is no need to grow the buffer, since at least one whole record is ready.
        if (seq_overflow(m) || err) {
            m->seq_count = offs;
            if (likely(err <= 0))
                break;
        }
        pos = next;
    }
    m->seq_op->stop(m, p);
    // With 30-byte records and size 100 the loop stops at 120 bytes: 100 are copied, 20 stay from
    // seq_from = 100, and seq_index stays at 3, the record they belong to.
    n = min(m->seq_count, size);
    err = copy_to_user(buf, m->seq_buf, n);
    if (err)
        goto Efault;
    copied += n;
    m->seq_count -= n;
    if (m->seq_count)
        m->seq_from = n;
    else
        pos++;
    m->seq_index = pos;
Done:
    // Bytes already copied win over a later error. With nothing copied and err 0 the reader sees
    // the end of the file.
    if (!copied) {
        copied = err;
    } else {
        *ppos += copied;
        m->seq_read_pos += copied;
    }
    f->f_version = m->seq_version;
    mutex_unlock(&m->lock);
    return copied;
Enomem:
    err = -ENOMEM;
    goto Done;
Efault:
    err = -EFAULT;
    goto Done;
}

extern "C" loff_t seq_lseek(file* f, loff_t offset, int whence)
{
    seq_file* m = static_cast<seq_file*>(f->f_private);
    // Stays the answer for any whence but SEEK_SET and SEEK_CUR; the length of the text is not
    // known without formatting it all.
    loff_t retval = -EINVAL;

    mutex_guard g(&m->lock);
    m->seq_version = f->f_version;
    switch (whence) {
    case SEEK_CUR:
        offset += f->f_pos;
        [[fallthrough]];
    case SEEK_SET:
        if (offset < 0)
            break;
        retval = offset;
        if (offset != m->seq_read_pos) {
            while ((retval = traverse(m, offset)) == -EAGAIN)
                ;
            if (retval) {
                f->f_pos = 0;
                m->seq_read_pos = 0;
                m->seq_version = 0;
                m->seq_index = 0;
                m->seq_count = 0;
            } else {
                m->seq_read_pos = offset;
                retval = f->f_pos = offset;
            }
        }
    }
    f->f_version = m->seq_version;
    return retval;
}

extern "C" int seq_release(inode*, file* f)
{
    seq_file* m = static_cast<seq_file*>(f->f_private);
    // Still null if nothing was read, which kfree accepts.
    kfree(m->seq_buf);
    kfree(m);
    return 0;
}

// Appends s, writing each character found in esc as a backslash and three octal digits: a space,
// 040 in octal, becomes \040.
extern "C" int seq_escape(seq_file* m, const char* s, const char* esc)
{
    char* end = m->seq_buf + m->seq_size;
    char* p;
    char c;

    for (p = m->seq_buf + m->seq_count; (c = *s) != '\0' && p < end; s++) {
        if (!strchr(esc, c)) {
            *p++ = c;
            continue;
        }
        if (p + 3 < end) {
            *p++ = '\\';
            *p++ = '0' + ((c & 0300) >> 6);
            *p++ = '0' + ((c & 070) >> 3);
            *p++ = '0' + (c & 07);
            continue;
        }
        seq_set_overflow(m);
        return -1;
    }
    // If the text reached the end of the buffer, this makes seq_count equal to seq_size, which
    // marks an overflow even though 0 is returned.
    m->seq_count = p - m->seq_buf;
    return 0;
}

extern "C" int seq_vprintf(seq_file* m, const char* f, va_list args)
{
    int len;

    if (m->seq_count < m->seq_size) {
        len = vsnprintf(m->seq_buf + m->seq_count, m->seq_size - m->seq_count, f, args);
        // vsnprintf returns the length the full text needs, so cut text shows up here. With 10
        // bytes free, 10 characters are refused as well, because the terminating zero took the
        // last byte.
        if (m->seq_count + len < m->seq_size) {
            m->seq_count += len;
            return 0;
        }
    }
    seq_set_overflow(m);
    return -1;
}

extern "C" int seq_printf(seq_file* m, const char* f, ...)
{
    int ret;
    va_list args;

    va_start(args, f);
    ret = seq_vprintf(m, f, args);
    va_end(args);
    return ret;
}

// Copies the string at p down to s (s <= p, in one buffer), escaping; the
// output may never pass the part of the source still to be read.
extern "C" char* mangle_path(char* s, const char* p, const char* esc)
{
    while (s <= p) {
        char c = *p++;
        if (!c) {
            return s;
        } else if (!strchr(esc, c)) {
            *s++ = c;
        } else if (s + 4 > p) {
            // p is already past c, so four bytes from s would run over source still unread. If the
            // name starts 3 bytes after s, escaping its first character just fits; at 2 bytes it
            // does not.
            break;
        } else {
            *s++ = '\\';
            *s++ = '0' + ((c & 0300) >> 6);
            *s++ = '0' + ((c & 070) >> 3);
            *s++ = '0' + (c & 07);
        }
    }
    return nullptr;
}

// The path's name is built into the free part of the buffer from its end,
// then moved to the front of that part with escaping.
extern "C" int seq_path(seq_file* m, const path* p, const char* esc)
{
    char* buf;
    size_t size = m->seq_size > m->seq_count ? m->seq_size - m->seq_count : 0;
    int res = -1;

    BUG_ON(m->seq_count > m->seq_size);
    buf = m->seq_buf + m->seq_count;
    if (size) {
        char* name = d_path(p, buf, size);
        if (!IS_ERR(name)) {
            char* end = mangle_path(buf, name, esc);
            if (end)
                res = end - buf;
        }
    }
    // Each failure above is recorded as an overflow, which makes the reader try again with a
    // larger buffer.
    if (res >= 0)
        m->seq_count += res;
    else
        seq_set_overflow(m);
    return res;
}

extern "C" int seq_path_root(seq_file* m, const path* p, const path* root, const char* esc)
{
    char* buf;
    size_t size = m->seq_size > m->seq_count ? m->seq_size - m->seq_count : 0;
    int res = -ENAMETOOLONG;

    BUG_ON(m->seq_count > m->seq_size);
    buf = m->seq_buf + m->seq_count;
    if (size) {
        char* name = __d_path(p, root, buf, size);
        // The path cannot be reached from root, so the record is to be left out.
        if (!name)
            return SEQ_SKIP;
        res = PTR_ERR(name);
        if (!IS_ERR(name)) {
            char* end = mangle_path(buf, name, esc);
            if (end)
                res = end - buf;
            else
                res = -ENAMETOOLONG;
        }
    }
    if (res > 0) {
        m->seq_count += res;
        return 0;
    }
    seq_set_overflow(m);
    // Too long to fit is the reader's business (a bigger buffer).
    return res == -ENAMETOOLONG ? 0 : res;
}

// Works like seq_path, but dentry_path gives the name within the dentry's own filesystem, without
// the mount point.
extern "C" int seq_dentry(seq_file* m, dentry* d, const char* esc)
{
    char* buf;
    size_t size = m->seq_size > m->seq_count ? m->seq_size - m->seq_count : 0;
    int res = -1;

    BUG_ON(m->seq_count > m->seq_size);
    buf = m->seq_buf + m->seq_count;
    if (size) {
        char* p = dentry_path(d, buf, size);
        if (!IS_ERR(p)) {
            char* end = mangle_path(buf, p, esc);
            if (end)
                res = end - buf;
        }
    }
    if (res >= 0)
        m->seq_count += res;
    else
        seq_set_overflow(m);
    return res;
}

extern "C" int seq_bitmap(seq_file* m, const unsigned long* bits, unsigned int nr_bits)
{
    if (m->seq_count < m->seq_size) {
        int len = bitmap_scnprintf(m->seq_buf + m->seq_count, m->seq_size - m->seq_count, bits,
                                   nr_bits);
        if (m->seq_count + len < m->seq_size) {
            m->seq_count += len;
            return 0;
        }
    }
    seq_set_overflow(m);
    return -1;
}

extern "C" int seq_bitmap_list(seq_file* m, const unsigned long* bits, unsigned int nr_bits)
{
    if (m->seq_count < m->seq_size) {
        int len = bitmap_scnlistprintf(m->seq_buf + m->seq_count, m->seq_size - m->seq_count,
                                       bits, nr_bits);
        if (m->seq_count + len < m->seq_size) {
            m->seq_count += len;
            return 0;
        }
    }
    seq_set_overflow(m);
    return -1;
}

// Iterator for a file with a single record: position 0 yields a token that only has to be
// non-null, and any other position is the end.
static void* single_start(seq_file*, loff_t* pos)
{
    return *pos ? nullptr : SEQ_START_TOKEN;
}

static void* single_next(seq_file*, void*, loff_t* pos)
{
    ++*pos;
    return nullptr;
}

static void single_stop(seq_file*, void*) {}

// The operations are allocated for each open because show differs. seq_release does not free them,
// so a file opened here must be closed with single_release.
extern "C" int single_open(file* f, int (*show)(seq_file*, void*), void* data)
{
    seq_operations* op = static_cast<seq_operations*>(kmalloc(sizeof(*op), GFP_KERNEL));
    int res = -ENOMEM;

    if (op) {
        op->start = single_start;
        op->next = single_next;
        op->stop = single_stop;
        op->show = show;
        res = seq_open(f, op);
        if (!res)
            static_cast<seq_file*>(f->f_private)->seq_private = data;
        else
            kfree(op);
    }
    return res;
}

extern "C" int single_release(inode* i, file* f)
{
    // Fetched first, because seq_release frees the seq_file that holds the pointer.
    const seq_operations* op = static_cast<seq_file*>(f->f_private)->seq_op;
    int res = seq_release(i, f);
    kfree(op);
    return res;
}

// Counterpart of __seq_open_private; seq_private must have come from kmalloc or kzalloc.
extern "C" int seq_release_private(inode* i, file* f)
{
    seq_file* seq = static_cast<seq_file*>(f->f_private);
    kfree(seq->seq_private);
    seq->seq_private = nullptr;
    return seq_release(i, f);
}

extern "C" void* __seq_open_private(file* f, const seq_operations* ops, int psize)
{
    int rc;
    void* priv;
    seq_file* seq;

    priv = kzalloc(psize, GFP_KERNEL);
    if (priv == nullptr)
        goto out;

    rc = seq_open(f, ops);
    if (rc < 0)
        goto out_free;

    seq = static_cast<seq_file*>(f->f_private);
    // Attached only after seq_open, which clears the whole seq_file.
    seq->seq_private = priv;
    return priv;

out_free:
    kfree(priv);
out:
    return nullptr;
}

extern "C" int seq_open_private(file* f, const seq_operations* ops, int psize)
{
    // A null pointer carries no reason, so every failure is reported as -ENOMEM.
    return __seq_open_private(f, ops, psize) == nullptr ? -ENOMEM : 0;
}

// The byte that takes the last slot returns 0 but already leaves the buffer marked as overflowed,
// so the -1 path has nothing to set.
extern "C" int seq_putc(seq_file* m, char c)
{
    if (m->seq_count < m->seq_size) {
        m->seq_buf[m->seq_count++] = c;
        return 0;
    }
    return -1;
}

extern "C" int seq_puts(seq_file* m, const char* s)
{
    int len = strlen(s);
    // The strict comparison leaves a byte free, so text that fits is not taken for an overflow.
    if (m->seq_count + len < m->seq_size) {
        memcpy(m->seq_buf + m->seq_count, s, len);
        m->seq_count += len;
        return 0;
    }
    seq_set_overflow(m);
    return -1;
}

extern "C" int seq_put_decimal_ull(seq_file* m, char delimiter, unsigned long long num)
{
    int len;

    // Room for a delimiter and one digit, with a byte left over; longer numbers are checked by
    // num_to_str, which returns 0 if the digits do not fit.
    if (m->seq_count + 2 >= m->seq_size)
        goto overflow;

    if (delimiter)
        m->seq_buf[m->seq_count++] = delimiter;

    if (num < 10) {
        m->seq_buf[m->seq_count++] = num + '0';
        return 0;
    }

    len = num_to_str(m->seq_buf + m->seq_count, m->seq_size - m->seq_count, num);
    if (!len)
        goto overflow;
    m->seq_count += len;
    return 0;
overflow:
    seq_set_overflow(m);
    return -1;
}

extern "C" int seq_put_decimal_ll(seq_file* m, char delimiter, long long num)
{
    if (num < 0) {
        if (m->seq_count + 3 >= m->seq_size) {
            seq_set_overflow(m);
            return -1;
        }
        if (delimiter)
            m->seq_buf[m->seq_count++] = delimiter;
        num = -num;
        // The minus sign is handed on as the delimiter: for -42 after a space, the space is
        // written here, then '-' and 42 by the call below.
        delimiter = '-';
    }
    return seq_put_decimal_ull(m, delimiter, num);
}

// The length is given, so data may contain zero bytes.
extern "C" int seq_write(seq_file* m, const void* data, size_t len)
{
    if (m->seq_count + len < m->seq_size) {
        memcpy(m->seq_buf + m->seq_count, data, len);
        m->seq_count += len;
        return 0;
    }
    seq_set_overflow(m);
    return -1;
}

// Iterators over lists and hash lists.

extern "C" list_head* seq_list_start(list_head* head, loff_t pos)
{
    list_head* lh;
    // Counts elements from the head on every start, so the list must be kept from changing until
    // stop.
    list_for_each(lh, head)
        if (pos-- == 0)
            return lh;
    return nullptr;
}

extern "C" list_head* seq_list_start_head(list_head* head, loff_t pos)
{
    // Position 0 is the head itself, which lets show print a header line; the elements follow from
    // position 1.
    if (!pos)
        return head;
    return seq_list_start(head, pos - 1);
}

extern "C" list_head* seq_list_next(void* v, list_head* head, loff_t* ppos)
{
    // Also right when v is the head: the result is the first element, or null for an empty list.
    list_head* lh = static_cast<list_head*>(v)->next;
    ++*ppos;
    return lh == head ? nullptr : lh;
}

extern "C" hlist_node* seq_hlist_start(hlist_head* head, loff_t pos)
{
    hlist_node* node;
    hlist_for_each(node, head)
        if (pos-- == 0)
            return node;
    return nullptr;
}

extern "C" void* seq_hlist_start_head(hlist_head* head, loff_t pos)
{
    // The head of an hlist is not a node, so a token takes its place.
    if (!pos)
        return SEQ_START_TOKEN;
    return seq_hlist_start(head, pos - 1);
}

extern "C" hlist_node* seq_hlist_next(void* v, hlist_head* head, loff_t* ppos)
{
    hlist_node* node = static_cast<hlist_node*>(v);
    ++*ppos;
    // The token is not a real node and must be told apart before next is read.
    if (v == SEQ_START_TOKEN)
        return head->first;
    return node->next;
}

// The caller must stay in an RCU read-side section from start to stop, because the returned node
// is used in between.
extern "C" hlist_node* seq_hlist_start_rcu(hlist_head* head, loff_t pos)
{
    for (hlist_node* node = rcu_dereference(head->first); node; node = rcu_dereference(node->next))
        if (pos-- == 0)
            return node;
    return nullptr;
}

extern "C" void* seq_hlist_start_head_rcu(hlist_head* head, loff_t pos)
{
    if (!pos)
        return SEQ_START_TOKEN;
    return seq_hlist_start_rcu(head, pos - 1);
}

// rcu_dereference ensures that a node added meanwhile is seen with its fields filled in.
extern "C" hlist_node* seq_hlist_next_rcu(void* v, hlist_head* head, loff_t* ppos)
{
    hlist_node* node = static_cast<hlist_node*>(v);
    ++*ppos;
    if (v == SEQ_START_TOKEN)
        return rcu_dereference(head->first);
    return rcu_dereference(node->next);
}
