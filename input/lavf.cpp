/* lavf.cpp: libavformat input ("lavf"): any file or stream that libavformat
 * demuxes and libavcodec decodes, read in order. */
#ifdef HAVE_LAVF
#include <inttypes.h>
#include <stdlib.h>
#include <strings.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "input/avlog.h"
#include "input/input.h"
#include "input/scale.h"

#define LAVF_ERR(...) fprintf(stderr, "lavf [error]: " __VA_ARGS__)
/* the module's warnings, which name its state h */
#define LAVF_WARN(...) input_warn(h->b_quiet, "lavf", __VA_ARGS__)

/* What each picture holds besides its planes. */
typedef struct
{
    AVFrame *frame;
} lavf_picture_data_t;

typedef struct
{
    AVFormatContext *fmt;
    AVCodecContext *ctx;
    AVPacket *pkt;
    int stream_id;
    int next_frame;             /* number of the next frame to decode */
    int vfr_input;
    int b_quiet;                /* the input options' switch */
    int b_draining;             /* the end of the input was handed to the decoder */
    input_scaler_t scaler;
    int pts_offset_flag;
    int64_t pts_offset;
    int64_t last_ts;            /* of the latest frame, in the stream's time base */
    int64_t frame_ticks;        /* one frame period in the stream's time base, at least 1 */
    ovra_picture_t *first_pic;  /* frame 0, decoded at open; none once handed out */
    /* A damaged input (what FFmpeg reports as an error, a failed read other
     * than the end of the file) fails at the frame where it shows; the
     * header's length is only a hint, and falling short of it only warns. */
    input_damage_t damage;
    int end_result;             /* what every read returns once the input ended, 0 before */
    int64_t declared_frames;    /* the video stream's frame count in the header, 0 = none */
    double declared_duration;   /* its duration in seconds, 0 = none */
    double start_time;          /* of the video stream, seconds */
    double last_time;           /* end of the latest frame decoded, seconds from the start */
    double frame_period;
} lavf_input_t;

/* Why libavformat refused, on a line of its own after the message. */
static void lavf_reason(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE];
    if (!av_strerror(err, buf, sizeof(buf)))
        LAVF_ERR("%s\n", buf);
}

static int lavf_input_alloc_picture(ovra_picture_t *pic, int i_csp, int i_width, int i_height)
{
    if (ovra_picture_alloc(pic, i_csp, i_width, i_height))
        return -1;
    lavf_picture_data_t *d = (lavf_picture_data_t *)calloc(1, sizeof(lavf_picture_data_t));
    if (d)
        d->frame = av_frame_alloc();
    if (!d || !d->frame) {
        free(d);
        ovra_picture_clean(pic);
        return -1;
    }
    pic->opaque = d;
    return 0;
}

static void lavf_input_free_picture(ovra_picture_t *pic)
{
    lavf_picture_data_t *d = (lavf_picture_data_t *)pic->opaque;
    if (d) {
        av_frame_free(&d->frame);
        free(d);
    }
    pic->opaque = NULL;
    ovra_picture_clean(pic);
}

static void lavf_free_first_pic(lavf_input_t *h)
{
    if (h->first_pic) {
        lavf_input_free_picture(h->first_pic);
        free(h->first_pic);
        h->first_pic = NULL;
    }
}

static void lavf_note_error(lavf_input_t *h, const char *what, int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(err, buf, sizeof(buf));
    input_damage_note(&h->damage, h->next_frame, "%s: %s", what, buf);
}

/* The next decoded frame into frame; 0, or -1 at the end of the input. */
static int lavf_next_frame(lavf_input_t *h, AVFrame *frame)
{
    for (;;) {
        int ret = avcodec_receive_frame(h->ctx, frame);
        if (!ret)
            return 0;
        if (ret == AVERROR_EOF)
            return -1;
        if (ret != AVERROR(EAGAIN)) {
            LAVF_WARN("video decoding failed on frame %d\n", h->next_frame);
            lavf_note_error(h, "decoding failed", ret);
            if (h->b_draining)
                return -1;
            continue;
        }
        if (h->b_draining)
            return -1;
        if ((ret = av_read_frame(h->fmt, h->pkt)) < 0) {
            /* the end: the decoder hands out what it still holds */
            if (ret != AVERROR_EOF)
                lavf_note_error(h, "reading failed", ret);
            else if (h->fmt->pb && h->fmt->pb->error < 0 && h->fmt->pb->error != AVERROR_EOF)
                lavf_note_error(h, "reading failed", h->fmt->pb->error);
            h->b_draining = 1;
            if (avcodec_send_packet(h->ctx, NULL) < 0)
                return -1;
            continue;
        }
        if (h->pkt->stream_index == h->stream_id) {
            if (h->pkt->flags & AV_PKT_FLAG_CORRUPT)
                input_damage_note(&h->damage, h->next_frame, "the container marks a packet as damaged");
            if ((ret = avcodec_send_packet(h->ctx, h->pkt)) < 0) {
                LAVF_WARN("video decoding failed on frame %d\n", h->next_frame);
                lavf_note_error(h, "decoding failed", ret);
            }
        }
        av_packet_unref(h->pkt);
    }
}

