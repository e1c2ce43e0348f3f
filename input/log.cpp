/* log.cpp: the input modules' warnings, which a quiet run leaves out. */
#include <stdarg.h>
#include <stdio.h>

#include "input/input.h"

int input_b_quiet;

void input_warn(const char *module, const char *fmt, ...)
{
    if (input_b_quiet)
        return;
    va_list vl;
    va_start(vl, fmt);
    fprintf(stderr, "%s [warning]: ", module);
    vfprintf(stderr, fmt, vl);
    va_end(vl);
}
