// Error sequences: every reader hears each error once, whoever heard it
// first; a reader that comes later hears one nobody heard.
#include <drelm/ktest.h>
#include <drelm/errno.h>
#include <drelm/errseq.h>

KTEST_STAGE(KTEST_CORE, errseq, each_reader_hears_once)
{
    errseq_t seq = 0;
    errseq_t early = errseq_sample(&seq), other = errseq_sample(&seq);
    KEXPECT_EQ(errseq_check_and_advance(&seq, &early), 0);
    // Nothing but an error number is recorded: not 0, nor a positive
    // result such as a writepage's request to keep the page active.
    errseq_set(&seq, 0);
    errseq_set(&seq, 0x80000);
    KEXPECT_EQ(seq, 0u);
    KEXPECT_EQ(errseq_check(&seq, other), 0);

    errseq_set(&seq, -EIO);
    // Sampled before anyone heard it: this reader hears it too.
    errseq_t before_heard = errseq_sample(&seq);
    KEXPECT_EQ(errseq_check(&seq, early), -EIO);
    KEXPECT_EQ(errseq_check_and_advance(&seq, &early), -EIO);
    KEXPECT_EQ(errseq_check_and_advance(&seq, &early), 0);
    KEXPECT_EQ(errseq_check_and_advance(&seq, &other), -EIO);
    KEXPECT_EQ(errseq_check_and_advance(&seq, &before_heard), -EIO);
    // Sampled after: heard already.
    errseq_t late = errseq_sample(&seq);
    KEXPECT_EQ(errseq_check_and_advance(&seq, &late), 0);

    // A new failure after it was heard is news to every reader.
    errseq_set(&seq, -EIO);
    KEXPECT_EQ(errseq_check_and_advance(&seq, &late), -EIO);
    KEXPECT_EQ(errseq_check_and_advance(&seq, &early), -EIO);
    KEXPECT_EQ(errseq_check_and_advance(&seq, &late), 0);
}

KTEST_STAGE(KTEST_CORE, errseq, unheard_errors_keep_their_number)
{
    errseq_t seq = 0;
    errseq_t reader = errseq_sample(&seq);
    errseq_set(&seq, -EIO);
    errseq_t raw = seq;
    // Nobody heard the first: the same error again changes nothing, and
    // another one takes its place.
    errseq_set(&seq, -EIO);
    KEXPECT_EQ(seq, raw);
    errseq_set(&seq, -ENOSPC);
    KEXPECT_EQ(errseq_check(&seq, raw), -ENOSPC);
    KEXPECT_EQ(errseq_check_and_advance(&seq, &reader), -ENOSPC);
    // A reader's cursor from before the error sees it since.
    errseq_t from_start = 0;
    KEXPECT_EQ(errseq_check(&seq, from_start), -ENOSPC);
    KEXPECT_EQ(errseq_check(&seq, reader), 0);
}
