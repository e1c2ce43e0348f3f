/*
 * encoder_internal.h: what the files of the frame pipeline share among
 * themselves: atomics, frame-type tests, the locked frame-pool operations
 * and the members handed from one frame thread's context to the next.
 */
#ifndef OVRA_ENCODER_ENCODER_INTERNAL_H
#define OVRA_ENCODER_ENCODER_INTERNAL_H

#include <stddef.h>

#include "common/common.h"
#include "encoder/lookahead.h"

/* ---- small helpers --------------------------------------------------------- */

inline int atomic_get(const int *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void atomic_set(int *p, int v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

inline int is_intra_type(int i_type) { return i_type == OVRA_TYPE_IDR || i_type == OVRA_TYPE_I; }
inline int is_b_type(int i_type) { return i_type == OVRA_TYPE_BREF || i_type == OVRA_TYPE_B; }

/* Frames are reference-counted and recycled through the free lists of the
 * handle.  The lookahead thread references and releases input frames too, so
 * every pool operation goes through the lookahead's pool lock. */
inline ovra_frame_t *frame_get(ovra_encoder_t *h, int b_recon)
{
    ovra_lookahead_pool_lock(h);
    ovra_frame_t *frame = ovra_frame_get_free(h, b_recon);
    ovra_lookahead_pool_unlock(h);
    return frame;
}
inline void frame_release(ovra_encoder_t *h, ovra_frame_t *frame)
{
    ovra_lookahead_pool_lock(h);
    ovra_frame_release(h, frame);
    ovra_lookahead_pool_unlock(h);
}
inline void frame_ref(ovra_encoder_t *h, ovra_frame_t *frame)
{
    ovra_lookahead_pool_lock(h);
    frame->i_reference_count++;
    ovra_lookahead_pool_unlock(h);
}

/* The members that a frame thread's context takes over from the context that
 * started the previous frame: from i_coded_frame up to the per-macroblock
 * arrays of mb. */
inline const size_t handoff_start = offsetof(ovra_encoder_t, i_coded_frame);
inline const size_t handoff_end = offsetof(ovra_encoder_t, mb) + offsetof(ovra_mb_t, mb_types);

/* After a copy between contexts: every context reads its own parameter sets,
 * so that no thread reads a record that another context's copy rewrites. */
inline void own_parameter_sets(ovra_encoder_t *h)
{
    h->sps = h->sps_array;
    h->pps = h->pps_array;
}

/* A frame that could not be coded is lost: its input frame goes back to the
 * pool and whatever units it had are dropped. */
inline int frame_lost(ovra_encoder_t *h, int ret)
{
    if (h->fenc)
    {
        frame_release(h, h->fenc);
        h->fenc = NULL;
    }
    h->out.i_nal_count = 0;
    return ret;
}

#endif
