/* frame.cpp: frames, the frame pool, frame lists, row progress, borders and
 * weighted planes. */
#include "common/common.h"

#include <inttypes.h>
#include <limits.h>

/* Luma padding: 32 columns on the left (the stride leaves at least 32 on the
 * right) and 32 rows above and below, 64 with field coding. */
#define PADH 32
// ovra_frame_create doubles this for field coding, which leaves each field 32 padding rows of its
// own above and below.
#define PADV_PROGRESSIVE 32

// The mask works only when a is a power of two. align_up(1084, 16) is 1099 with the low four bits
// cleared, 1088.
static inline int64_t align_up(int64_t x, int64_t a)
{
    return (x + a - 1) & ~(a - 1);
}

/* Every buffer of a frame goes through here: sizes are computed in 64 bits
 * by the callers and refused when the allocator cannot take them, so no size
 * ever wraps into a small block.  Buffers start zeroed. */
static void *frame_alloc(int64_t i_size)
{
    // The check comes before the cast to int below, which would otherwise cut a large size down to
    // a small or negative one.
    if (i_size < 0 || i_size > INT_MAX)
    {
        ovra_log(NULL, OVRA_LOG_ERROR, "malloc of size %" PRId64 " failed\n", i_size);
        return NULL;
    }
    void *p = ovra_malloc((int)i_size);
    if (p)
        memset(p, 0, (size_t)i_size);
    return p;
}

/* ---- frame pool --------------------------------------------------------- */

