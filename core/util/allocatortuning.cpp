#include "allocatortuning.h"

#include <cstdlib> // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void tuneAllocatorForUrbs()
{
#if defined(__GLIBC__)
    // Each heap keeps 4 MiB free beyond what it uses, so that a burst of
    // transfers neither grows it nor shrinks it at every buffer; a buffer of
    // 1 MiB or more (rare: large isochronous records) is mapped on its own,
    // so that the thresholds do not creep up after one.
    (void)mallopt(M_TOP_PAD, 4 << 20);
    (void)mallopt(M_TRIM_THRESHOLD, 8 << 20);
    (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}
