/* param_string.cpp: the options text, one line of key=value items that
 * describes the settings shaping the bitstream. */
#include "common/param.h"

/* Bounded appends: writes what fits into buf and counts the full length, so
 * a first run without a buffer sizes the block of the second. */
typedef struct
{
    // NULL during the measuring run, when nothing is stored and only len moves.
    char *buf;
    size_t size;
    // Characters produced so far without the terminating zero. It may pass size, as it does
    // throughout the measuring run, where size is 0.
    size_t len;
} text_t;

__attribute__((format(printf, 2, 3))) static void text_add(text_t *t, const char *fmt, ...)
{
    va_list arg;
    va_start(arg, fmt);
    // The comparison keeps the unsigned subtraction from wrapping: with size 10 and len 12 the
    // room is 0, not a huge number. With no room, vsnprintf gets NULL and 0, which C allows, and
    // still returns the full length of the item.
    size_t room = t->len < t->size ? t->size - t->len : 0;
    int n = vsnprintf(room ? t->buf + t->len : NULL, room, fmt, arg);
    va_end(arg);
    // A negative result is an encoding error; the item then adds nothing to len.
    if (n > 0)
        t->len += (size_t)n;
}

/* The word of an enumerated value, or its number when it has none. */
static void text_add_name(text_t *t, const char *fmt_word, const char *fmt_num, int v,
                          const char * const *names, int count)
{
    // The range test guards the array access, so count must not exceed the entries in names.
    // fmt_word has to take a string and fmt_num an int.
    if (v >= 0 && v < count)
        text_add(t, fmt_word, names[v]);
    else
        text_add(t, fmt_num, v);
}