ovra_frame_t *ovra_frame_create(ovra_encoder_t *h, int b_recon)
{
    const ovra_param_t *param = &h->param;
    const int i_align = param->cpu & OVRA_CPU_CACHE64 ? 64 : param->cpu & OVRA_CPU_CACHE32 ? 32 : 16;
    const int b_interlaced = !!param->b_interlaced;
    const int i_padv = PADV_PROGRESSIVE << b_interlaced;
    const int i_bframes = param->i_bframes;

    if (param->i_width <= 0 || param->i_height <= 0 || i_bframes < 0 || i_bframes > OVRA_BFRAME_MAX)
    {
        ovra_log(h, OVRA_LOG_ERROR, "invalid frame geometry %dx%d with %d B-frames\n",
                 param->i_width, param->i_height, i_bframes);
        return NULL;
    }

    /* Geometry in 64 bits: the largest buffer is the luma plane with its
     * three half-pel planes (or the doubled integral image, as large), four
     * times the padded plane; it must fit the allocator's size. */
    const int64_t i_width = align_up(param->i_width, 16);
    // Field coding needs whole macroblock pairs, so a height of 720 stays 720 without it and
    // becomes 736 with it.
    const int64_t i_lines = align_up(param->i_height, b_interlaced ? 32 : 16);
    // A width of 1920 with 64-byte alignment gives 1920 + 64 = 1984, already a multiple of 64. The
    // chroma stride is aligned again after halving: 992 becomes 1024, so it must not be derived
    // elsewhere as half the luma stride.
    const int64_t i_stride = align_up(i_width + 2 * PADH, i_align);
    const int64_t i_stride_c = align_up(i_stride / 2, i_align);
    const int64_t i_rows = i_lines + 2 * i_padv;
    // For 1920x1080 without field coding and with a stride of 1984 this is 4 * 1152 * 1984 =
    // 9142272 bytes, well within the limit.
    if (4 * i_rows * i_stride > INT_MAX)
    {
        ovra_log(h, OVRA_LOG_ERROR, "frame size %dx%d is too large\n", param->i_width, param->i_height);
        return NULL;
    }

    ovra_frame_t *frame = (ovra_frame_t *)frame_alloc(sizeof(ovra_frame_t));
    if (!frame)
        return NULL;
    /* The mutex comes first, so that every later failure can go through
     * ovra_frame_destroy, which releases whatever was allocated. */
    if (pthread_mutex_init(&frame->mutex, NULL))
    {
        ovra_free(frame);
        return NULL;
    }
    if (pthread_cond_init(&frame->cv_progress, NULL))
    {
        // From here on a failure has to undo by hand what came before, because ovra_frame_destroy
        // expects both the mutex and the condition variable to exist.
        pthread_mutex_destroy(&frame->mutex);
        ovra_free(frame);
        return NULL;
    }

    // These are declared ahead of the first goto fail, since C++ does not allow a jump past the
    // initialisation of a variable that is still in scope at the label. Later constants sit in
    // inner blocks for the same reason.
    const int i_mb_width = (int)(i_width / 16);
    const int i_mb_rows = (int)(i_lines / 16);
    const int64_t i_mb_count = (int64_t)i_mb_width * i_mb_rows;

    frame->i_planes = 3;
    frame->i_width[0] = (int)i_width;
    frame->i_lines[0] = (int)i_lines;
    frame->i_stride[0] = (int)i_stride;
    for (int i = 1; i < 3; i++)
    {
        frame->i_width[i] = (int)(i_width / 2);
        frame->i_lines[i] = (int)(i_lines / 2);
        frame->i_stride[i] = (int)i_stride_c;
    }

    /* chroma: padv/2 rows and 16 columns of padding on each side */
    for (int i = 1; i < 3; i++)
    {
        frame->alloc[i] = (uint8_t *)frame_alloc((i_lines / 2 + 2 * i_padv) * i_stride_c);
        if (!frame->alloc[i])
            goto fail;
        // plane[i] addresses the first picture sample, not the start of the block, so negative
        // rows and columns reach the padding. Only alloc[i] may be freed.
        frame->plane[i] = frame->alloc[i] + (intptr_t)(i_padv / 2) * i_stride_c + PADH / 2;
    }

    // Both indices run from 0 to i_bframes + 1, the same range that ovra_frame_init_lowres resets.
    // Three B-frames make 5 * 5 = 25 arrays of one entry per macroblock row.
    for (int j = 0; j <= i_bframes + 1; j++)
        for (int k = 0; k <= i_bframes + 1; k++)
        {
            frame->row_costs[j][k] = (int *)frame_alloc(i_mb_rows * (int64_t)sizeof(int));
            if (!frame->row_costs[j][k])
                goto fail;
        }

    frame->i_poc = -1;
    frame->i_input_number = -1;
    frame->i_display_fields = -1;
    frame->i_frame_num = -1;
    frame->i_plan_fields = -1;
    frame->i_plan_cpb_delay = -1;
    frame->i_lines_done = -1;
    frame->i_pts = -1;
    frame->b_recon = (uint8_t)b_recon;
    frame->b_duplicate = 0;
    // A frame is its own source. A record copied from it keeps pointing here, which is how the
    // progress functions find the mutex and counter that are really in use.
    frame->source = frame;

    {
        /* luma, with the three half-pel planes behind it on reference
         * frames that sub-pel refinement reads */
        const int b_hpel = b_recon && param->analyse.i_subme > 0;
        const int64_t i_plane_size = i_rows * i_stride;
        frame->alloc[0] = (uint8_t *)frame_alloc(i_plane_size * (b_hpel ? 4 : 1));
        if (!frame->alloc[0])
            goto fail;
        // The planes lie i_plane_size bytes apart in one block, and plane[0] is the same address
        // as hpel[0]. Freeing alloc[0] releases them together.
        for (int k = 0; k < (b_hpel ? 4 : 1); k++)
            frame->hpel[k] = frame->alloc[0] + k * i_plane_size + (intptr_t)i_padv * i_stride + PADH;
        frame->plane[0] = frame->hpel[0];
    }

    if (!b_recon)
    {
        if (h->frames.b_have_lowres)
        {
            frame->i_width_half = (int)(i_width / 2);
            frame->i_lines_half = (int)(i_lines / 2);
            frame->i_stride_half = (int)align_up(i_width / 2 + 2 * PADH, i_align);
            const int64_t i_half_size = (int64_t)frame->i_stride_half * (frame->i_lines_half + 2 * PADH);
            frame->alloc_half[0] = (uint8_t *)frame_alloc(4 * i_half_size);
            if (!frame->alloc_half[0])
                goto fail;
            // The half-size planes have PADH rows of padding above and below as well as PADH
            // columns at the sides, with or without field coding.
            for (int k = 0; k < 4; k++)
                frame->half[k] = frame->alloc_half[0] + k * i_half_size + PADH * (intptr_t)frame->i_stride_half + PADH;

            // The second list exists only with B-frames. The distance index k runs to i_bframes
            // here, one short of the cost tables below.
            for (int l = 0; l < 1 + (i_bframes > 0); l++)
                for (int k = 0; k <= i_bframes; k++)
                {
                    frame->half_mvs[l][k] = (int16_t (*)[2])frame_alloc(i_mb_count * 2 * (int64_t)sizeof(int16_t));
                    frame->half_mv_costs[l][k] = (int *)frame_alloc(i_mb_count * (int64_t)sizeof(int));
                    if (!frame->half_mvs[l][k] || !frame->half_mv_costs[l][k])
                        goto fail;
                }
            frame->propagate_cost = (uint16_t *)frame_alloc((i_mb_count + 3) * (int64_t)sizeof(uint16_t));
            if (!frame->propagate_cost)
                goto fail;
            for (int j = 0; j <= i_bframes + 1; j++)
                for (int k = 0; k <= i_bframes + 1; k++)
                {
                    frame->half_costs[j][k] = (uint16_t *)frame_alloc((i_mb_count + 3) * (int64_t)sizeof(uint16_t));
                    // A quarter of a byte per macroblock, rounded up: 99 macroblocks take 102 / 4
                    // = 25 bytes.
                    frame->half_inter_types[j][k] = (uint8_t *)frame_alloc((i_mb_count + 3) / 4);
                    if (!frame->half_costs[j][k] || !frame->half_inter_types[j][k])
                        goto fail;
                }
            // An alias of half_costs[0][0], which owns the memory, so it is not freed under this
            // name. The entries start at 65535, the highest 16-bit cost, instead of zero.
            frame->intra_cost = frame->half_costs[0][0];
            memset(frame->intra_cost, 0xff, (size_t)(i_mb_count + 3) * sizeof(uint16_t));
        }
        if (param->rc.i_aq_mode)
        {
            frame->qp_offset = (float *)frame_alloc(i_mb_count * (int64_t)sizeof(float));
            frame->qp_offset_aq = (float *)frame_alloc(i_mb_count * (int64_t)sizeof(float));
            if (!frame->qp_offset || !frame->qp_offset_aq)
                goto fail;
            if (h->frames.b_have_lowres)
            {
                frame->inv_qscale_factor = (uint16_t *)frame_alloc((i_mb_count + 3) * (int64_t)sizeof(uint16_t));
                if (!frame->inv_qscale_factor)
                    goto fail;
            }
        }
    }
    else
    {
        frame->mb_types = (int8_t *)frame_alloc(i_mb_count);
        frame->mb_partitions = (uint8_t *)frame_alloc(i_mb_count);
        if (!frame->mb_types || !frame->mb_partitions)
            goto fail;
        for (int l = 0; l < 1 + (i_bframes > 0); l++)
        {
            // Sixteen vectors of two components per macroblock, one for each 4x4 block, and below
            // four references, one for each 8x8 block.
            frame->mvs[l] = (int16_t (*)[2])frame_alloc(i_mb_count * 16 * 2 * (int64_t)sizeof(int16_t));
            frame->refs[l] = (int8_t *)frame_alloc(i_mb_count * 4);
            if (!frame->mvs[l] || !frame->refs[l])
                goto fail;
        }
        frame->row_bits = (int *)frame_alloc(i_mb_rows * (int64_t)sizeof(int));
        frame->row_qp = (float *)frame_alloc(i_mb_rows * (int64_t)sizeof(float));
        if (!frame->row_bits || !frame->row_qp)
            goto fail;
        if (param->analyse.i_me >= OVRA_ME_ESA)
        {
            /* 8x8 block sums, and 4x4 block sums in a second plane of the
             * same shape when 4x4 partitions are searched */
            const int64_t i_entries = i_rows * i_stride * (h->b_integral_4x4 ? 2 : 1);
            frame->alloc[3] = (uint8_t *)frame_alloc(i_entries * (int64_t)sizeof(uint16_t));
            if (!frame->alloc[3])
                goto fail;
            // The cast comes before the addition, so the offset counts 16-bit entries. As with the
            // pixel planes, negative rows and columns lead into the padding.
            frame->integral = (uint16_t *)frame->alloc[3] + (intptr_t)i_padv * i_stride + PADH;
        }
    }

    return frame;

// The record was zeroed when it was allocated, so buffers that were not reached are still null
// pointers when the destroy function goes through them.
fail:
    ovra_frame_destroy(frame);
    return NULL;
}