/* A damaged input ends where the damage shows: the read error, after its
 * message. */
static int lavf_damaged(lavf_input_t *h)
{
    LAVF_ERR("the input is damaged at frame %d: %s\n", OVRA_MAX(h->damage.i_frame, 0), h->damage.reason);
    return h->end_result = OVRA_INPUT_READ_ERROR;
}

/* The end of the input: -1, or the read error of a damaged input.  An input
 * shorter than its header declares warns, with the numbers. */
static int lavf_input_end(lavf_input_t *h)
{
    if (h->damage.b_damaged)
        return lavf_damaged(h);
    if (h->declared_frames > 0 && h->next_frame < h->declared_frames)
        LAVF_WARN("the input ends after %d frames; its header declares %" PRId64 "\n", h->next_frame,
                  h->declared_frames);
    else if (!h->declared_frames && h->declared_duration > 0 &&
             h->last_time + 2 * h->frame_period < h->declared_duration)
        LAVF_WARN("the input ends at %.3f s; its header declares %.3f s\n", h->last_time, h->declared_duration);
    return h->end_result = -1;
}

/* Decodes frames up to n, frame n left in frame with only its visible
 * area; 0, or -1 at the end of the input. */
static int lavf_decode_to(lavf_input_t *h, AVFrame *frame, int n)
{
    AVStream *st = h->fmt->streams[h->stream_id];
    while (n >= h->next_frame) {
        av_frame_unref(frame);
        input_damage_watch(&h->damage, h->next_frame);
        int ret = lavf_next_frame(h, frame);
        input_damage_watch(NULL, 0);
        if (ret)
            return -1;
        /* a frame the decoder patched up */
        if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags)
            input_damage_note(&h->damage, h->next_frame, "the decoder reports errors in the frame");
        h->next_frame++;
        int64_t ts = frame->best_effort_timestamp;
        if (ts != AV_NOPTS_VALUE)
            h->last_time = OVRA_MAX(h->last_time, ts * av_q2d(st->time_base) - h->start_time + h->frame_period);
    }
    /* The decoder leaves the cropping to us (a picture inside a larger
     * coded frame, at any offset): its own would keep the planes aligned
     * and so keep columns left of the picture.  Cropping that does not fit
     * the frame is left out, as the decoder would leave it out. */
    if (frame->crop_left || frame->crop_right || frame->crop_top || frame->crop_bottom)
        av_frame_apply_cropping(frame, AV_FRAME_CROP_UNALIGNED);
    return 0;
}

/* Converts the decoded frame n into the picture and gives it its
 * timestamp; with props (at open) the frame's interlacing goes into them,
 * and a frame without any timestamp makes the input one of constant frame
 * rate.  0, or OVRA_INPUT_READ_ERROR after a message. */
static int lavf_frame_to_picture(lavf_input_t *h, AVFrame *frame, ovra_picture_t *p, int n, input_props_t *props)
{
    int ret = input_scale(&h->scaler, "lavf", frame->data, frame->linesize, frame->width, frame->height,
                          frame->format, p, n);
    if (ret) {
        av_frame_unref(frame);
        return OVRA_INPUT_READ_ERROR;
    }

    if (props) {
        props->b_interlaced = !!(frame->flags & AV_FRAME_FLAG_INTERLACED);
        props->b_tff = !!(frame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST);
    }

    if (h->vfr_input) {
        int64_t ts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->pkt_dts;
        if (ts == AV_NOPTS_VALUE) {
            if (props) {
                /* no timestamps to go by: a constant frame rate */
                props->b_vfr = h->vfr_input = 0;
                av_frame_unref(frame);
                return 0;
            }
            /* a frame that the decoder hands out at the end often comes
             * without any: it follows the one before */
            int64_t step = frame->duration > 0 ? frame->duration : h->frame_ticks;
            ts = h->last_ts <= INT64_MAX - step ? h->last_ts + step : h->last_ts;
        }
        if (!h->pts_offset_flag) {
            h->pts_offset = ts;
            h->pts_offset_flag = 1;
        }
        h->last_ts = ts;
        /* a timestamp too far from the first has no place in the stream:
         * the encode loop puts the frame after the one before */
        if (__builtin_sub_overflow(ts, h->pts_offset, &p->i_pts))
            p->i_pts = 0;
    }
    av_frame_unref(frame);
    return 0;
}

