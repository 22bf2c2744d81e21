/* Assertions of the dependency libraries are compiled out. */
#ifndef DRELM_DEPS_ASSERT_H
#define DRELM_DEPS_ASSERT_H

#define assert(x) ((void)0)

#endif