void ovra_frame_destroy(ovra_frame_t *frame)
{
    if (!frame)
        return;
    // A duplicate holder is a copied record whose pointers belong to the frame it was copied from.
    // Freeing them, or destroying the copied mutex, would break that frame, so only the record
    // itself is released.
    if (!frame->b_duplicate)
    {
        /* a frame still delayed hands its picture's record back, as coding
         * it would have */
        if (frame->p_param && frame->p_param->param_free)
            frame->p_param->param_free(frame->p_param);
        for (int i = 0; i < 4; i++)
        {
            ovra_free(frame->alloc[i]);
            ovra_free(frame->alloc_half[i]);
        }
        // There is no encoder context here to tell the number of B-frames, so the loops cover the
        // whole arrays, whose unused entries are null. plane, hpel, half, integral and intra_cost
        // point into blocks freed here and are left out.
        for (int l = 0; l < 2; l++)
            for (int k = 0; k < OVRA_FRAME_DIST_MAX - 1; k++)
            {
                ovra_free(frame->half_mvs[l][k]);
                ovra_free(frame->half_mv_costs[l][k]);
            }
        for (int j = 0; j < OVRA_FRAME_DIST_MAX; j++)
            for (int k = 0; k < OVRA_FRAME_DIST_MAX; k++)
            {
                ovra_free(frame->half_costs[j][k]);
                ovra_free(frame->half_inter_types[j][k]);
                ovra_free(frame->row_costs[j][k]);
            }
        ovra_free(frame->propagate_cost);
        ovra_free(frame->qp_offset);
        ovra_free(frame->qp_offset_aq);
        ovra_free(frame->inv_qscale_factor);
        ovra_free(frame->row_bits);
        ovra_free(frame->row_qp);
        ovra_free(frame->mb_types);
        ovra_free(frame->mb_partitions);
        for (int l = 0; l < 2; l++)
        {
            ovra_free(frame->mvs[l]);
            ovra_free(frame->refs[l]);
        }
        pthread_mutex_destroy(&frame->mutex);
        pthread_cond_destroy(&frame->cv_progress);
    }
    ovra_free(frame);
}

// Hands out a frame with one reference held by the caller. Source and reconstruction frames have
// separate lists because they carry different buffers.
ovra_frame_t *ovra_frame_get_free(ovra_encoder_t *h, int b_recon)
{
    ovra_frame_t **list = h->frames.free_frames[b_recon];
    ovra_frame_t *frame = list && list[0] ? ovra_frame_list_take_last(list) : ovra_frame_create(h, b_recon);
    if (!frame)
        return NULL;
    // A recycled frame keeps its buffers with their old contents and the other fields of its last
    // use. Only what is set here is fresh, so the caller must fill in or reset the rest.
    frame->b_last_b_of_group = 0;
    frame->i_reference_count = 1;
    frame->b_intra_cost_done = 0;
    frame->b_scenecut = 1;
    memset(frame->weights, 0, sizeof(frame->weights));
    frame->b_keyframe = 0;
    memset(frame->weighted_cost_ratio, 0, sizeof(frame->weighted_cost_ratio));
    return frame;
}