/* Reads frame n into the picture: 0, -1 at the end, or
 * OVRA_INPUT_READ_ERROR after a message. */
static int lavf_decode_picture(lavf_input_t *h, ovra_picture_t *p, int n)
{
    if (h->end_result)
        return h->end_result;
    if (h->first_pic) {
        if (!n) {
            ovra_image_t img = p->img;
            p->img = h->first_pic->img;
            h->first_pic->img = img;
            p->i_pts = h->first_pic->i_pts;
            lavf_free_first_pic(h);
            /* damage seen while the first frame was decoded at open */
            return h->damage.b_damaged ? lavf_damaged(h) : 0;
        }
        /* A seek: the stream's time starts at the first frame handed out,
         * as it does without one, so its timestamp becomes the offset. */
        lavf_free_first_pic(h);
        h->pts_offset_flag = 0;
    }

    AVFrame *frame = ((lavf_picture_data_t *)p->opaque)->frame;
    if (lavf_decode_to(h, frame, n))
        return lavf_input_end(h);
    if (h->damage.b_damaged) {
        av_frame_unref(frame);
        return lavf_damaged(h);
    }
    return lavf_frame_to_picture(h, frame, p, n, NULL);
}

static void lavf_free(lavf_input_t *h)
{
    lavf_free_first_pic(h);
    input_scaler_close(&h->scaler);
    avcodec_free_context(&h->ctx);
    if (h->fmt)
        avformat_close_input(&h->fmt);
    av_packet_free(&h->pkt);
    free(h);
}

