/* param.h: value readers of the option parser, shared with its tests and
 * with the zone parsing of rate control. */
#ifndef OVRA_COMMON_PARAM_H
#define OVRA_COMMON_PARAM_H

#include "common/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The default name of both statistics files; a constant, never freed. */
extern const char ovra_stat_default_name[];

/* The detection that decides whether a cpu word forced by option asm may
 * switch on the misaligned-SSE mode; tests replace it to play a processor
 * without that mode. */
extern uint32_t (*ovra_param_cpu_detect_fn)(void);

/* Each reader sets *b_error to 1 when the text is not a valid value of its
 * form and never clears it. */

/* "1", "true", "yes" give 1; "0", "false", "no" give 0; anything else gives
 * 0 and marks an error. */
int    ovra_param_parse_bool(const char *str, int *b_error);
/* An integer in C notation (base 0), saturated to the int32 range; an error
 * when no digit is read or anything follows the number. */
int    ovra_param_parse_int(const char *str, int *b_error);
/* A floating-point number; an error when none is read or anything follows. */
double ovra_param_parse_float(const char *str, int *b_error);
/* Finds str in a null-ended name list: stores its index and returns 0, or
 * returns -1 and stores nothing.  An empty str never matches. */
int    ovra_param_parse_enum(const char *str, const char * const *names, int *dst);
/* Reads exactly n comma-separated decimal numbers 1..255 into cqm; 0 or -1.
 * Numbers stored before a failure stay stored; text after the n-th number is
 * ignored. */
int    ovra_param_parse_cqm(const char *str, uint8_t *cqm, int n);

#ifdef __cplusplus
}
#endif

#endif
