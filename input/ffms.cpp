/* ffms.cpp: FFMS2 input ("ffms"): the file indexed once (the index kept
 * with --index), then any frame by number with its timestamp. */
#ifdef HAVE_FFMS
#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <ffms.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "input/avlog.h"
#include "input/input.h"
#include "input/scale.h"

#define FFMS_ERR(...) fprintf(stderr, "ffms [error]: " __VA_ARGS__)
/* the module's warnings, which name its state h */
#define FFMS_WARN(...) input_warn(h->b_quiet, "ffms", __VA_ARGS__)

/* The number of FFMS2's time bases' denominators times 1000 that are still
 * kept as a timebase of their own. */
#define FFMS_TIMEBASE_DEN_LIMIT 2147483641LL

/* What libavformat and libavcodec show of the file ahead of FFMS2. */
typedef struct
{
    double declared_duration;   /* of the video stream, seconds; 0 = none, or a frame count is declared */
    int64_t declared_frames;    /* 0 = none */
    int b_starts_without_key;   /* the first video packet stored is not a key frame */
    /* The first frame as the decoder makes it, before any cropping: its
     * coded size and the visible picture's distance from each edge. */
    int b_have_frame;
    int i_coded_width, i_coded_height;
    int i_crop_left, i_crop_top, i_crop_right, i_crop_bottom;
} ffms_probe_t;

typedef struct
{
    FFMS_VideoSource *video_source;
    FFMS_Track *track;
    int total_frames;
    int first_frame;            /* FFMS2's number of the input's frame 0 */
    input_scaler_t scaler;
    int pts_offset_flag;
    int64_t pts_offset;
    int reduce_pts;             /* timestamps are divided by 1000 */
    int vfr_input;
    int b_quiet;                /* the input options' switch */
    int b_index_progress;       /* the indexing shows its progress */
    /* FFMS2 hands out frames of the size libavcodec makes them, which keeps
     * columns left of the visible picture when cropping them would break
     * the planes' alignment: they are cropped here, in frames of the first
     * frame's size (its coded size as FFMS2 gives it). */
    int i_crop_left, i_crop_top, i_crop_right, i_crop_bottom;
    int i_crop_width, i_crop_height;
    AVFrame *crop_frame;        /* the planes of the frame being cropped */
    /* Damage that FFmpeg reports while FFMS2 indexes belongs to no frame:
     * the frame count then stays unknown, so that the encode loop reads to
     * the end, where the damage fails the run.  Damage while a frame is
     * decoded fails that frame. */
    input_damage_t index_damage;
    input_damage_t damage;
    int b_failed;               /* the damage was reported */
    char error_text[256];
    FFMS_ErrorInfo error;
} ffms_input_t;

static void ffms_reset_error(ffms_input_t *h)
{
    h->error_text[0] = 0;
    h->error.ErrorType = FFMS_ERROR_SUCCESS;
    h->error.SubType = FFMS_ERROR_SUCCESS;
    h->error.BufferSize = sizeof(h->error_text);
    h->error.Buffer = h->error_text;
}

int ffms_index_progress(int64_t i_current, int64_t i_total, void *)
{
    /* each share (in tenths of a percent) once; a share below the last
     * one shown begins another index */
    static int64_t last_shown = -2;
    int64_t share = i_total > 0 ? i_current * 1000 / i_total : -1;
    if (share == last_shown)
        return 0;
    last_shown = share;
    char buf[200];
    if (i_total > 0)
        snprintf(buf, sizeof(buf), "ffms [info]: indexing input file [%.1f%%]", share / 10.0);
    else
        snprintf(buf, sizeof(buf), "ffms [info]: indexing input file...");
    fprintf(stderr, "%s  \r", buf + 5);
    fflush(stderr);
    return 0;
}

static int ffms_newer(const struct stat *a, const struct stat *b)
{
    return a->st_mtim.tv_sec > b->st_mtim.tv_sec ||
           (a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec > b->st_mtim.tv_nsec);
}

/* The index named by --index into *p_idx when it is newer than the input
 * (none when it is older or unreadable); -1 after a message when it was
 * made for another file. */
static int ffms_read_index(ffms_input_t *h, const char *psz_filename, const char *index_file, FFMS_Index **p_idx)
{
    struct stat i_stat, f_stat;
    *p_idx = NULL;
    if (stat(psz_filename, &f_stat) || stat(index_file, &i_stat) || !ffms_newer(&i_stat, &f_stat))
        return 0;
    ffms_reset_error(h);
    FFMS_Index *idx = FFMS_ReadIndex(index_file, &h->error);
    if (!idx)
        return 0;
    ffms_reset_error(h);
    if (FFMS_IndexBelongsToFile(idx, psz_filename, &h->error)) {
        FFMS_ERR("index file `%s' was made for another file\n", index_file);
        FFMS_DestroyIndex(idx);
        return -1;
    }
    *p_idx = idx;
    return 0;
}