void ovra_frame_release(ovra_encoder_t *h, ovra_frame_t *frame)
{
    ovra_assert(frame->i_reference_count > 0);
    // The last release puts the frame back on the list for its kind without freeing its buffers,
    // and ovra_frame_get_free can hand it out again. The list must have room for it.
    if (--frame->i_reference_count == 0)
        ovra_frame_list_append(h->frames.free_frames[frame->b_recon], frame);
}

ovra_frame_t *ovra_frame_get_holder(ovra_encoder_t *h)
{
    ovra_frame_t **list = h->frames.free_holders;
    ovra_frame_t *frame;
    if (list && list[0])
        frame = ovra_frame_list_take_last(list);
    else
    {
        /* a bare record: the caller copies the frame it duplicates into it */
        frame = (ovra_frame_t *)frame_alloc(sizeof(ovra_frame_t));
        if (!frame)
            return NULL;
    }
    // Set for recycled records too. ovra_frame_destroy relies on this flag to leave the shared
    // buffers alone.
    frame->b_duplicate = 1;
    frame->i_reference_count = 1;
    return frame;
}

// Holders go to a list of their own: they own no buffers, so ovra_frame_get_free must not hand one
// out as a real frame.
void ovra_frame_release_holder(ovra_encoder_t *h, ovra_frame_t *frame)
{
    ovra_assert(frame->i_reference_count > 0);
    if (--frame->i_reference_count == 0)
        ovra_frame_list_append(h->frames.free_holders, frame);
}

int ovra_frame_copy_picture(ovra_encoder_t *h, ovra_frame_t *frame, ovra_picture_t *picture)
{
    // The flag bits are masked off before the comparison, so a flipped I420 picture is accepted.
    // An unsupported format returns -1 before the frame has been touched.
    const int i_csp = picture->img.i_csp & OVRA_CSP_MASK;
    if (i_csp != OVRA_CSP_I420 && i_csp != OVRA_CSP_YV12)
    {
        ovra_log(h, OVRA_LOG_ERROR, "Arg invalid CSP\n");
        return -1;
    }

    frame->i_type = picture->i_type;
    frame->i_qp_plus1 = picture->i_qpplus1;
    frame->i_pts = picture->i_pts;
    frame->i_coded_pts = picture->i_pts;
    // Only the pointer is stored. A frame destroyed while it still holds the record passes it to
    // param_free, so the record has to stay valid until then.
    frame->p_param = picture->param;
    frame->i_pic_struct = picture->i_pic_struct;

    const int b_vflip = !!(picture->img.i_csp & OVRA_CSP_VFLIP);
    for (int i = 0; i < 3; i++)
    {
        /* YV12 stores V before U */
        const int i_src = i == 0 ? 0 : i_csp == OVRA_CSP_YV12 ? 3 - i : i;
        // Chroma has half the luma size in both directions, and an odd size rounds down: 539 >> 1
        // is 269. Only the picture itself is copied; ovra_frame_pad_to_mb_multiple can fill the
        // rest of the last macroblocks.
        const int s = i > 0;
        const int i_width = h->param.i_width >> s;
        const int i_height = h->param.i_height >> s;
        const uint8_t *src = picture->img.plane[i_src];
        int i_stride = picture->img.i_stride[i_src];
        if (b_vflip)
        {
            /* bottom-up storage: start at the last row and walk upwards */
            src += (intptr_t)(i_height - 1) * i_stride;
            // With 4 rows and a stride of 100 the copy starts at byte 300 and goes on at 200, 100
            // and 0, which turns the picture upright.
            i_stride = -i_stride;
        }
        h->mc.plane_copy(frame->plane[i], frame->i_stride[i], src, i_stride, i_width, i_height);
    }
    return 0;
}

/* ---- plain frame lists -------------------------------------------------- */

void ovra_frame_list_append(ovra_frame_t **list, ovra_frame_t *frame)
{
    // The lists are arrays ended by a null pointer and carry no size. The caller must leave room
    // for one more entry, and the slot after the new one must already be null.
    int i = 0;
    while (list[i])
        i++;
    list[i] = frame;
}

void ovra_frame_list_prepend(ovra_frame_t **list, ovra_frame_t *frame)
{
    int i = 0;
    while (list[i])
        i++;
    // i is the number of entries here. Moving them from the end backwards keeps an entry from
    // being overwritten before it has moved up.
    while (i--)
        list[i + 1] = list[i];
    list[0] = frame;
}

ovra_frame_t *ovra_frame_list_take_last(ovra_frame_t **list)
{
    // An empty list is not allowed. ovra_frame_get_free and ovra_frame_get_holder therefore test
    // list[0] first.
    ovra_assert(list[0]);
    int i = 1;
    while (list[i])
        i++;
    ovra_frame_t *frame = list[i - 1];
    list[i - 1] = NULL;
    return frame;
}

