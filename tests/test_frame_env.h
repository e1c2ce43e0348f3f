/* test_frame_env.h: a minimal encoder context for the frame tests. */
#ifndef OVRA_TESTS_TEST_FRAME_ENV_H
#define OVRA_TESTS_TEST_FRAME_ENV_H

#include <stdlib.h>

#include <functional>
#include <string>

#include "common/common.h"

/* Holds just what frames read of the context: the parameters, the free
 * lists, the SPS size in macroblocks, the field-coding flag of the slice
 * header and the scratch row. */
struct FrameEnv
{
    ovra_encoder_t *h = nullptr;
    /* Collects each message passed to capture(), appended in order, so a test that checks one
       call's output clears it first. */
    std::string log;

    static constexpr int LIST_SLOTS = 64;

    /* Formats into a fixed buffer; vsnprintf truncates anything beyond 511 characters before it is
       appended. */
    static void capture(void *data, int, const char *fmt, va_list arg)
    {
        char buf[512];
        vsnprintf(buf, sizeof(buf), fmt, arg);
        static_cast<FrameEnv *>(data)->log += buf;
    }

    explicit FrameEnv(int i_width, int i_height, const std::function<void(ovra_param_t *)> &tweak = {})
    {
        h = static_cast<ovra_encoder_t *>(calloc(1, sizeof(ovra_encoder_t)));
        ovra_param_default(&h->param);
        h->param.cpu = 0;
        h->param.i_width = i_width;
        h->param.i_height = i_height;
        h->param.p_log_callback = capture;
        h->param.p_log_data = this;
        h->param.i_log_level = OVRA_LOG_DEBUG;
        /* The tweak runs after the defaults and before the fields derived below, so b_interlaced
           and the P4X4 flag set there reach b_mbaff, b_integral_4x4 and the macroblock height. */
        if (tweak)
            tweak(&h->param);
        h->sh.b_mbaff = h->param.b_interlaced;
        h->b_integral_4x4 = !!(h->param.analyse.inter & OVRA_ANALYSE_P4X4);
        h->sps = &h->sps_array[0];
        h->sps->i_mb_width = (i_width + 15) / 16;
        /* Field coding rounds up to whole macroblock pairs: height 40 gives 71 / 32 * 2 = 4 rows,
           against 55 / 16 = 3 without it. */
        h->sps->i_mb_height = h->param.b_interlaced ? (i_height + 31) / 32 * 2 : (i_height + 15) / 16;
        for (auto &list : h->frames.free_frames)
            list = new_list();
        h->frames.free_holders = new_list();
        h->scratch_buffer = static_cast<uint8_t *>(ovra_malloc(4 * i_width + 1024));
    }
    ~FrameEnv()
    {
        for (auto &list : h->frames.free_frames)
            ovra_frame_list_destroy(list);
        ovra_frame_list_destroy(h->frames.free_holders);
        ovra_free(h->scratch_buffer);
        free(h);
    }
    /* The context stores this object's address as log data and the destructor frees h, so a copy
       would log to the wrong object and free twice. */
    FrameEnv(const FrameEnv &) = delete;
    FrameEnv &operator=(const FrameEnv &) = delete;

    static ovra_frame_t **new_list()
    {
        /* One slot more than LIST_SLOTS keeps room for the null entry at which list_size() stops. */
        auto **list = static_cast<ovra_frame_t **>(ovra_malloc((LIST_SLOTS + 1) * sizeof(ovra_frame_t *)));
        memset(list, 0, (LIST_SLOTS + 1) * sizeof(ovra_frame_t *));
        return list;
    }

    static int list_size(ovra_frame_t **list)
    {
        int n = 0;
        while (list[n])
            n++;
        return n;
    }
};

#endif
