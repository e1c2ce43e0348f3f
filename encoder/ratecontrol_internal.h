/*
 * ratecontrol_internal.h: helpers shared by the rate-control units.
 */
#ifndef OVRA_ENCODER_RATECONTROL_INTERNAL_H
#define OVRA_ENCODER_RATECONTROL_INTERNAL_H

#include <atomic>

#include "common/common.h"

/* Fields other contexts read while their owner may write them. */
template <typename T> static inline T ovra_atomic_load(T &v)
{
    return std::atomic_ref<T>(v).load(std::memory_order_relaxed);
}
template <typename T> static inline void ovra_atomic_store(T &v, T x)
{
    std::atomic_ref<T>(v).store(x, std::memory_order_relaxed);
}

/* Macroblocks x (120 with B frames, else 80): the base of the rate factor. */
double ovra_rc_crf_base(ovra_encoder_t *h);
/* The QP shift of MB-tree on the constant rate factor. */
double ovra_rc_mbtree_offset(ovra_encoder_t *h);
/* Seconds per tick of the stream's timing. */
double ovra_rc_timescale(ovra_encoder_t *h);
/* This context's index among the frame threads. */
int ovra_rc_thread_index(ovra_encoder_t *h);

static inline int ovra_rc_slice_type_of(int i_type)
{
    switch (i_type)
    {
    case OVRA_TYPE_IDR:
    case OVRA_TYPE_I:
        return OVRA_SLICE_TYPE_I;
    case OVRA_TYPE_BREF:
    case OVRA_TYPE_B:
        return OVRA_SLICE_TYPE_B;
    default:
        return OVRA_SLICE_TYPE_P;
    }
}

#endif
