/* osdep.h: the small platform layer (Linux x86-64). */
#ifndef OVRA_COMMON_OSDEP_H
#define OVRA_COMMON_OSDEP_H

#include <pthread.h>
#include <stdint.h>

#define OVRA_ALIGNED_16(x) x __attribute__((aligned(16)))
#define OVRA_ALIGNED_8(x)  x __attribute__((aligned(8)))
#define OVRA_ALIGNED_4(x)  x __attribute__((aligned(4)))

#define OVRA_LIKELY(x)   __builtin_expect(!!(x), 1)
#define OVRA_UNLIKELY(x) __builtin_expect(!!(x), 0)

/* Internal consistency check: prints the expression, the file and the line,
 * then aborts.  Always on, as in a release build of the library. */
#ifdef __cplusplus
extern "C"
#endif
[[noreturn]] void ovra_assert_fail(const char *expr, const char *file, int line);
#define ovra_assert(e) ((e) ? (void)0 : ovra_assert_fail(#e, __FILE__, __LINE__))

#endif