static FFMS_Index *ffms_make_index(ffms_input_t *h, const char *psz_filename)
{
    ffms_reset_error(h);
    FFMS_Indexer *indexer = FFMS_CreateIndexer(psz_filename, &h->error);
    if (!indexer)
        return NULL;
    FFMS_TrackTypeIndexSettings(indexer, FFMS_TYPE_AUDIO, 0, 0);
    if (h->b_index_progress)
        FFMS_SetProgressCallback(indexer, ffms_index_progress, NULL);
    ffms_reset_error(h);
    input_damage_watch(&h->index_damage, -1);
    FFMS_Index *idx = FFMS_DoIndexing2(indexer, FFMS_IEH_ABORT, &h->error);
    input_damage_watch(NULL, 0);
    if (h->b_index_progress)
        fprintf(stderr, "%44s\r", "");
    return idx;
}

/* What libavformat and libavcodec show of the file: what the header
 * declares of video stream i_stream (else of the first one; the container's
 * own duration may be that of a longer audio stream), whether its first
 * packet is a key frame, and how its first frame is cropped.  The
 * decoder's complaints are FFMS2's to report. */
static void ffms_probe_file(const char *psz_filename, int i_stream, ffms_probe_t *probe)
{
    memset(probe, 0, sizeof(*probe));
    AVFormatContext *fmt = NULL;
    AVCodecContext *ctx = NULL;
    AVPacket *pkt = NULL;
    AVFrame *frame = NULL;
    input_avlog_mute(1);
    if (avformat_open_input(&fmt, psz_filename, NULL, NULL) < 0)
        goto end;
    if (i_stream < 0 || i_stream >= (int)fmt->nb_streams ||
        fmt->streams[i_stream]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
        for (i_stream = 0; i_stream < (int)fmt->nb_streams; i_stream++)
            if (fmt->streams[i_stream]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                break;
    if (i_stream < (int)fmt->nb_streams) {
        AVStream *st = fmt->streams[i_stream];
        probe->declared_frames = OVRA_MAX(st->nb_frames, 0);
        if (!probe->declared_frames && st->duration != AV_NOPTS_VALUE && st->duration > 0 &&
            st->time_base.num > 0 && st->time_base.den > 0)
            probe->declared_duration = st->duration * av_q2d(st->time_base);

        const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
        ctx = codec ? avcodec_alloc_context3(codec) : NULL;
        if (ctx && avcodec_parameters_to_context(ctx, st->codecpar) >= 0) {
            ctx->apply_cropping = 0;
            ctx->thread_count = 1;
            if (avcodec_open2(ctx, codec, NULL) < 0)
                avcodec_free_context(&ctx);
        } else
            avcodec_free_context(&ctx);
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
        /* A key frame that the container only marks for discard (an edit
         * list) still counts as one. */
        int b_first = 1, b_eof = 0;
        for (int n = 0; pkt && frame && n < 10000 && (b_first || ctx); n++) {
            if (ctx) {
                int ret = avcodec_receive_frame(ctx, frame);
                if (!ret) {
                    probe->b_have_frame = 1;
                    probe->i_coded_width = frame->width;
                    probe->i_coded_height = frame->height;
                    probe->i_crop_left = (int)OVRA_MIN(frame->crop_left, (size_t)INT_MAX);
                    probe->i_crop_top = (int)OVRA_MIN(frame->crop_top, (size_t)INT_MAX);
                    probe->i_crop_right = (int)OVRA_MIN(frame->crop_right, (size_t)INT_MAX);
                    probe->i_crop_bottom = (int)OVRA_MIN(frame->crop_bottom, (size_t)INT_MAX);
                    break;
                }
                if (ret != AVERROR(EAGAIN) || b_eof)
                    break;
            }
            if (av_read_frame(fmt, pkt) < 0) {
                /* only what the decoder still holds */
                b_eof = 1;
                if (!ctx || avcodec_send_packet(ctx, NULL) < 0)
                    break;
                continue;
            }
            if (pkt->stream_index == i_stream) {
                if (b_first)
                    probe->b_starts_without_key = !(pkt->flags & AV_PKT_FLAG_KEY);
                b_first = 0;
                if (ctx)
                    avcodec_send_packet(ctx, pkt);
            }
            av_packet_unref(pkt);
        }
    }
end:
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    input_avlog_mute(0);
}

/* The cropping of the first frame that FFMS2 left undone, given the size it
 * gave that frame: the columns and rows beyond the visible picture, on the
 * left and at the top first, where libavcodec keeps them. */
static void ffms_set_crop(ffms_input_t *h, const ffms_probe_t *probe, int i_width, int i_height)
{
    if (!probe->b_have_frame)
        return;
    int64_t vis_w = (int64_t)probe->i_coded_width - probe->i_crop_left - probe->i_crop_right;
    int64_t vis_h = (int64_t)probe->i_coded_height - probe->i_crop_top - probe->i_crop_bottom;
    int64_t extra_w = i_width - vis_w, extra_h = i_height - vis_h;
    if (vis_w <= 0 || vis_h <= 0 || extra_w < 0 || extra_h < 0 || (!extra_w && !extra_h) ||
        extra_w > (int64_t)probe->i_crop_left + probe->i_crop_right ||
        extra_h > (int64_t)probe->i_crop_top + probe->i_crop_bottom)
        return;
    h->i_crop_left = (int)OVRA_MIN(extra_w, (int64_t)probe->i_crop_left);
    h->i_crop_right = (int)(extra_w - h->i_crop_left);
    h->i_crop_top = (int)OVRA_MIN(extra_h, (int64_t)probe->i_crop_top);
    h->i_crop_bottom = (int)(extra_h - h->i_crop_top);
    h->i_crop_width = i_width;
    h->i_crop_height = i_height;
}

/* The visible picture of an FFMS2 frame: its planes and size. */
static void ffms_visible(ffms_input_t *h, const FFMS_Frame *frame, const uint8_t *data[4], int linesize[4],
                         int *p_width, int *p_height)
{
    for (int i = 0; i < 4; i++) {
        data[i] = frame->Data[i];
        linesize[i] = frame->Linesize[i];
    }
    *p_width = frame->EncodedWidth;
    *p_height = frame->EncodedHeight;
    AVFrame *f = h->crop_frame;
    if (!f || frame->EncodedWidth != h->i_crop_width || frame->EncodedHeight != h->i_crop_height)
        return;
    for (int i = 0; i < 4; i++) {
        f->data[i] = (uint8_t *)frame->Data[i];
        f->linesize[i] = frame->Linesize[i];
    }
    f->width = frame->EncodedWidth;
    f->height = frame->EncodedHeight;
    f->format = frame->EncodedPixelFormat;
    f->crop_left = h->i_crop_left;
    f->crop_top = h->i_crop_top;
    f->crop_right = h->i_crop_right;
    f->crop_bottom = h->i_crop_bottom;
    if (av_frame_apply_cropping(f, AV_FRAME_CROP_UNALIGNED) < 0)
        return;
    for (int i = 0; i < 4; i++) {
        data[i] = f->data[i];
        linesize[i] = f->linesize[i];
    }
    *p_width = f->width;
    *p_height = f->height;
}

/* The message of the damage that ends the input; the read error. */
static int ffms_damaged(ffms_input_t *h, const input_damage_t *d)
{
    if (d->i_frame >= 0)
        FFMS_ERR("the input is damaged at frame %d: %s\n", d->i_frame, d->reason);
    else
        FFMS_ERR("the input is damaged: %s\n", d->reason);
    h->b_failed = 1;
    return OVRA_INPUT_READ_ERROR;
}

static void ffms_free(ffms_input_t *h)
{
    input_scaler_close(&h->scaler);
    av_frame_free(&h->crop_frame);
    if (h->video_source)
        FFMS_DestroyVideoSource(h->video_source);
    free(h);
}

static int ffms_input_open(const char *psz_filename, hnd_t *p_handle, input_props_t *props, input_opts_t *opts)
{
    ffms_input_t *h = (ffms_input_t *)calloc(1, sizeof(ffms_input_t));
    if (!h)
        return -1;
    FFMS_Init(0, 0);
    h->b_quiet = h->scaler.b_quiet = opts && opts->b_quiet;
    h->b_index_progress = opts && opts->b_index_progress;
    input_avlog_install(h->b_quiet);
    const char *index_file = opts ? opts->index_file : NULL;
    int seek = opts ? opts->seek : 0;

    if (index_file) {
        /* an index written over the input would destroy it */
        struct stat i_stat, f_stat;
        if (!stat(psz_filename, &f_stat) && !stat(index_file, &i_stat) && f_stat.st_dev == i_stat.st_dev &&
            f_stat.st_ino == i_stat.st_ino) {
            FFMS_ERR("--index `%s' names the input file itself\n", index_file);
            free(h);
            return -1;
        }
    }

    FFMS_Index *idx = NULL;
    if (index_file && ffms_read_index(h, psz_filename, index_file, &idx)) {
        free(h);
        return -1;
    }
    int b_new_index = !idx;
    if (!idx)
        idx = ffms_make_index(h, psz_filename);
    if (!idx) {
        FFMS_ERR("could not create index\n");
        if (h->error_text[0])
            FFMS_ERR("%s\n", h->error_text);
        free(h);
        return -1;
    }
    /* an index of a damaged input would hide the damage from later runs */
    if (b_new_index && index_file && !h->index_damage.b_damaged) {
        ffms_reset_error(h);
        if (FFMS_WriteIndex(index_file, idx, &h->error))
            FFMS_WARN("could not write index file\n");
    }

    ffms_reset_error(h);
    int track = FFMS_GetFirstTrackOfType(idx, FFMS_TYPE_VIDEO, &h->error);
    if (track < 0) {
        FFMS_ERR("could not find video track\n");
        FFMS_DestroyIndex(idx);
        free(h);
        return -1;
    }
    /* Without a seek the frames are read in order; FFMS2 decodes frame 0
     * while it opens the source, so the linear mode must allow going back
     * to it once. */
    ffms_reset_error(h);
    h->video_source = FFMS_CreateVideoSource(psz_filename, track, idx, 1,
                                             seek > 0 ? FFMS_SEEK_NORMAL : FFMS_SEEK_LINEAR, &h->error);
    FFMS_DestroyIndex(idx);
    if (!h->video_source) {
        FFMS_ERR("could not create video source\n");
        ffms_free(h);
        return -1;
    }
    h->track = FFMS_GetTrackFromVideo(h->video_source);
    const FFMS_TrackTimeBase *tb = FFMS_GetTimeBase(h->track);

    const FFMS_VideoProperties *vp = FFMS_GetVideoProperties(h->video_source);
    ffms_probe_t probe;
    ffms_probe_file(psz_filename, track, &probe);
    /* A stream cut ahead of its first key frame: FFMS2 fills the frames
     * before it, which no decoder can give, with copies of it.  They are
     * left out, as FFmpeg's own decoding leaves them out.  (Frames before
     * the first key frame in a file that begins with one decode.) */
    const FFMS_FrameInfo *first = vp->NumFrames > 0 ? FFMS_GetFrameInfo(h->track, 0) : NULL;
    if (first && !first->KeyFrame && probe.b_starts_without_key) {
        while (h->first_frame < vp->NumFrames) {
            const FFMS_FrameInfo *info = FFMS_GetFrameInfo(h->track, h->first_frame);
            if (!info || info->KeyFrame)
                break;
            h->first_frame++;
        }
        if (h->first_frame == vp->NumFrames)
            h->first_frame = 0; /* none marked as a key frame: all are kept */
    }
    h->total_frames = OVRA_MAX(vp->NumFrames - h->first_frame, 0);
    if (vp->FPSNumerator > 0 && vp->FPSDenominator > 0) {
        props->i_fps_num = vp->FPSNumerator;
        props->i_fps_den = vp->FPSDenominator;
    }
    if (vp->SARNum > 0 && vp->SARDen > 0) {
        props->i_sar_width = vp->SARNum;
        props->i_sar_height = vp->SARDen;
    }

    /* Headers often count a frame more than the stream shows (a sample
     * marked for discard, an index entry without a frame, frames that are
     * never shown): a hint only. */
    double declared = probe.declared_duration;
    int64_t declared_frames = probe.declared_frames;
    double period = vp->FPSNumerator > 0 && vp->FPSDenominator > 0 ? (double)vp->FPSDenominator / vp->FPSNumerator
                                                                     : 0.04;
    if (h->first_frame)
        FFMS_WARN("the first %d frames come before the first key frame and are left out\n", h->first_frame);
    else if (declared_frames > vp->NumFrames)
        FFMS_WARN("the input holds %d frames; its header declares %" PRId64 "\n", vp->NumFrames, declared_frames);
    else if (!declared_frames && declared > 0 && vp->LastEndTime - vp->FirstTime + 2 * period < declared)
        FFMS_WARN("the input ends at %.3f s; its header declares %.3f s\n", vp->LastEndTime - vp->FirstTime,
                  declared);

    ffms_reset_error(h);
    input_damage_watch(&h->damage, 0);
    const FFMS_Frame *frame = FFMS_GetFrame(h->video_source, h->first_frame, &h->error);
    input_damage_watch(NULL, 0);
    if (!frame) {
        FFMS_ERR("could not read frame 0\n");
        ffms_free(h);
        return -1;
    }
    ffms_set_crop(h, &probe, frame->EncodedWidth, frame->EncodedHeight);
    if (h->i_crop_width && !(h->crop_frame = av_frame_alloc())) {
        FFMS_ERR("malloc failed\n");
        ffms_free(h);
        return -1;
    }
    const uint8_t *data[4];
    int linesize[4], i_width, i_height;
    ffms_visible(h, frame, data, linesize, &i_width, &i_height);
    if (!input_frame_size_ok(i_width, i_height)) {
        FFMS_ERR("the video track has no usable picture size (%dx%d)\n", i_width, i_height);
        ffms_free(h);
        return -1;
    }
    props->i_width = h->scaler.i_dst_width = i_width;
    props->i_height = h->scaler.i_dst_height = i_height;
    props->b_interlaced = !!frame->InterlacedFrame;
    props->b_tff = !!frame->TopFieldFirst;
    if (frame->EncodedPixelFormat != FFMS_GetPixFmt("yuv420p")) {
        const char *name = av_get_pix_fmt_name((AVPixelFormat)frame->EncodedPixelFormat);
        FFMS_WARN("converting from %s to YV12\n", name ? name : "unknown");
    }

    /* FFMS2's timestamps are in milliseconds times Num / Den */
    h->vfr_input = props->b_vfr;
    if (tb->Num <= 0 || tb->Num > 0x7fffffff || tb->Den <= 0 || tb->Den > 0x7fffffff) {
        /* no timebase to give: the frames go at the constant rate */
        props->b_vfr = h->vfr_input = 0;
    } else if (h->vfr_input) {
        props->i_timebase_num = (int)tb->Num;
        if (tb->Den * 1000 < FFMS_TIMEBASE_DEN_LIMIT)
            props->i_timebase_den = (int)(tb->Den * 1000);
        else {
            props->i_timebase_den = (int)tb->Den;
            h->reduce_pts = 1;
        }
    }
    *p_handle = h;
    return 0;
}

static int ffms_input_get_frame_count(hnd_t handle)
{
    ffms_input_t *h = (ffms_input_t *)handle;
    return h->index_damage.b_damaged ? 0 : h->total_frames;
}

static int ffms_input_read_picture(ovra_picture_t *pic, hnd_t handle, int i_frame)
{
    ffms_input_t *h = (ffms_input_t *)handle;
    if (h->b_failed)
        return OVRA_INPUT_READ_ERROR;
    if (i_frame >= h->total_frames)
        return h->index_damage.b_damaged ? ffms_damaged(h, &h->index_damage) : -1;
    ffms_reset_error(h);
    input_damage_watch(&h->damage, i_frame);
    const FFMS_Frame *frame = FFMS_GetFrame(h->video_source, i_frame + h->first_frame, &h->error);
    input_damage_watch(NULL, 0);
    if (!frame) {
        FFMS_ERR("could not read frame %d\n", i_frame);
        if (h->error_text[0])
            FFMS_ERR("%s\n", h->error_text);
        h->b_failed = 1;
        return OVRA_INPUT_READ_ERROR;
    }
    if (h->damage.b_damaged)
        return ffms_damaged(h, &h->damage);
    const uint8_t *data[4];
    int linesize[4], i_width, i_height;
    ffms_visible(h, frame, data, linesize, &i_width, &i_height);
    if (input_scale(&h->scaler, "ffms", data, linesize, i_width, i_height, frame->EncodedPixelFormat, pic, i_frame))
        return OVRA_INPUT_READ_ERROR;

    if (h->vfr_input) {
        const FFMS_FrameInfo *info = FFMS_GetFrameInfo(h->track, i_frame + h->first_frame);
        if (!info || info->PTS == (int64_t)0x8000000000000000ULL) {
            FFMS_ERR("invalid timestamp. Use --force-cfr and specify a framerate with --fps\n");
            return OVRA_INPUT_READ_ERROR;
        }
        if (!h->pts_offset_flag) {
            h->pts_offset = info->PTS;
            h->pts_offset_flag = 1;
        }
        pic->i_pts = info->PTS - h->pts_offset;
        if (h->reduce_pts)
            pic->i_pts = (int64_t)llround(pic->i_pts / 1000.0);
    }
    return 0;
}

static int ffms_input_close(hnd_t handle)
{
    ffms_free((ffms_input_t *)handle);
    return 0;
}

extern "C" const input_module_t ffms_input = { ffms_input_open, ffms_input_get_frame_count, ovra_picture_alloc,
                                              ffms_input_read_picture, NULL, ovra_picture_clean,
                                              ffms_input_close };
#endif
