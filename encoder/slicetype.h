/*
 * slicetype.h: frame-type decision of the lookahead.
 */
#ifndef OVRA_ENCODER_SLICETYPE_H
#define OVRA_ENCODER_SLICETYPE_H

#include "common/common.h"
#include "encoder/analyse.h"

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

/* Scene cut between frames[p0] and frames[p1] of the analysis array: the
 * single threshold test, and the test that tells a flash (a change undone
 * within num_frames) from a cut.  b_real logs the cut. */
int ovra_slicetype_scenecut_test(ovra_encoder_t *h, ovra_mb_analysis_t *a, ovra_frame_t **frames, int p0, int p1,
                                 int b_real);
int ovra_slicetype_scenecut(ovra_encoder_t *h, ovra_mb_analysis_t *a, ovra_frame_t **frames, int p0, int p1,
                            int b_real, int num_frames);

/* CPB removal and DPB output delays of a frame in coding order. */
void ovra_slicetype_hrd_durations(ovra_encoder_t *h, ovra_frame_t *frame, int64_t *cpb_delay,
                                  int64_t *coded_fields);

#ifdef __cplusplus
}
#endif

#endif