ovra_frame_t *ovra_frame_list_take_first(ovra_frame_t **list)
{
    ovra_frame_t *frame = list[0];
    ovra_assert(frame);
    int i = 0;
    // Each pass moves one entry down, and the last one moves the null terminator. With a single
    // entry, list[0] takes the null from list[1] and the loop ends after one pass.
    do
    {
        list[i] = list[i + 1];
    } while (list[++i]);
    return frame;
}

void ovra_frame_list_destroy(ovra_frame_t **list)
{
    if (!list)
        return;
    // The frames in the list are destroyed with it, whatever their reference counts, so none of
    // them may still be in use or stand in another list.
    for (int i = 0; list[i]; i++)
        ovra_frame_destroy(list[i]);
    ovra_free(list);
}

// Input order decides when sorting by type is off or the types are equal. With it on, lower type
// values come first.
static int frame_list_greater(const ovra_frame_t *a, const ovra_frame_t *b, int b_by_type)
{
    if (b_by_type && a->i_type != b->i_type)
        return a->i_type > b->i_type;
    return a->i_input_number > b->i_input_number;
}

void ovra_frame_list_sort(ovra_frame_t **list, int b_by_type)
{
    if (!list[0])
        return;
    int b_swapped;
    // A bubble sort that repeats until a pass swaps nothing. The comparison is strict, so equal
    // frames are not swapped and cannot keep the loop running.
    do
    {
        b_swapped = 0;
        for (int i = 0; list[i + 1]; i++)
            if (frame_list_greater(list[i], list[i + 1], b_by_type))
            {
                ovra_frame_t *t = list[i];
                list[i] = list[i + 1];
                list[i + 1] = t;
                b_swapped = 1;
            }
    } while (b_swapped);
}

/* ---- synchronized frame lists ------------------------------------------- */

int ovra_sync_frame_list_init(ovra_sync_frame_list_t *slist, int i_max_size)
{
    slist->list = NULL;
    slist->i_max_size = 0;
    slist->i_size = 0;
    /* A list that can hold nothing would block its first writer forever. */
    if (i_max_size <= 0)
        return -1;
    // The extra entry keeps a null terminator behind a full list, which ovra_frame_list_destroy
    // needs to find the end.
    ovra_frame_t **list = (ovra_frame_t **)frame_alloc(((int64_t)i_max_size + 1) * (int64_t)sizeof(ovra_frame_t *));
    if (!list)
        return -1;
    if (pthread_mutex_init(&slist->mutex, NULL))
        goto fail_list;
    if (pthread_cond_init(&slist->cv_fill, NULL))
        goto fail_mutex;
    if (pthread_cond_init(&slist->cv_empty, NULL))
        goto fail_fill;
    // Set only once everything else has succeeded: a non-null list is what tells
    // ovra_sync_frame_list_destroy that the mutex and both condition variables exist.
    slist->list = list;
    slist->i_max_size = i_max_size;
    return 0;

// The labels fall through in reverse order of creation, so a failure undoes exactly the steps
// completed before it.
fail_fill:
    pthread_cond_destroy(&slist->cv_fill);
fail_mutex:
    pthread_mutex_destroy(&slist->mutex);
fail_list:
    ovra_free(list);
    return -1;
}

void ovra_sync_frame_list_append(ovra_sync_frame_list_t *slist, ovra_frame_t *frame)
{
    pthread_mutex_lock(&slist->mutex);
    // The test is repeated after each wake-up, because a wait may return without a signal or
    // another writer may have taken the free slot first. Whoever removes a frame has to signal
    // cv_empty.
    while (slist->i_size == slist->i_max_size)
        pthread_cond_wait(&slist->cv_empty, &slist->mutex);
    slist->list[slist->i_size++] = frame;
    pthread_mutex_unlock(&slist->mutex);
    // Readers wait on cv_fill. Waking them after the unlock spares them from blocking at once on a
    // mutex that is still held.
    pthread_cond_broadcast(&slist->cv_fill);
}

void ovra_sync_frame_list_destroy(ovra_sync_frame_list_t *slist)
{
    /* a list whose init failed holds nothing to destroy */
    if (!slist->list)
        return;
    // No thread may be waiting on the list or holding its mutex by now. The frames still queued
    // are destroyed along with it.
    pthread_mutex_destroy(&slist->mutex);
    pthread_cond_destroy(&slist->cv_fill);
    pthread_cond_destroy(&slist->cv_empty);
    ovra_frame_list_destroy(slist->list);
    slist->list = NULL;
    slist->i_size = 0;
}

/* ---- row progress ------------------------------------------------------- */

/* i_lines_done is written under the frame's mutex and may be read without
 * it, so every access is atomic. */
static inline int lines_load(const ovra_frame_t *frame)
{
    // The acquire load pairs with the release store in ovra_frame_publish_lines: a thread that
    // sees a line count also sees the pixels written before it was published.
    return __atomic_load_n(&frame->i_lines_done, __ATOMIC_ACQUIRE);
}

