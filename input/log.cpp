/* log.cpp: the input modules' warnings, which a quiet run leaves out. */
#include <stdarg.h>
#include <stdio.h>

#include "input/input.h"

void input_warn(int b_quiet, const char *module, const char *fmt, ...)
{
    if (b_quiet)
        return;
    va_list vl;
    va_start(vl, fmt);
    fprintf(stderr, "%s [warning]: ", module);
    vfprintf(stderr, fmt, vl);
    va_end(vl);
}
