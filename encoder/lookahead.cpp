/*
 * lookahead.cpp: the queue of input frames whose types are being decided,
 * with its optional thread.
 *
 * Without the thread the decisions run on the calling thread whenever the
 * encoder needs the next group; with it, the lookahead thread decides on its
 * own context while the calling thread feeds frames and takes decided groups
 * through three bounded lists.
 */
#include "common/common.h"
#include "encoder/lookahead.h"
#include "encoder/slicetype.h"

// Queues input frames, has their types decided and hands them to the encoder in groups of one
// anchor and its B-frames. New frames enter the input list while the thread runs, otherwise the
// decision list directly; each decided group moves to the output list and from there to
// frames.current. Every list has its own mutex and condition variables for its full and empty
// states, while the pool mutex guards reference counts. Creation must come first; after an exit
// request the thread drains its lists, clears its running flag and ends, and destruction joins it.
static inline int flag_get(const uint8_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static inline void flag_set(uint8_t *p, int v) { __atomic_store_n(p, (uint8_t)v, __ATOMIC_RELEASE); }

void ovra_lookahead_pool_lock(ovra_encoder_t *h)
{
    if (h->lookahead && h->param.i_sync_lookahead)
        pthread_mutex_lock(&h->lookahead->pool_mutex);
}

void ovra_lookahead_pool_unlock(ovra_encoder_t *h)
{
    if (h->lookahead && h->param.i_sync_lookahead)
        pthread_mutex_unlock(&h->lookahead->pool_mutex);
}

// Takes from the front and appends at the end, so the order is kept. The asserts leave it to the
// caller to check that dst has room and src has enough frames.
void ovra_lookahead_list_shift(ovra_sync_frame_list_t *dst, ovra_sync_frame_list_t *src, int count)
{
    for (int i = 0; i < count; i++)
    {
        ovra_assert(dst->i_size < dst->i_max_size);
        ovra_assert(src->i_size);
        dst->list[dst->i_size++] = ovra_frame_list_take_first(src->list);
        src->i_size--;
    }
    if (count)
    {
        pthread_cond_broadcast(&dst->cv_fill);
        pthread_cond_broadcast(&src->cv_empty);
    }
}

// Takes a reference of its own, so the anchor stays valid after the encoder has released the
// group. The previous anchor's reference is given up under the same lock.
static void update_last_anchor(ovra_encoder_t *h, ovra_frame_t *anchor)
{
    ovra_lookahead_t *la = h->lookahead;
    ovra_lookahead_pool_lock(h);
    if (la->last_anchor)
        ovra_frame_release(h, la->last_anchor);
    anchor->i_reference_count++;
    ovra_lookahead_pool_unlock(h);
    la->last_anchor = anchor;
}

static int keyframe_analysis_wanted(ovra_encoder_t *h, const ovra_frame_t *anchor)
{
    return h->lookahead->b_keyframe_analysis &&
           (anchor->i_type == OVRA_TYPE_IDR || anchor->i_type == OVRA_TYPE_I);
}

/* One decision on the lookahead thread. */
static void decide_step(ovra_encoder_t *h)
{
    ovra_lookahead_t *la = h->lookahead;
    ovra_slicetype_decide(h);
    ovra_frame_t *anchor = la->decision.list[0];
    update_last_anchor(h, anchor);
    // The decision leaves the anchor at the front with its B-frames behind it: 3 B-frames make a
    // group of 4.
    int i_group = anchor->i_b_before + 1;

    pthread_mutex_lock(&la->output.mutex);
    // Waits for room for the whole group, so that move_ready finds complete groups and never has
    // to wait for the rest of one.
    while (la->output.i_size + i_group > la->output.i_max_size)
        pthread_cond_wait(&la->output.cv_empty, &la->output.mutex);
    pthread_mutex_lock(&la->decision.mutex);
    ovra_lookahead_list_shift(&la->output, &la->decision, i_group);
    pthread_mutex_unlock(&la->decision.mutex);
    // The output mutex is still held, so ovra_lookahead_pull_frames cannot take the group before
    // the keyframe analysis is finished.
    if (keyframe_analysis_wanted(h, anchor))
        ovra_slicetype_analyse(h, 1);
    pthread_mutex_unlock(&la->output.mutex);
}

static void *lookahead_thread(void *arg)
{
    ovra_encoder_t *h = (ovra_encoder_t *)arg;
    ovra_lookahead_t *la = h->lookahead;

    if (h->param.cpu & OVRA_CPU_SSEMISALIGN)
        ovra_cpu_mask_misalign();

    /* A frame's duration from timestamps needs the frame after it: decide
     * only with that one queued too, as the encoder's delay holds it, so no
     * frame leaves with a guessed duration however the threads run. */
    const ovra_param_t *p = &h->param;
    const int i_ready = la->i_decision_length +
                        (p->b_vfr_input && (p->rc.i_rc_method == OVRA_RC_ABR || p->rc.b_stat_write || p->rc.i_vbv_bufsize));

    while (!flag_get(&la->b_exit_requested))
    {
        pthread_mutex_lock(&la->input.mutex);
        pthread_mutex_lock(&la->decision.mutex);
        int n = OVRA_MIN(la->input.i_size, la->decision.i_max_size - la->decision.i_size);
        ovra_lookahead_list_shift(&la->decision, &la->input, n);
        // With a decision length of 10 this needs 11 queued frames, or 12 when durations come from
        // timestamps.
        int b_ready = la->decision.i_size > i_ready;
        pthread_mutex_unlock(&la->decision.mutex);
        if (b_ready)
        {
            // Released before deciding, so frames can be pushed meanwhile and decide_step can take
            // the output mutex without breaking the lock order.
            pthread_mutex_unlock(&la->input.mutex);
            decide_step(h);
        }
        else
        {
            // The exit flag is set under this mutex, so a request cannot slip in between the test
            // and the wait and go unnoticed.
            while (!la->input.i_size && !flag_get(&la->b_exit_requested))
                pthread_cond_wait(&la->input.cv_fill, &la->input.mutex);
            pthread_mutex_unlock(&la->input.mutex);
        }
    }

    /* drain: everything still queued is decided and handed on */
    pthread_mutex_lock(&la->input.mutex);
    pthread_mutex_lock(&la->decision.mutex);
    ovra_lookahead_list_shift(&la->decision, &la->input, la->input.i_size);
    int b_left = la->decision.i_size > 0;
    pthread_mutex_unlock(&la->decision.mutex);
    pthread_mutex_unlock(&la->input.mutex);
    // No further frames will come, so groups are decided without the i_ready reserve until the
    // list is empty.
    while (b_left)
    {
        decide_step(h);
        pthread_mutex_lock(&la->decision.mutex);
        b_left = la->decision.i_size > 0;
        pthread_mutex_unlock(&la->decision.mutex);
    }

    pthread_mutex_lock(&la->output.mutex);
    // Cleared under the output mutex and followed by a wake-up, so a caller waiting on an empty
    // output list notices that nothing more will arrive.
    flag_set(&la->b_thread_running, 0);
    pthread_cond_broadcast(&la->output.cv_fill);
    pthread_mutex_unlock(&la->output.mutex);
    return NULL;
}

// b_lists counts the creation steps that succeeded, in order: 2 means the input and decision lists
// exist, but not the output list or the pool mutex.
static void lookahead_free_lists(ovra_lookahead_t *la, int b_lists)
{
    if (b_lists >= 1)
        ovra_sync_frame_list_destroy(&la->input);
    if (b_lists >= 2)
        ovra_sync_frame_list_destroy(&la->decision);
    if (b_lists >= 3)
        ovra_sync_frame_list_destroy(&la->output);
    if (b_lists >= 4)
        pthread_mutex_destroy(&la->pool_mutex);
    ovra_free(la);
}

int ovra_lookahead_create(ovra_encoder_t *h, int i_slicetype_length)
{
    ovra_lookahead_t *la = (ovra_lookahead_t *)ovra_malloc(sizeof(ovra_lookahead_t));
    if (!la)
        return -1;
    memset((void *)la, 0, sizeof(ovra_lookahead_t));

    // Places frame 0 a full keyframe interval after the last keyframe: with an interval of 250 the
    // distance is 0 - (-250) = 250.
    la->i_last_keyframe = -h->param.i_keyint;
    la->b_keyframe_analysis = (h->param.rc.b_mbtree || (h->param.rc.i_vbv_bufsize && h->param.rc.i_lookahead)) &&
                              !h->param.rc.b_stat_read;
    la->i_decision_length = i_slicetype_length;

    int b_lists = 0;
    if (ovra_sync_frame_list_init(&la->input, h->param.i_sync_lookahead + 3) < 0)
        goto fail;
    b_lists++;
    if (ovra_sync_frame_list_init(&la->decision, h->frames.i_delay + 3) < 0)
        goto fail;
    b_lists++;
    if (ovra_sync_frame_list_init(&la->output, h->frames.i_delay + 3) < 0)
        goto fail;
    b_lists++;
    if (pthread_mutex_init(&la->pool_mutex, NULL))
        goto fail;
    b_lists++;

    // Set before the context copy below, so the lookahead context inherits the pointer that its
    // thread reads first.
    for (int i = 0; i < h->param.i_threads; i++)
        h->thread[i]->lookahead = la;

    if (h->param.i_sync_lookahead)
    {
        ovra_encoder_t *la_ctx = h->thread[h->param.i_threads];
        memcpy((void *)la_ctx, h, sizeof(ovra_encoder_t));
        la_ctx->sps = la_ctx->sps_array;
        la_ctx->pps = la_ctx->pps_array;
        if (ovra_mb_cache_init(la_ctx) < 0)
        {
            ovra_mb_cache_end(la_ctx);
            // Drops the pointers copied from h, whose buffers still belong to h.
            memset((void *)la_ctx, 0, sizeof(ovra_encoder_t));
            goto fail_unlink;
        }
        // Set before the thread exists, so the thread's own clearing at its end comes later; taken
        // back if creation fails.
        flag_set(&la->b_thread_running, 1);
        if (pthread_create(&la_ctx->thread_handle, NULL, lookahead_thread, la_ctx))
        {
            flag_set(&la->b_thread_running, 0);
            ovra_mb_cache_end(la_ctx);
            memset((void *)la_ctx, 0, sizeof(ovra_encoder_t));
            goto fail_unlink;
        }
    }
    return 0;

// Falls through to fail, so that no encoder context keeps a pointer to the freed lookahead.
fail_unlink:
    for (int i = 0; i < h->param.i_threads; i++)
        h->thread[i]->lookahead = NULL;
fail:
    lookahead_free_lists(la, b_lists);
    return -1;
}

void ovra_lookahead_destroy(ovra_encoder_t *h)
{
    ovra_lookahead_t *la = h->lookahead;
    if (!la)
        return;

    if (h->param.i_sync_lookahead)
    {
        ovra_encoder_t *la_ctx = h->thread[h->param.i_threads];
        pthread_mutex_lock(&la->input.mutex);
        flag_set(&la->b_exit_requested, 1);
        pthread_cond_broadcast(&la->input.cv_fill);
        pthread_mutex_unlock(&la->input.mutex);
        // The thread drains its queues on its own context before it ends, so that context may be
        // freed only after the join.
        pthread_join(la_ctx->thread_handle, NULL);
        ovra_mb_cache_end(la_ctx);
        ovra_free(la_ctx->scratch_buffer);
        ovra_free(la_ctx);
        h->thread[h->param.i_threads] = NULL;
    }

    /* from here on only the calling thread touches the frames */
    for (int i = 0; i < h->param.i_threads; i++)
        if (h->thread[i])
            h->thread[i]->lookahead = NULL;
    // With the pointer gone the pool lock does nothing, so frames can still be released while the
    // lookahead is taken apart.
    h->lookahead = NULL;

    ovra_sync_frame_list_destroy(&la->input);
    ovra_sync_frame_list_destroy(&la->decision);
    if (la->last_anchor)
        ovra_frame_release(h, la->last_anchor);
    ovra_sync_frame_list_destroy(&la->output);
    pthread_mutex_destroy(&la->pool_mutex);
    ovra_free(la);
}

void ovra_lookahead_push_frame(ovra_encoder_t *h, ovra_frame_t *frame)
{
    ovra_lookahead_t *la = h->lookahead;
    ovra_sync_frame_list_t *list = flag_get(&la->b_thread_running) ? &la->input : &la->decision;
    pthread_mutex_lock(&list->mutex);
    // A full input list is emptied by the thread. Without the thread nothing would signal cv_empty
    // during this wait, so the caller must not push into a full decision list.
    while (list->i_size == list->i_max_size)
        pthread_cond_wait(&list->cv_empty, &list->mutex);
    list->list[list->i_size++] = frame;
    pthread_mutex_unlock(&list->mutex);
    pthread_cond_broadcast(&list->cv_fill);
}

void ovra_lookahead_request_exit(ovra_encoder_t *h)
{
    ovra_lookahead_t *la = h->lookahead;
    pthread_mutex_lock(&la->input.mutex);
    flag_set(&la->b_exit_requested, 1);
    pthread_cond_broadcast(&la->input.cv_fill);
    pthread_mutex_unlock(&la->input.mutex);
}

int ovra_lookahead_is_empty(ovra_encoder_t *h)
{
    ovra_lookahead_t *la = h->lookahead;
    pthread_mutex_lock(&la->output.mutex);
    pthread_mutex_lock(&la->decision.mutex);
    // Both mutexes are held together, so a group on its way from decision to output cannot be
    // missed. Frames still in the input list are not counted.
    int b_empty = !la->decision.i_size && !la->output.i_size;
    pthread_mutex_unlock(&la->decision.mutex);
    pthread_mutex_unlock(&la->output.mutex);
    return b_empty;
}

/* Moves the group at the front of the output list to the end of current. */
static void move_ready(ovra_encoder_t *h)
{
    ovra_lookahead_t *la = h->lookahead;
    if (!la->output.i_size)
        return;
    // Read before the loop, since taking frames changes the front of the list.
    int i_group = la->output.list[0]->i_b_before + 1;
    for (int i = 0; i < i_group; i++)
    {
        ovra_frame_list_append(h->frames.current, ovra_frame_list_take_first(la->output.list));
        la->output.i_size--;
    }
    pthread_cond_broadcast(&la->output.cv_empty);
}

void ovra_lookahead_pull_frames(ovra_encoder_t *h)
{
    ovra_lookahead_t *la = h->lookahead;
    if (h->param.i_sync_lookahead)
    {
        pthread_mutex_lock(&la->output.mutex);
        // The wait ends with a group ready or with the thread finished; in the latter case an
        // empty list leaves current unchanged.
        while (!la->output.i_size && flag_get(&la->b_thread_running))
            pthread_cond_wait(&la->output.cv_fill, &la->output.mutex);
        move_ready(h);
        pthread_mutex_unlock(&la->output.mutex);
        return;
    }

    // Without the thread nothing is decided until current has been used up. No list mutexes are
    // taken on this path, as only the calling thread uses the lists.
    if (h->frames.current[0] || !la->decision.i_size)
        return;
    ovra_slicetype_decide(h);
    ovra_frame_t *anchor = la->decision.list[0];
    update_last_anchor(h, anchor);
    ovra_lookahead_list_shift(&la->output, &la->decision, anchor->i_b_before + 1);
    if (keyframe_analysis_wanted(h, anchor))
        ovra_slicetype_analyse(h, 1);
    move_ready(h);
}
