/* common.cpp: logging, aligned memory, time and file reading. */
#include "common/common.h"

void ovra_assert_fail(const char *expr, const char *file, int line)
{
    fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    abort();
}
