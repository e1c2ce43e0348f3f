/*
 * slicetype.h: frame-type decision of the lookahead.
 */
#ifndef OVRA_ENCODER_SLICETYPE_H
#define OVRA_ENCODER_SLICETYPE_H

#include "common/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Decides the types of the next group at the head of the lookahead's
 * decision list, rewrites it into coding order and numbers it; nothing
 * happens when the list is empty.  Runs on the lookahead's context. */
void ovra_slicetype_decide(ovra_encoder_t *h);

/* Type analysis of the undecided frames at the head of the decision list;
 * with b_keyframe the analysis of a keyframe alone. */
void ovra_slicetype_analyse(ovra_encoder_t *h, int b_keyframe);

/* CPB removal and DPB output delays of a frame in coding order. */
void ovra_slicetype_hrd_durations(ovra_encoder_t *h, ovra_frame_t *frame, int *cpb_delay, int *coded_fields);

#ifdef __cplusplus
}
#endif

#endif