int ovra_frame_wait_lines(ovra_frame_t *frame, int i_line)
{
    /* a duplicate holder's own mutex is a copy: the frame it duplicates is
     * the one that publishes */
    frame = frame->source ? frame->source : frame;
    pthread_mutex_lock(&frame->mutex);
    int i_done;
    // Returns the count actually reached, which can be beyond i_line. A caller can keep it and
    // skip further waits for lines already covered.
    while ((i_done = lines_load(frame)) < i_line)
        pthread_cond_wait(&frame->cv_progress, &frame->mutex);
    pthread_mutex_unlock(&frame->mutex);
    return i_done;
}

void ovra_frame_publish_lines(ovra_frame_t *frame, int i_lines)
{
    // The store is made under the mutex so that it cannot fall between a waiter's test and its
    // sleep. Without the lock that waiter could miss the broadcast and sleep on although its line
    // is done.
    pthread_mutex_lock(&frame->mutex);
    __atomic_store_n(&frame->i_lines_done, i_lines, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&frame->cv_progress);
    pthread_mutex_unlock(&frame->mutex);
}

int ovra_frame_lines_done(ovra_frame_t *frame)
{
    frame = frame->source ? frame->source : frame;
    // Does not lock or block, so the value may be out of date as soon as it is returned. A line it
    // reports as done stays usable until the frame is reused.
    return lines_load(frame);
}

/* ---- borders ------------------------------------------------------------ */

void ovra_plane_extend_border(uint8_t *pix, int i_stride, int i_width, int i_height,
                              int i_padh, int i_padv, int b_top, int b_bottom)
{
    if (i_width <= 0 || i_height <= 0)
        return;
    // The sides go first, because the rows copied below include them. That fills the corners with
    // the corner pixel and no separate step.
    for (int y = 0; y < i_height; y++)
    {
        uint8_t *row = pix + (intptr_t)y * i_stride;
        memset(row - i_padh, row[0], (size_t)i_padh);
        memset(row + i_width, row[i_width - 1], (size_t)i_padh);
    }
    // The picture row together with both side margins. A width of 64 and a margin of 32 make 128
    // bytes.
    const size_t i_row = (size_t)i_width + 2 * (size_t)i_padh;
    if (b_top)
    {
        const uint8_t *first = pix - i_padh;
        for (int y = 1; y <= i_padv; y++)
            memcpy(pix - i_padh - (intptr_t)y * i_stride, first, i_row);
    }
    if (b_bottom)
    {
        const uint8_t *last = pix - i_padh + (intptr_t)(i_height - 1) * i_stride;
        for (int y = 1; y <= i_padv; y++)
            memcpy(pix - i_padh + (intptr_t)(i_height - 1 + y) * i_stride, last, i_row);
    }
}

void ovra_frame_extend_border_row(ovra_encoder_t *h, ovra_frame_t *frame, int mb_y, int b_last)
{
    const int b_interlaced = !!h->sh.b_mbaff;
    // The even call of a pair extends the lines of both macroblock rows, so the odd call has
    // nothing left to do.
    if (b_interlaced && (mb_y & 1))
        return;
    const int i_mb_width = h->sps->i_mb_width;
    const int i_mb_height = h->sps->i_mb_height;
    for (int p = 0; p < 3; p++)
    {
        const int s = p > 0;
        const int i_width = 16 * i_mb_width >> s;
        const int i_pad = 32 >> s;
        int i_rows = b_last ? ((i_mb_height - mb_y) * 16 >> b_interlaced) >> s : 16 >> s;
        // Filtering the next macroblock row can still change up to three rows above it, so a band
        // starts four rows early. With three macroblock rows and no fields, the luma bands are
        // rows 0..15, 12..27 and 28..47; the last is four rows longer to reach the bottom.
        const int i_first = OVRA_MAX((16 * mb_y - 4) >> s, 0);
        if (b_last && mb_y > 0)
            i_rows += 4 >> (s + b_interlaced);
        const int i_stride = frame->i_stride[p];
        uint8_t *pix = frame->plane[p] + (intptr_t)i_first * i_stride;
        // With field coding each field is extended by itself with the doubled stride, so its
        // padding repeats its own first and last rows and not those of the other field.
        if (!b_interlaced)
            ovra_plane_extend_border(pix, i_stride, i_width, i_rows, i_pad, i_pad, mb_y == 0, b_last);
        else
            for (int i = 0; i < 2; i++)
                ovra_plane_extend_border(pix + (intptr_t)i * i_stride, 2 * i_stride, i_width, i_rows,
                                         i_pad, i_pad, mb_y == 0, b_last);
    }
}