// Runs twice per string, so its output must depend on nothing but p and b_res; an item that
// differed between the runs would make the measured size wrong.
static void param_text(text_t *s, const ovra_param_t *p, int b_res)
{
    // Constant QP 0 drops the whole group of ratio, aq and zones items further down.
    int b_lossless = p->rc.i_rc_method == OVRA_RC_CQP && p->rc.i_qp_constant == 0;
    int b_ratecontrol = p->rc.i_rc_method == OVRA_RC_CRF || p->rc.i_rc_method == OVRA_RC_ABR;

    if (b_res)
    {
        // The items of this group end in a space instead of starting with one, so cabac follows
        // cleanly whether or not the group is written.
        text_add(s, "%dx%d ", p->i_width, p->i_height);
        text_add(s, "fps=%d/%d ", p->i_fps_num, p->i_fps_den);
        text_add(s, "timebase=%d/%d ", p->i_timebase_num, p->i_timebase_den);
    }

    text_add(s, "cabac=%d", p->b_cabac);
    text_add(s, " ref=%d", p->i_frameref);
    text_add(s, " deblock=%d:%d:%d", p->b_deblock, p->i_deblock_alpha, p->i_deblock_beta);
    text_add(s, " analyse=%#x:%#x", p->analyse.intra, p->analyse.inter);
    text_add_name(s, " me=%s", " me=%d", p->analyse.i_me, ovra_motion_est_names, 5);
    text_add(s, " subme=%d", p->analyse.i_subme);
    text_add(s, " psy=%d", p->analyse.b_psy);
    if (p->analyse.b_psy)
        text_add(s, " psy_rd=%.2f:%.2f", p->analyse.f_psy_rd, p->analyse.f_psy_trellis);
    text_add(s, " mixed_ref=%d", p->analyse.b_mixed_refs);
    text_add(s, " me_range=%d", p->analyse.i_me_range);
    text_add(s, " chroma_me=%d", p->analyse.b_chroma_me);
    text_add(s, " trellis=%d", p->analyse.i_trellis);
    text_add(s, " 8x8dct=%d", p->analyse.b_8x8dct);
    text_add(s, " cqm=%d", p->i_cqm_preset);
    text_add(s, " deadzone=%d,%d", p->analyse.i_deadzone[0], p->analyse.i_deadzone[1]);
    text_add(s, " fast_pskip=%d", p->analyse.b_fast_pskip);
    text_add(s, " chroma_qp_offset=%d", p->analyse.i_chroma_qp_offset);
    text_add(s, " threads=%d", p->i_threads);
    text_add(s, " sliced_threads=%d", p->b_sliced_threads);
    if (p->i_slices)
        text_add(s, " slices=%d", p->i_slices);
    if (p->i_slice_max_size)
        text_add(s, " slice_max_size=%d", p->i_slice_max_size);
    if (p->i_slice_max_mbs)
        text_add(s, " slice_max_mbs=%d", p->i_slice_max_mbs);
    text_add(s, " nr=%d", p->analyse.i_nr);
    text_add(s, " decimate=%d", p->analyse.b_dct_decimate);
    // b_tff counts only when b_interlaced is set; progressive input gives 0 whatever the field
    // order says.
    text_add(s, " interlaced=%s", p->b_interlaced ? p->b_tff ? "tff" : "bff" : "0");
    text_add(s, " constrained_intra=%d", p->b_constrained_intra);

    text_add(s, " bframes=%d", p->i_bframes);
    if (p->i_bframes)
        text_add(s, " b_pyramid=%d b_adapt=%d b_bias=%d direct=%d wpredb=%d", p->i_b_pyramid, p->i_b_adapt,
                 p->i_b_bias, p->analyse.i_direct, p->analyse.b_weightb);
    // Negative values are written as 0.
    text_add(s, " wpredp=%d", p->analyse.i_weightp > 0 ? p->analyse.i_weightp : 0);

    text_add(s, " keyint=%d keyint_min=%d scenecut=%d intra_refresh=%d", p->i_keyint, p->i_keyint_min,
             p->i_scenecut, p->b_intra_refresh);

    int b_lookahead = p->rc.b_mbtree || p->rc.i_vbv_bufsize;
    if (b_lookahead)
        text_add(s, " rc_lookahead=%d", p->rc.i_lookahead);

    // The order of tests matters: any method that is neither CRF nor ABR reads as cqp, and
    // b_stat_read changes the word for ABR alone, so a CRF run that reads statistics still says
    // crf.
    const char *rc_word = p->rc.i_rc_method == OVRA_RC_CRF ? "crf"
                        : p->rc.i_rc_method != OVRA_RC_ABR ? "cqp"
                        : p->rc.b_stat_read ? "2pass"
                        : p->rc.i_vbv_bufsize == p->rc.i_bitrate ? "cbr"
                        : "abr";
    text_add(s, " rc=%s mbtree=%d", rc_word, b_lookahead ? p->rc.b_mbtree : 0);

    if (b_ratecontrol)
    {
        if (p->rc.i_rc_method == OVRA_RC_CRF)
            text_add(s, " crf=%.1f", p->rc.f_crf);
        else
            text_add(s, " bitrate=%d ratetol=%.1f", p->rc.i_bitrate, p->rc.f_ratetol);
        text_add(s, " qcomp=%.2f qpmin=%d qpmax=%d qpstep=%d", p->rc.f_qcomp, p->rc.i_qp_min, p->rc.i_qp_max,
                 p->rc.i_qp_step);
        if (p->rc.b_stat_read)
            text_add(s, " cplxblur=%.1f qblur=%.1f", p->rc.f_cplxblur, p->rc.f_qblur);
        if (p->rc.i_vbv_bufsize)
        {
            text_add(s, " vbv_maxrate=%d vbv_bufsize=%d", p->rc.i_vbv_maxrate, p->rc.i_vbv_bufsize);
            if (p->rc.i_rc_method == OVRA_RC_CRF)
                text_add(s, " crf-max=%.1f", p->rc.f_crf_max);
        }
    }
    else if (p->rc.i_rc_method == OVRA_RC_CQP)
        text_add(s, " qp=%d", p->rc.i_qp_constant);

    if (!b_lossless)
    {
        text_add(s, " ip_ratio=%.2f", p->rc.f_ip_ratio);
        if (p->i_bframes && !p->rc.b_mbtree)
            text_add(s, " pb_ratio=%.2f", p->rc.f_pb_ratio);
        text_add(s, " aq=%d", p->rc.i_aq_mode);
        if (p->rc.i_aq_mode)
            text_add(s, ":%.2f", p->rc.f_aq_strength);
        // The zone text wins over a zone array; with the array alone only the bare word is
        // written, without its contents.
        if (p->rc.psz_zones)
            text_add(s, " zones=%s", p->rc.psz_zones);
        else if (p->rc.i_zones)
            text_add(s, " zones");
    }

    if (p->rc.i_vbv_bufsize)
        text_add_name(s, " nal_hrd=%s", " nal_hrd=%d", p->i_nal_hrd, ovra_nal_hrd_names, 3);
}

char *ovra_param_to_string(ovra_param_t *p, int b_res)
{
    text_t t = { NULL, 0, 0 };
    param_text(&t, p, b_res);
    // Keeps len + 1 within the int that the allocation call takes. The zones text is copied in
    // whole, so the length has no fixed bound.
    if (t.len >= INT32_MAX)
        return NULL;

    t.size = t.len + 1;
    t.buf = (char *)ovra_malloc((int)t.size);
    if (!t.buf)
        return NULL;
    // The second run must start again at the front of the block; with the old len left in place
    // the room would be a single byte.
    t.len = 0;
    t.buf[0] = '\0';
    param_text(&t, p, b_res);
    // The caller owns the block, which comes from ovra_malloc.
    return t.buf;
}
