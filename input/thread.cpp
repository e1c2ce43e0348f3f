/* thread.cpp: the threaded-input wrapper, which reads the next frame on a
 * thread of its own while the current one is encoded. */
#include <pthread.h>
#include <stdlib.h>

#include "input/input.h"

struct thread_input_t;

typedef struct
{
    struct thread_input_t *h;
    ovra_picture_t *pic;
    int i_frame;
    int status;
} thread_read_job_t;

typedef struct thread_input_t
{
    input_module_t input;       /* the wrapped module */
    hnd_t p_handle;             /* and its handle */
    ovra_picture_t pic;         /* the prefetch picture */
    pthread_t tid;
    int next_frame;             /* frame being prefetched, -1 = none */
    int frame_total;            /* the wrapped module's count, 0 = unknown */
    int in_progress;            /* a reader thread runs */
    thread_read_job_t *next_args;
} thread_input_t;

static void *thread_input_reader(void *arg)
{
    thread_read_job_t *job = (thread_read_job_t *)arg;
    job->status = job->h->input.read_picture(job->pic, job->h->p_handle, job->i_frame);
    return NULL;
}

/* Waits for the reader when one runs. */
static void thread_input_join(thread_input_t *h)
{
    if (!h->in_progress)
        return;
    pthread_join(h->tid, NULL);
    h->in_progress = 0;
}

static int thread_input_get_frame_count(hnd_t handle)
{
    return ((thread_input_t *)handle)->frame_total;
}

static int thread_input_read_picture(ovra_picture_t *pic, hnd_t handle, int i_frame)
{
    thread_input_t *h = (thread_input_t *)handle;
    int ret = 0, prefetch = 0;

    if (h->next_frame >= 0) {
        thread_input_join(h);
        prefetch = h->next_args->status;
    }

    if (h->next_frame == i_frame) {
        ovra_picture_t tmp = *pic;
        *pic = h->pic;
        h->pic = tmp;
        ret = prefetch;
    } else {
        /* not the prefetched frame (the first read, or the first after a
         * seek): read it here, keeping a failure of the prefetch */
        ret = h->input.read_picture(pic, h->p_handle, i_frame);
        if (!ret)
            ret = prefetch;
    }

    /* nothing more is read after the end or a failure */
    if (ret || (h->frame_total && i_frame + 1 >= h->frame_total))
        h->next_frame = -1;
    else {
        h->next_args->pic = &h->pic;
        h->next_args->i_frame = i_frame + 1;
        h->next_frame = i_frame + 1;
        if (pthread_create(&h->tid, NULL, thread_input_reader, h->next_args)) {
            h->next_frame = -1;
            return -1;
        }
        h->in_progress = 1;
    }
    return ret;
}

static int thread_input_release_picture(ovra_picture_t *pic, hnd_t handle)
{
    thread_input_t *h = (thread_input_t *)handle;
    if (!h->input.release_picture)
        return 0;
    /* The wrapped module is not called from two threads at once: a module
     * that gives frames back waits for the reader first.  The prefetch is
     * read's result stays for the next read. */
    thread_input_join(h);
    return h->input.release_picture(pic, h->p_handle);
}

static int thread_input_close(hnd_t handle)
{
    thread_input_t *h = (thread_input_t *)handle;
    /* the reader may be inside the wrapped module: it ends first */
    thread_input_join(h);
    if (h->next_frame >= 0 && h->input.release_picture && h->next_args->status == 0)
        h->input.release_picture(&h->pic, h->p_handle);
    h->input.close(h->p_handle);
    h->input.free_picture(&h->pic);
    free(h->next_args);
    free(h);
    return 0;
}

static int thread_input_open(const char *, hnd_t *p_handle, input_props_t *props, input_opts_t *)
{
    thread_input_t *h = (thread_input_t *)calloc(1, sizeof(thread_input_t));
    if (!h || current_input.alloc_picture(&h->pic, props->i_csp, props->i_width, props->i_height)) {
        fprintf(stderr, "ovra [error]: malloc failed\n");
        free(h);
        return -1;
    }
    h->input = current_input;
    h->p_handle = *p_handle;
    h->in_progress = 0;
    h->next_frame = -1;
    h->next_args = (thread_read_job_t *)calloc(1, sizeof(thread_read_job_t));
    if (!h->next_args) {
        h->input.free_picture(&h->pic);
        free(h);
        return -1;
    }
    h->next_args->h = h;
    h->frame_total = h->input.get_frame_count ? h->input.get_frame_count(h->p_handle) : 0;

    *p_handle = h;
    thread_input.alloc_picture = h->input.alloc_picture;
    thread_input.free_picture = h->input.free_picture;
    return 0;
}

extern "C" {
input_module_t thread_input = { thread_input_open, thread_input_get_frame_count, NULL,
                                          thread_input_read_picture, thread_input_release_picture, NULL,
                                          thread_input_close };
}
