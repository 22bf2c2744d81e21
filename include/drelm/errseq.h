#ifndef DRELM_ERRSEQ_H
#define DRELM_ERRSEQ_H
// An error sequence: the latest write error of an object (a file's cache,
// a filesystem) with a count of the errors recorded since.  Each reader
// keeps a cursor, the value it last heard; an error is new to a reader
// whose cursor differs.  So every reader hears an error once, however
// many others heard it first, and no reader takes it from another.
//
// The word holds the negated error number in its low 12 bits, a bit that
// says whether any reader heard the latest error, and the count above.
// The count moves only when a heard error is followed by another: errors
// nobody heard yet need no new number to reach everyone.
#include <drelm/types.h>

typedef u32 errseq_t;

extern "C" {

// Records err (negative; anything else does nothing).  Any context.
void errseq_set(errseq_t* seq, int err);
// The cursor of a new reader: the current value when its error was heard
// (or there is none), else 0, so that the reader still hears an error
// nobody heard.
errseq_t errseq_sample(const errseq_t* seq);
// The error recorded since `since`, or 0; changes nothing.
int errseq_check(const errseq_t* seq, errseq_t since);
// As errseq_check, and the reader has heard it: *since moves to the
// current value, which is marked heard.  The caller serialises its own
// cursor.
int errseq_check_and_advance(errseq_t* seq, errseq_t* since);

}  // extern "C"

#endif