static int lavf_input_open(const char *psz_filename, hnd_t *p_handle, input_props_t *props, input_opts_t *opts)
{
    lavf_input_t *h = (lavf_input_t *)calloc(1, sizeof(lavf_input_t));
    if (!h)
        return -1;
    if (!strcmp(psz_filename, "-"))
        psz_filename = "pipe:";
    h->b_quiet = h->scaler.b_quiet = opts && opts->b_quiet;
    input_avlog_install(h->b_quiet);
    h->pkt = av_packet_alloc();
    if (!h->pkt) {
        LAVF_ERR("malloc failed\n");
        lavf_free(h);
        return -1;
    }
    int ret = avformat_open_input(&h->fmt, psz_filename, NULL, NULL);
    if (ret < 0) {
        LAVF_ERR("could not open input file\n");
        lavf_reason(ret);
        h->fmt = NULL;
        lavf_free(h);
        return -1;
    }
    if ((ret = avformat_find_stream_info(h->fmt, NULL)) < 0) {
        LAVF_ERR("could not find input stream info\n");
        lavf_reason(ret);
        lavf_free(h);
        return -1;
    }

    h->stream_id = -1;
    for (unsigned i = 0; i < h->fmt->nb_streams; i++)
        if (h->fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            h->stream_id = i;
            break;
        }
    if (h->stream_id < 0) {
        LAVF_ERR("could not find video stream\n");
        lavf_free(h);
        return -1;
    }
    AVStream *st = h->fmt->streams[h->stream_id];
    AVCodecParameters *par = st->codecpar;
    if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) {
        props->i_fps_num = st->r_frame_rate.num;
        props->i_fps_den = st->r_frame_rate.den;
    }
    h->frame_period = st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0 ? av_q2d(av_inv_q(st->r_frame_rate)) : 0.04;
    /* the container's own duration may be that of a longer audio stream */
    h->declared_frames = OVRA_MAX(st->nb_frames, 0);
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.num > 0 && st->time_base.den > 0 &&
        h->fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE)
        h->declared_duration = st->duration * av_q2d(st->time_base);
    if (st->start_time != AV_NOPTS_VALUE && st->time_base.num > 0 && st->time_base.den > 0)
        h->start_time = st->start_time * av_q2d(st->time_base);
    h->frame_ticks = 1;
    if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0 && st->time_base.num > 0 && st->time_base.den > 0)
        h->frame_ticks = OVRA_MAX(av_rescale_q(1, av_inv_q(st->r_frame_rate), st->time_base), 1);
    props->i_timebase_num = st->time_base.num;
    props->i_timebase_den = st->time_base.den;
    if (st->time_base.num <= 0 || st->time_base.den <= 0)
        props->b_vfr = 0;
    h->vfr_input = props->b_vfr;

    const char *ext = psz_filename + strlen(psz_filename);
    while (ext > psz_filename && *ext != '.')
        ext--;
    if (!strcasecmp(ext, ".avs") && (par->format == AV_PIX_FMT_BGR24 || par->format == AV_PIX_FMT_BGRA))
        props->i_csp |= OVRA_CSP_VFLIP;
    if (par->format != AV_PIX_FMT_YUV420P) {
        const char *name = av_get_pix_fmt_name((AVPixelFormat)par->format);
        LAVF_WARN("converting from %s to YV12\n", name ? name : "unknown");
    }

    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    h->ctx = codec ? avcodec_alloc_context3(codec) : NULL;
    if (h->ctx && avcodec_parameters_to_context(h->ctx, par) >= 0) {
        h->ctx->pkt_timebase = st->time_base;
        h->ctx->apply_cropping = 0; /* done by lavf_decode_to */
    }
    if (!h->ctx || avcodec_open2(h->ctx, codec, NULL) < 0) {
        LAVF_ERR("could not find decoder for video stream\n");
        lavf_free(h);
        return -1;
    }

    /* Frame 0, whose visible size is the output size. */
    AVFrame *frame = av_frame_alloc();
    if (!frame) {
        LAVF_ERR("malloc failed\n");
        lavf_free(h);
        return -1;
    }
    if (lavf_decode_to(h, frame, 0)) {
        LAVF_ERR("could not decode the first frame\n");
        av_frame_free(&frame);
        lavf_free(h);
        return -1;
    }
    if (!input_frame_size_ok(frame->width, frame->height)) {
        LAVF_ERR("the video stream has no usable picture size (%dx%d)\n", frame->width, frame->height);
        av_frame_free(&frame);
        lavf_free(h);
        return -1;
    }
    props->i_width = h->scaler.i_dst_width = frame->width;
    props->i_height = h->scaler.i_dst_height = frame->height;
    h->first_pic = (ovra_picture_t *)calloc(1, sizeof(ovra_picture_t));
    if (!h->first_pic || lavf_input_alloc_picture(h->first_pic, props->i_csp, props->i_width, props->i_height)) {
        free(h->first_pic);
        h->first_pic = NULL;
        LAVF_ERR("malloc failed\n");
        av_frame_free(&frame);
        lavf_free(h);
        return -1;
    }
    int ret0 = lavf_frame_to_picture(h, frame, h->first_pic, 0, props);
    av_frame_free(&frame);
    if (ret0) {
        LAVF_ERR("could not decode the first frame\n");
        lavf_free(h);
        return -1;
    }

    AVRational sar = h->ctx->sample_aspect_ratio;
    if (sar.num <= 0 || sar.den <= 0)
        sar = st->sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0) {
        props->i_sar_width = sar.num;
        props->i_sar_height = sar.den;
    }
    *p_handle = h;
    return 0;
}

/* The frame count that the container declares, 0 when it declares none:
 * a figure for the progress line, which the input may not hold exactly. */
static int lavf_input_get_frame_count(hnd_t handle)
{
    return (int)OVRA_MIN(((lavf_input_t *)handle)->declared_frames, (int64_t)INT_MAX);
}

static int lavf_input_read_picture(ovra_picture_t *pic, hnd_t handle, int i_frame)
{
    return lavf_decode_picture((lavf_input_t *)handle, pic, i_frame);
}

static int lavf_input_close(hnd_t handle)
{
    lavf_free((lavf_input_t *)handle);
    return 0;
}

extern "C" const input_module_t lavf_input = { lavf_input_open, lavf_input_get_frame_count,
                                              lavf_input_alloc_picture, lavf_input_read_picture, NULL,
                                              lavf_input_free_picture, lavf_input_close };
#endif
