// Constant-time checks run the code under valgrind's memcheck with the secrets marked undefined, so any
// branch or memory index that depends on them is reported. A value computed from a secret but public by
// design is marked defined again where it is made.
#pragma once

#if WEXA_HAVE_VALGRIND
#include <valgrind/memcheck.h>
#define WEXA_DECLASSIFY(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))
#else
#define WEXA_DECLASSIFY(p, n) ((void)(p), (void)(n))
#endif
