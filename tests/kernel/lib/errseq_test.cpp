// Error sequences: every reader hears each error once, whoever heard it
// first; a reader that comes later hears one nobody heard; a window hears
// every error recorded inside it.
#include <drelm/ktest.h>
#include <drelm/errno.h>
#include <drelm/errseq.h>

KTEST_STAGE(KTEST_CORE, errseq, each_reader_hears_once)
{
    errseq_record seq = {};
    errseq_t early = errseq_sample(&seq), other = errseq_sample(&seq);
    KEXPECT_EQ(errseq_check_and_advance(&seq, &early), 0);
    // Nothing but an error number is recorded: not 0, nor a positive
    // result such as a writepage's request to keep the page active.
    errseq_set(&seq, 0);
    errseq_set(&seq, 0x80000);
    KEXPECT_EQ(seq.word | seq.high, 0u);
    KEXPECT_EQ(errseq_check(&seq, other), 0);

    errseq_set(&seq, -EIO);
    // Sampled before anyone heard it: this reader hears it too.
    errseq_t before_heard = errseq_sample(&seq);
    KEXPECT_EQ(errseq_unheard(&seq), -EIO);
    KEXPECT_EQ(errseq_check(&seq, early), -EIO);
    KEXPECT_EQ(errseq_check_and_advance(&seq, &early), -EIO);
    KEXPECT_EQ(errseq_unheard(&seq), 0);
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
    errseq_record seq = {};
    errseq_t reader = errseq_sample(&seq);
    errseq_set(&seq, -EIO);
    errseq_record first = seq;
    // Nobody heard the first: the same error again changes nothing, and
    // another one takes its place.
    errseq_set(&seq, -EIO);
    KEXPECT_EQ(seq.word, first.word);
    KEXPECT_EQ(seq.high, first.high);
    errseq_set(&seq, -ENOSPC);
    KEXPECT_EQ(errseq_check_and_advance(&seq, &reader), -ENOSPC);
    // A reader's cursor from before the error sees it since.
    errseq_t from_start = 0;
    KEXPECT_EQ(errseq_check(&seq, from_start), -ENOSPC);
    KEXPECT_EQ(errseq_check(&seq, reader), 0);
}

// A window (sample, write, wait, check) hears what failed inside it and
// nothing from before, whatever the sequence held when it opened; it is
// no reader, so the descriptors hear as they would without it.
KTEST_STAGE(KTEST_CORE, errseq, window_hears_each_error_inside_it)
{
    constexpr struct {
        int before;   // the error recorded before the window, or 0
        bool heard;   // a reader heard it
        int inside;   // the error recorded inside the window, or 0
    } cases[] = {
        {0, false, 0},          {0, false, -EIO},          {-EIO, false, 0},      {-EIO, false, -EIO},
        {-EIO, true, -EIO},     {-EIO, false, -ENOSPC},    {-ENOSPC, true, -EIO}, {-EIO, true, 0},
    };
    for (const auto& c : cases) {
        errseq_record seq = {};
        errseq_t open_before = errseq_sample(&seq), hearer = open_before;
        errseq_set(&seq, c.before);
        if (c.heard)
            KEXPECT_EQ(errseq_check_and_advance(&seq, &hearer), c.before);
        errseq_t window = errseq_watch(&seq);
        // A second window over the same point, and a reader opened now.
        errseq_t again = errseq_watch(&seq);
        errseq_t opened_inside = errseq_sample(&seq);
        errseq_set(&seq, c.inside);
        KEXPECT_EQ(errseq_check(&seq, window), c.inside);
        KEXPECT_EQ(errseq_check(&seq, again), c.inside);
        int latest = c.inside ? c.inside : c.before;
        KEXPECT_EQ(errseq_unheard(&seq), c.heard && !c.inside ? 0 : latest);
        // Each descriptor hears the latest error once.
        KEXPECT_EQ(errseq_check_and_advance(&seq, &open_before), latest);
        KEXPECT_EQ(errseq_check_and_advance(&seq, &open_before), 0);
        KEXPECT_EQ(errseq_check_and_advance(&seq, &opened_inside), c.heard && !c.inside ? 0 : latest);
        KEXPECT_EQ(errseq_check_and_advance(&seq, &hearer), c.heard ? c.inside : latest);
    }
}

// A reader as far behind as the count ever carried still hears: one
// error each heard by a busy reader, 2^19 + 1 times, with the lagging
// reader checked at the point where a count of 19 bits would wrap.
KTEST_STAGE(KTEST_CORE, errseq, far_behind_reader_still_hears)
{
    errseq_record seq = {};
    errseq_t busy = errseq_sample(&seq);
    errseq_set(&seq, -EIO);
    KEXPECT_EQ(errseq_check_and_advance(&seq, &busy), -EIO);
    errseq_t lagging = busy;
    unsigned missed = 0;
    for (u32 k = 1; k <= (1u << 19) + 1; k++) {
        errseq_set(&seq, -EIO);
        missed += errseq_check_and_advance(&seq, &busy) != -EIO;
        if (k >= (1u << 19))
            KEXPECT_EQ(errseq_check(&seq, lagging), -EIO);
    }
    KEXPECT_EQ(missed, 0u);
    KEXPECT_EQ(errseq_check_and_advance(&seq, &lagging), -EIO);
    KEXPECT_EQ(errseq_check(&seq, lagging), 0);
}
