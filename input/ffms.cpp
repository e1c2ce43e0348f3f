/* ffms.cpp: FFMS2 input ("ffms"): the file indexed once (the index kept
 * with --index), then any frame by number with its timestamp. */
#ifdef HAVE_FFMS
#include <inttypes.h>
#include <math.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ffms.h>
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "input/avlog.h"
#include "input/input.h"
#include "input/scale.h"

#define FFMS_ERR(...) fprintf(stderr, "ffms [error]: " __VA_ARGS__)
#define FFMS_WARN(...) input_warn("ffms", __VA_ARGS__)

/* The number of FFMS2's time bases' denominators times 1000 that are still
 * kept as a timebase of their own. */
#define FFMS_TIMEBASE_DEN_LIMIT 2147483641LL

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

int ffms_b_index_progress = 1;

int ffms_index_progress(int64_t i_current, int64_t i_total, void *)
{
    /* each share (in tenths of a percent) once; a share below the last
     * one shown begins another index */
    static int64_t last_shown = -2;
    if (!ffms_b_index_progress)
        return 0;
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
    FFMS_SetProgressCallback(indexer, ffms_index_progress, NULL);
    ffms_reset_error(h);
    input_damage_watch(&h->index_damage, -1);
    FFMS_Index *idx = FFMS_DoIndexing2(indexer, FFMS_IEH_ABORT, &h->error);
    input_damage_watch(NULL, 0);
    if (ffms_b_index_progress)
        fprintf(stderr, "%44s\r", "");
    return idx;
}

/* What the container's header declares of its first video stream: its
 * frame count and, without one, its duration in seconds (the container's
 * own may be that of a longer audio stream); 0 where it declares none. */
static void ffms_declared_length(const char *psz_filename, double *duration, int64_t *frames)
{
    AVFormatContext *fmt = NULL;
    *duration = 0;
    *frames = 0;
    if (avformat_open_input(&fmt, psz_filename, NULL, NULL) < 0)
        return;
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        AVStream *st = fmt->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        *frames = OVRA_MAX(st->nb_frames, 0);
        if (!*frames && st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.num > 0 &&
            st->time_base.den > 0)
            *duration = st->duration * av_q2d(st->time_base);
        break;
    }
    avformat_close_input(&fmt);
}

/* Whether the first packet of video that the file holds, in the order it is
 * stored, is not a key frame: the file was cut ahead of one.  A key frame
 * that the container only marks for discard (an edit list) still counts. */
static int ffms_starts_without_key(const char *psz_filename)
{
    AVFormatContext *fmt = NULL;
    if (avformat_open_input(&fmt, psz_filename, NULL, NULL) < 0)
        return 0;
    AVPacket *pkt = av_packet_alloc();
    int ret = 0;
    for (int n = 0; pkt && n < 10000 && av_read_frame(fmt, pkt) >= 0; n++) {
        int video = fmt->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        ret = video && !(pkt->flags & AV_PKT_FLAG_KEY);
        av_packet_unref(pkt);
        if (video)
            break;
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return ret;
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
    input_avlog_install();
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
    /* A stream cut ahead of its first key frame: FFMS2 fills the frames
     * before it, which no decoder can give, with copies of it.  They are
     * left out, as FFmpeg's own decoding leaves them out.  (Frames before
     * the first key frame in a file that begins with one decode.) */
    const FFMS_FrameInfo *first = vp->NumFrames > 0 ? FFMS_GetFrameInfo(h->track, 0) : NULL;
    if (first && !first->KeyFrame && ffms_starts_without_key(psz_filename)) {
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
    double declared;
    int64_t declared_frames;
    ffms_declared_length(psz_filename, &declared, &declared_frames);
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
    if (!input_frame_size_ok(frame->EncodedWidth, frame->EncodedHeight)) {
        FFMS_ERR("the video track has no usable picture size (%dx%d)\n", frame->EncodedWidth,
                 frame->EncodedHeight);
        ffms_free(h);
        return -1;
    }
    props->i_width = h->scaler.i_dst_width = frame->EncodedWidth;
    props->i_height = h->scaler.i_dst_height = frame->EncodedHeight;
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
    if (input_scale(&h->scaler, "ffms", frame->Data, frame->Linesize, frame->EncodedWidth, frame->EncodedHeight,
                    frame->EncodedPixelFormat, pic, i_frame))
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