void ovra_frame_extend_border_hpel(ovra_encoder_t *h, ovra_frame_t *frame, int mb_y, int b_last)
{
    const int b_interlaced = !!h->sh.b_mbaff;
    if (b_interlaced && (mb_y & 1))
        return;
    const int i_mb_width = h->sps->i_mb_width;
    const int i_mb_height = h->sps->i_mb_height;
    const int i_stride = frame->i_stride[0];
    /* the half-pel filter's band starts 8 rows (16 with fields) and 4
     * columns outside the macroblock row and already wrote those */
    const int i_rows = b_last ? ((i_mb_height - mb_y) * 16 >> b_interlaced) + 16 : 16;
    // Without fields, macroblock row 1 covers rows 8..23, the band ovra_frame_filter has produced
    // for it. Adding 24 padding rows to the 8 already written makes up the full 32.
    const int i_first = 16 * mb_y - (8 << b_interlaced);
    const int i_width = 16 * i_mb_width + 8;
    for (int k = 1; k < 4; k++)
    {
        // The start at column -4 and the width of 16 * i_mb_width + 8 leave 28 columns to fill on
        // either side, which ends exactly at the 32-column padding.
        uint8_t *pix = frame->hpel[k] + (intptr_t)i_first * i_stride - 4;
        if (!b_interlaced)
            ovra_plane_extend_border(pix, i_stride, i_width, i_rows, PADH - 4, 24, mb_y == 0, b_last);
        else
            for (int i = 0; i < 2; i++)
                ovra_plane_extend_border(pix + (intptr_t)i * i_stride, 2 * i_stride, i_width, i_rows,
                                         PADH - 4, 24, mb_y == 0, b_last);
    }
}

void ovra_frame_extend_border_half(ovra_frame_t *frame)
{
    for (int k = 0; k < 4; k++)
        ovra_plane_extend_border(frame->half[k], frame->i_stride_half, frame->i_width_half, frame->i_lines_half,
                                 PADH, PADH, 1, 1);
}

void ovra_frame_pad_to_mb_multiple(ovra_encoder_t *h, ovra_frame_t *frame)
{
    const int i_mb_width = h->sps->i_mb_width;
    const int i_mb_height = h->sps->i_mb_height;
    for (int p = 0; p < frame->i_planes; p++)
    {
        const int s = p > 0;
        const int i_stride = frame->i_stride[p];
        const int w = h->param.i_width >> s;
        const int ht = h->param.i_height >> s;
        // For 1920x1080 there are 68 macroblock rows, 1088 lines, so luma gets 8 extra rows and
        // each chroma plane 4, and no columns are added.
        const int dw = (16 * i_mb_width - h->param.i_width) >> s;
        const int dh = (16 * i_mb_height - h->param.i_height) >> s;
        uint8_t *plane = frame->plane[p];
        if (dw > 0)
            for (int y = 0; y < ht; y++)
            {
                uint8_t *row = plane + (intptr_t)y * i_stride;
                memset(row + w, row[w - 1], (size_t)dw);
            }
        if (dh > 0)
            for (int y = ht; y < ht + dh; y++)
            {
                /* with field coding each field repeats its own last row */
                const int i_src = h->param.b_interlaced && !(y & 1) ? ht - 2 : ht - 1;
                // Copies the width including the columns just added, which is why the columns have
                // to be filled first.
                memcpy(plane + (intptr_t)y * i_stride, plane + (intptr_t)i_src * i_stride, (size_t)(w + dw));
            }
    }
}

/* ---- weighted planes ---------------------------------------------------- */

void ovra_weight_plane(ovra_encoder_t *h, uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride,
                       int i_width, int i_height, const ovra_weight_t *weight)
{
    (void)h;
    if (i_width <= 0 || i_height <= 0)
        return;
    /* whole 16-wide blocks: up to 15 pixels beyond the width are written */
    const ovra_weight_fn_t fn16 = weight->weightfn[16 >> 2];
    // A height of 40 is handled as strips of 16, 16 and 8 rows. The row count may be smaller than
    // 16, but the width of a block is not reduced.
    for (int y = 0; y < i_height; y += 16)
    {
        const int i_rows = OVRA_MIN(16, i_height - y);
        uint8_t *d = dst + (intptr_t)y * i_dst_stride;
        const uint8_t *s = src + (intptr_t)y * i_src_stride;
        for (int x = 0; x < i_width; x += 16)
            fn16(d + x, i_dst_stride, s + x, i_src_stride, weight, i_rows);
    }
}

/* ---- half-pel planes and integral images -------------------------------- */

