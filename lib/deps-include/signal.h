/* Signal masks mean nothing inside the kernel; the libraries declare a
 * helper over them that the code built here never calls. */
#ifndef DRELM_DEPS_SIGNAL_H
#define DRELM_DEPS_SIGNAL_H

typedef unsigned long sigset_t;

static inline int sigprocmask(int how, const sigset_t* set, sigset_t* oset)
{
    (void)how;
    (void)set;
    (void)oset;
    return 0;
}

#endif
