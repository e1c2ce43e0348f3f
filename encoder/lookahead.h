/*
 * lookahead.h: the queue of input frames whose types are being decided.
 *
 * Frames flow input list (lookahead thread only) -> decision list -> output
 * list -> the context's current list, one decided group (an anchor and the
 * B-frames coded after it) at a time.  Whenever two or three list mutexes
 * are held together they are taken in the order output, input, decision.
 */
#ifndef OVRA_ENCODER_LOOKAHEAD_H
#define OVRA_ENCODER_LOOKAHEAD_H

#include "common/common.h"

struct ovra_lookahead_t
{
    uint8_t b_exit_requested;   /* atomic; written under the input list's mutex */
    uint8_t b_thread_running;   /* atomic; cleared under the output list's mutex */
    uint8_t b_keyframe_analysis;
    int i_last_keyframe;
    int i_decision_length;
    ovra_frame_t *last_anchor;
    ovra_sync_frame_list_t input;
    ovra_sync_frame_list_t decision;
    ovra_sync_frame_list_t output;
    /* serialises the frame pool between the calling thread and the
     * lookahead thread */
    pthread_mutex_t pool_mutex;
};

#ifdef __cplusplus
extern "C" {
#endif

int  ovra_lookahead_create(ovra_encoder_t *h, int i_slicetype_length);
void ovra_lookahead_destroy(ovra_encoder_t *h);
void ovra_lookahead_push_frame(ovra_encoder_t *h, ovra_frame_t *frame);
void ovra_lookahead_pull_frames(ovra_encoder_t *h);
int  ovra_lookahead_is_empty(ovra_encoder_t *h);
/* Tells the lookahead that no more frames come; it hands on what it holds. */
void ovra_lookahead_request_exit(ovra_encoder_t *h);

/* The frame pool (free lists and reference counts) is shared by the calling
 * thread and the lookahead thread; these serialise its use while the thread
 * runs and do nothing otherwise. */
void ovra_lookahead_pool_lock(ovra_encoder_t *h);
void ovra_lookahead_pool_unlock(ovra_encoder_t *h);

/* Both lists' mutexes are held by the caller. */
void ovra_lookahead_list_shift(ovra_sync_frame_list_t *dst, ovra_sync_frame_list_t *src, int count);

#ifdef __cplusplus
}
#endif

#endif