void ovra_frame_filter(ovra_encoder_t *h, ovra_frame_t *frame, int mb_y, int b_end)
{
    /* field coding works on macroblock-row pairs: the even row does both */
    const int b_field = !!h->sh.b_mbaff;
    if (b_field && (mb_y & 1))
        return;
    const int i_stride = frame->i_stride[0] << b_field;
    // The band lies 8 rows higher than the macroblock row: row 1 yields 8..23 without fields. The
    // six-tap filter also reads rows below the one it makes, and those further down may still
    // change when the next row is deblocked. The last call runs on to 8 rows past the picture.
    int i_start = (16 * mb_y >> b_field) - 8;
    const int i_height = ((b_end ? frame->i_lines[0] : 16 * mb_y) >> b_field) + 8;
    // Deblocking keeps its saved counts in the same buffer, so the two must not overlap; each is
    // finished with it on return.
    int16_t *buf = (int16_t *)h->scratch_buffer;

    /* each field is filtered with the doubled stride, so its taps only see
     * rows of the same field */
    for (int k = 0; k <= b_field; k++)
    {
        // Starts 8 columns left of the picture, and the width passed is 16 larger, so the filtered
        // band reaches 8 columns past both sides. The border of the luma plane must have been
        // extended before this reads it.
        const intptr_t offs = (intptr_t)i_start * i_stride - 8 + (intptr_t)k * frame->i_stride[0];
        h->mc.hpel_filter(frame->hpel[1] + offs, frame->hpel[2] + offs, frame->hpel[3] + offs,
                          frame->plane[0] + offs, i_stride, frame->i_width[0] + 16, i_height - i_start, buf);
    }

    if (!frame->integral)
        return;

    /* Integral rows follow the same bands.  Row y + 1 of the first plane
     * takes the running column sums through pixel row y; once row y + 1 is
     * in, row y - 7 turns into the block sums of rows y - 7 .. y.  The first
     * band starts at the top of the padding over a zeroed row. */
    if (i_start < 0)
    {
        // The running sums of the first row add to the row before it, so that row has to be zero.
        // A recycled frame would otherwise carry in sums from its last picture.
        memset(frame->integral - (intptr_t)PADV_PROGRESSIVE * i_stride - PADH, 0,
               (size_t)i_stride * sizeof(uint16_t));
        i_start = -PADV_PROGRESSIVE;
    }
    // Without fields the last band runs to pixel row i_lines + 30. Its sums go one row further
    // down, to i_lines + 31, the last row of the padding, so a higher limit would write outside
    // the plane.
    const int i_end = b_end ? i_height + 23 : i_height;
    const intptr_t i_plane4 = (intptr_t)(frame->i_lines[0] + 2 * PADV_PROGRESSIVE) * i_stride;
    for (int y = i_start; y < i_end; y++)
    {
        const uint8_t *pix = frame->plane[0] + (intptr_t)y * i_stride - PADH;
        uint16_t *sum8 = frame->integral + (intptr_t)(y + 1) * i_stride - PADH;
        if (h->b_integral_4x4)
        {
            h->mc.integral_init4h(sum8, pix, i_stride);
            // The first row turned into block sums is -31, at y = -24: row -23 less row -31 leaves
            // pixel rows -31..-24. The conversion overwrites row y - 7, which later rows no longer
            // need. The 16-bit running sums may wrap, but the difference stays right because 64 *
            // 255 = 16320 fits.
            if (y >= -PADV_PROGRESSIVE + 8)
                h->mc.integral_init4v(sum8 - 8 * (intptr_t)i_stride, sum8 - 8 * (intptr_t)i_stride + i_plane4,
                                      i_stride);
        }
        else
        {
            h->mc.integral_init8h(sum8, pix, i_stride);
            if (y >= -PADV_PROGRESSIVE + 8)
                h->mc.integral_init8v(sum8 - 8 * (intptr_t)i_stride, i_stride);
        }
    }
}

/* ---- half-resolution planes --------------------------------------------- */

void ovra_frame_init_lowres(ovra_encoder_t *h, ovra_frame_t *frame)
{
    // Needs a source frame created with the half-resolution planes; its luma must already be
    // filled out to whole macroblocks, since the size used here is the aligned one.
    uint8_t *src = frame->plane[0];
    const int i_stride = frame->i_stride[0];
    const int i_width = frame->i_width[0];
    const int i_lines = frame->i_lines[0];

    /* The downscale reads one column and one row beyond the picture:
     * duplicate the last column into the right padding, then the last row
     * (with that column) into the bottom padding. */
    for (int y = 0; y < i_lines; y++)
    {
        uint8_t *row = src + (intptr_t)y * i_stride;
        // This column belongs to the right padding, so no picture sample is lost. The copy after
        // the loop takes one byte more than the width to bring it along.
        row[i_width] = row[i_width - 1];
    }
    memcpy(src + (intptr_t)i_lines * i_stride, src + (intptr_t)(i_lines - 1) * i_stride, (size_t)i_width + 1);

    h->mc.lowres_downscale(src, frame->half[0], frame->half[1], frame->half[2], frame->half[3],
                           i_stride, frame->i_stride_half, frame->i_width_half, frame->i_lines_half);
    // Has to follow the downscale, because it repeats the edge samples just written into the four
    // planes.
    ovra_frame_extend_border_half(frame);

    /* forget every estimate of the frame's previous use */
    for (int y = 0; y < OVRA_FRAME_DIST_MAX; y++)
        for (int x = 0; x < OVRA_FRAME_DIST_MAX; x++)
            frame->i_cost_estimate[y][x] = -1;
    // Only the first entry of each row-cost array is set to -1, as a mark for the whole array; the
    // other entries keep old values and must not be read while the mark stands.
    const int i_bframes = h->param.i_bframes;
    for (int y = 0; y <= i_bframes + 1; y++)
        for (int x = 0; x <= i_bframes + 1; x++)
            frame->row_costs[y][x][0] = -1;
    // The vector lists are marked in the same way: 0x7FFF in the first vector's horizontal
    // component stands for a list without a search result. The second list is touched only with
    // B-frames, since it is not allocated without them.
    for (int y = 0; y <= (i_bframes > 0); y++)
        for (int x = 0; x <= i_bframes; x++)
            frame->half_mvs[y][x][0][0] = 0x7FFF;
}
