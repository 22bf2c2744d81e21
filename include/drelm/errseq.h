#ifndef DRELM_ERRSEQ_H
#define DRELM_ERRSEQ_H
// An error sequence: the latest write error of an object (a file's cache,
// a filesystem) with a count of the errors recorded since.  Each reader
// keeps a cursor (errseq_t), the point of the sequence it last heard; an
// error is new to a reader whose cursor differs.  So every reader hears an
// error once, however many others heard it first, and no reader takes it
// from another.
//
// The count moves only when an error follows one that a reader heard or
// a window watches: errors nobody heard yet need no new number to reach
// every reader, but a window must see each error recorded inside it, the
// same error as an unheard one before it included.
//
// The first word of the record holds the negated error number in its low
// 12 bits, a bit that says a reader heard the latest error, one that says
// a window watches it, one that says the count is being carried into the
// second word, and the count's low 17 bits; the second word holds the 32
// bits above them.  The processor changes one 32-bit word at a time: the
// second word changes only while the first says so, with interrupts off,
// and readers wait for it.  The count wraps after 2^49 errors that each
// someone heard, more than a disk fails in its life.
#include <drelm/types.h>

struct errseq_record {
    u32 word;
    u32 high;
};

// A cursor: 0 before any error.
typedef u64 errseq_t;

extern "C" {

// Records err (negative; anything else does nothing).  Any context.
void errseq_set(errseq_record* seq, int err);
// The cursor of a new reader: the current point when its error was heard
// (or there is none), else 0, so that the reader still hears an error
// nobody heard.
errseq_t errseq_sample(const errseq_record* seq);
// The cursor of a window (a caller that starts, waits for and then checks
// its own writes): errseq_check against it reports every error recorded
// after this call, an error equal to an older unheard one included.  The
// window is no reader: a reader that opens later still hears an error
// nobody heard.
errseq_t errseq_watch(errseq_record* seq);
// The error recorded since `since`, or 0; changes nothing.
int errseq_check(const errseq_record* seq, errseq_t since);
// As errseq_check, and the reader has heard it: *since moves to the
// current point, whose error is marked heard.  The caller serialises its
// own cursor.
int errseq_check_and_advance(errseq_record* seq, errseq_t* since);
// The latest error when no reader heard it, else 0.
int errseq_unheard(const errseq_record* seq);

}  // extern "C"

#endif
