/*
 * ratecontrol_stats.cpp: the two-pass statistics file, its MB-tree companion and the zones.
 *
 * A first pass writes one text line per coded frame and, with MB-tree, the
 * QP offsets of every reference frame to a binary file, both under a
 * temporary name that close renames into place.  A pass that reads them
 * checks that the first pass's options fit, takes every frame's line into
 * an entry and, past the last entry, goes on at constant QP.  Every field
 * is checked on the way in: a file that does not hold what this pass needs
 * is refused with a message rather than followed halfway.
 */
#include "common/common.h"
#include "encoder/ratecontrol.h"
#include "encoder/encoder.h"
#include "encoder/lowres.h"
#include "encoder/ratecontrol_internal.h"

#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

/* ---- small helpers ------------------------------------------------------- */

int ovra_ratecontrol_file_is_regular(FILE *file)
{
    struct stat st;
    if (fstat(fileno(file), &st))
        return 0;
    return S_ISREG(st.st_mode);
}

// Returns a new string that the caller releases with ovra_free, or NULL. The second copy includes
// the terminator, and joining with "" serves as a plain duplicate.
char *ovra_ratecontrol_strcat_alloc(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    char *s = (char *)ovra_malloc((int)(la + lb + 1));
    if (!s)
        return NULL;
    memcpy(s, a, la);
    memcpy(s + la, b, lb + 1);
    return s;
}

// Returns NULL for a frame outside the statistics, which callers take as the sign to do without
// them.
ovra_ratecontrol_entry_t *ovra_ratecontrol_entry(ovra_encoder_t *h, int frame_num)
{
    ovra_ratecontrol_t *rc = h->rc;
    if (!rc->entries || frame_num < 0 || frame_num >= rc->num_entries)
        return NULL;
    return &rc->entries[frame_num];
}

/* ---- zones ------------------------------------------------------------------- */

static int parse_zone(ovra_encoder_t *h, ovra_zone_t *z, char *p)
{
    int len = 0;
    char *tok, *saveptr = NULL;
    z->p_param = NULL;
    z->f_bitrate_factor = 1;
    z->b_force_qp = 0;
    unsigned start, end, qp;
    float factor;
    // The forms are tried from the most specific to the plainest. A text such as "0,100,q=20"
    // needs three values here, and len marks where the zone's own options begin.
    if (3 <= sscanf(p, "%u,%u,q=%u%n", &start, &end, &qp, &len))
    {
        z->b_force_qp = 1;
        z->i_qp = (int)OVRA_MIN(qp, 51u);
    }
    else if (3 <= sscanf(p, "%u,%u,b=%f%n", &start, &end, &factor, &len))
        z->f_bitrate_factor = factor;
    else if (2 <= sscanf(p, "%u,%u%n", &start, &end, &len))
        ;
    else
    {
        ovra_log(h, OVRA_LOG_ERROR, "invalid zone: \"%s\"\n", p);
        return -1;
    }
    // A number beyond the int range, or a negative one that %u wrapped around, becomes -1, which
    // the range check in ovra_ratecontrol_zones_init refuses. "-5" reads as 4294967291 and ends up
    // as -1.
    z->i_start = start > (unsigned)INT32_MAX ? -1 : (int)start;
    z->i_end = end > (unsigned)INT32_MAX ? -1 : (int)end;
    p += len;
    if (!*p)
        return 0;
    z->p_param = (ovra_param_t *)ovra_malloc(sizeof(ovra_param_t));
    if (!z->p_param)
        return -1;
    // The zone's options start as a copy of the encoder's, so the text needs to name only what
    // differs.
    memcpy(z->p_param, &h->param, sizeof(ovra_param_t));
    z->p_param->param_free = ovra_free;
    // strtok_r takes the string in the first call and NULL afterwards. It also skips the comma
    // that still stands in front of the first option.
    while ((tok = strtok_r(p, ",", &saveptr)))
    {
        char *val = strchr(tok, '=');
        if (val)
        {
            *val = '\0';
            val++;
        }
        if (ovra_param_parse(z->p_param, tok, val))
        {
            ovra_log(h, OVRA_LOG_ERROR, "invalid zone param: %s = %s\n", tok, val ? val : "(null)");
            return -1;
        }
        p = NULL;
    }
    return 0;
}

// Builds rc->zone_list from the zone text or, when the caller gave a table, from that. Entry 0 is
// a default over all frames and the user's zones follow in their order. The text is used only when
// no table is given.
int ovra_ratecontrol_zones_init(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    ovra_param_t *param = &h->param;
    ovra_zone_t *user = param->rc.zones;
    int n_user = param->rc.i_zones;
    ovra_zone_t *parsed = NULL;

    if (param->rc.psz_zones && !param->rc.i_zones)
    {
        // strtok_r and the option parser write into the string, so they work on a copy and the
        // parameter stays whole.
        char *text = ovra_ratecontrol_strcat_alloc(param->rc.psz_zones, "");
        if (!text)
            return -1;
        n_user = 1;
        for (char *c = text; *c; c++)
            n_user += *c == '/';
        parsed = (ovra_zone_t *)ovra_malloc(n_user * (int)sizeof(ovra_zone_t));
        if (!parsed)
        {
            ovra_free(text);
            return -1;
        }
        // Cleared so that the cleanup, which walks all n_user records, finds NULL for zones that
        // were not reached.
        memset((void *)parsed, 0, n_user * sizeof(ovra_zone_t));
        char *p = text, *saveptr = NULL, *tok;
        int i = 0, ret = 0;
        while (i < n_user && (tok = strtok_r(p, "/", &saveptr)))
        {
            if (parse_zone(h, &parsed[i], tok) < 0)
            {
                ret = -1;
                i++;
                break;
            }
            i++;
            p = NULL;
        }
        // The count comes from the slashes, but strtok_r merges empty pieces. "0,9//20,29" counts
        // 3 zones and yields 2, and the gap is reported as an invalid zone.
        if (!ret && i < n_user)
        {
            ovra_log(h, OVRA_LOG_ERROR, "invalid zone: \"%s\"\n", "");
            ret = -1;
        }
        ovra_free(text);
        if (ret)
        {
            for (int k = 0; k < n_user; k++)
                ovra_free(parsed[k].p_param);
            ovra_free(parsed);
            ovra_log(h, OVRA_LOG_ERROR, "failed to parse zones\n");
            return -1;
        }
        user = parsed;
    }
    if (!n_user || !user)
        return 0;

    for (int i = 0; i < n_user; i++)
    {
        ovra_zone_t *z = &user[i];
        int bad = 0;
        if (z->i_start < 0 || z->i_start > z->i_end)
        {
            ovra_log(h, OVRA_LOG_ERROR, "invalid zone: start=%d end=%d\n", z->i_start, z->i_end);
            bad = 1;
        }
        /* the factor divides a qscale and its logarithm moves a QP: only a
         * finite one above 0 leaves a QP */
        else if (!z->b_force_qp && !(z->f_bitrate_factor > 0 && isfinite(z->f_bitrate_factor)))
        {
            ovra_log(h, OVRA_LOG_ERROR, "invalid zone: bitrate_factor=%f\n", z->f_bitrate_factor);
            bad = 1;
        }
        /* the text's QP is at most 51; a caller's zone may hold any */
        else if (z->b_force_qp && (z->i_qp < 0 || z->i_qp > 51))
        {
            ovra_log(h, OVRA_LOG_ERROR, "invalid zone: qp=%d (it takes 0 to 51)\n", z->i_qp);
            bad = 1;
        }
        if (bad)
        {
            ovra_log(h, OVRA_LOG_ERROR, "failed to parse zones\n");
            if (parsed)
            {
                for (int k = 0; k < n_user; k++)
                    ovra_free(parsed[k].p_param);
                ovra_free(parsed);
            }
            return -1;
        }
    }

    // One slot more than the user's zones, for the default that spans every frame number from 0
    // up.
    rc->zone_count = n_user + 1;
    rc->zone_list = (ovra_zone_t *)ovra_malloc(rc->zone_count * (int)sizeof(ovra_zone_t));
    ovra_param_t *def = (ovra_param_t *)ovra_malloc(sizeof(ovra_param_t));
    if (!rc->zone_list || !def)
    {
        ovra_free(def);
        if (parsed)
        {
            for (int k = 0; k < n_user; k++)
                ovra_free(parsed[k].p_param);
            ovra_free(parsed);
        }
        return -1;
    }
    memcpy(def, param, sizeof(ovra_param_t));
    // The default's options belong to zone_list itself and are released by
    // ovra_ratecontrol_zones_free, so they carry no release function of their own.
    def->param_free = NULL;
    /* the zone text is what made the table; the copies need not carry it */
    def->rc.psz_zones = NULL;
    def->rc.zones = NULL;
    def->rc.i_zones = 0;
    ovra_zone_t *z0 = &rc->zone_list[0];
    z0->i_start = 0;
    z0->i_end = INT32_MAX;
    z0->b_force_qp = 0;
    z0->i_qp = 0;
    z0->f_bitrate_factor = 1;
    z0->p_param = def;
    for (int i = 0; i < n_user; i++)
    {
        // For zones parsed from text, this copy hands the options record over to the list; that is
        // why only the array is released after the loop, not the records.
        rc->zone_list[i + 1] = user[i];
        if (!parsed && user[i].p_param)
        {
            /* the caller's records stay the caller's: take copies */
            ovra_param_t *copy = (ovra_param_t *)ovra_malloc(sizeof(ovra_param_t));
            if (!copy)
                return -1;
            memcpy(copy, user[i].p_param, sizeof(ovra_param_t));
            copy->param_free = ovra_free;
            rc->zone_list[i + 1].p_param = copy;
        }
        // Zones without options of their own share the default's record. Code that compares or
        // releases p_param has to allow for this.
        if (!rc->zone_list[i + 1].p_param)
            rc->zone_list[i + 1].p_param = def;
        else
        {
            ovra_param_t *zp = rc->zone_list[i + 1].p_param;
            zp->rc.psz_zones = NULL;
            zp->rc.zones = NULL;
            zp->rc.i_zones = 0;
        }
    }
    ovra_free(parsed);
    /* a zone's own options are applied by reconfiguration as it begins,
     * which would refuse some: those are refused now, as open refuses */
    for (int i = 1; i < rc->zone_count; i++)
    {
        const ovra_zone_t *z = &rc->zone_list[i];
        // The shared default is skipped, as it only repeats the encoder's own settings.
        if (z->p_param != def && ovra_encoder_reconfig_refusal(h, z->p_param) < 0)
        {
            ovra_log(h, OVRA_LOG_ERROR, "invalid zone: the options of frames %d to %d cannot be applied\n",
                     z->i_start, z->i_end);
            ovra_log(h, OVRA_LOG_ERROR, "failed to parse zones\n");
            return -1;
        }
    }
    return 0;
}

void ovra_ratecontrol_zones_free(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    if (!rc->zone_list)
        return;
    // The default's record may be shared by several zones, so the loop passes over it and it is
    // released once, after the loop.
    ovra_param_t *def = rc->zone_list[0].p_param;
    for (int i = 1; i < rc->zone_count; i++)
        if (rc->zone_list[i].p_param && rc->zone_list[i].p_param != def)
            ovra_free(rc->zone_list[i].p_param);
    ovra_free(def);
    ovra_free(rc->zone_list);
    rc->zone_list = NULL;
    rc->zone_count = 0;
}

/* ---- reading the statistics ------------------------------------------------ */

/* A key's integer value in the options line; 1 when found. */
static int opt_int(const char *opts, const char *key, int *v)
{
    // Takes the first place where the key's text occurs, even inside a longer name, so a new key
    // must not be the tail of an option written earlier. Returns 0 when the key is absent and -1
    // when no number follows it.
    const char *p = strstr(opts, key);
    if (!p)
        return 0;
    return sscanf(p + strlen(key), "%d", v) == 1 ? 1 : -1;
}

// Compares the first pass's options line with this pass's settings and returns -1 where the
// statistics would not fit. It also changes h->param: the B-frame decision method and, with
// MB-tree, the lookahead length are taken over from the first pass.
static int check_options(ovra_encoder_t *h, char *opts)
{
    ovra_param_t *p = &h->param;
    int w, hgt, i, j;
    if (sscanf(opts, "#options: %dx%d", &w, &hgt) != 2)
    {
        ovra_log(h, OVRA_LOG_ERROR, "resolution specified in stats file not valid\n");
        return -1;
    }
    // The MB-tree file holds one offset per macroblock, so it fits only a picture of the same
    // size. Without MB-tree a different resolution is let through.
    if (p->rc.b_mbtree && (w != p->i_width || hgt != p->i_height))
    {
        ovra_log(h, OVRA_LOG_ERROR, "MB-tree doesn't support different resolution than 1st pass (%dx%d vs %dx%d)\n",
                 p->i_width, p->i_height, w, hgt);
        return -1;
    }
    const char *tb = strstr(opts, "timebase=");
    if (!tb)
    {
        /* every first pass writes it: a line without it is not ours */
        ovra_log(h, OVRA_LOG_ERROR, "timebase specified in stats file not valid\n");
        return -1;
    }
    if (sscanf(tb, "timebase=%d/%d", &i, &j) != 2)
    {
        ovra_log(h, OVRA_LOG_ERROR, "timebase specified in stats file not valid\n");
        return -1;
    }
    // Durations in the statistics are counted in ticks of the timebase, so another timebase would
    // give them another length.
    if (i != p->i_timebase_num || j != p->i_timebase_den)
    {
        ovra_log(h, OVRA_LOG_ERROR, "timebase mismatch with 1st pass (%d/%d vs %d/%d)\n", p->i_timebase_num,
                 p->i_timebase_den, i, j);
        return -1;
    }

    struct
    {
        const char *key, *what;
        int mine;
    } checks[] = {
        { "wpredp=", "wpredp", OVRA_MAX(0, p->analyse.i_weightp) },
        { "bframes=", "bframes", p->i_bframes },
        { "b_pyramid=", "b_pyramid", p->i_b_pyramid },
        { "intra_refresh=", "intra_refresh", p->b_intra_refresh },
        { "keyint=", "keyint", p->i_keyint },
    };
    for (auto &c : checks)
    {
        int v, r = opt_int(opts, c.key, &v);
        // An absent key passes, a present one must have a readable and equal value. The message
        // shows -1 for a value that could not be read.
        if (r < 0 || (r > 0 && v != c.mine))
        {
            ovra_log(h, OVRA_LOG_ERROR, "different %s setting than first pass (%d vs %d)\n", c.what, c.mine,
                     r > 0 ? v : -1);
            return -1;
        }
    }

    if (strstr(opts, " qp=0") && p->rc.i_rc_method == OVRA_RC_ABR)
        ovra_log(h, OVRA_LOG_WARNING, "1st pass was lossless, bitrate prediction will be inaccurate\n");
    if (!strstr(opts, "direct=3") && p->analyse.i_direct == OVRA_DIRECT_AUTO)
    {
        ovra_log(h, OVRA_LOG_WARNING, "direct=auto not used on the first pass\n");
        h->mb.b_direct_auto_write = 1;
    }
    int v;
    int r = opt_int(opts, "b_adapt=", &v);
    // The first pass's method replaces the configured one. If it is missing or out of range, that
    // is an error only when B frames are in use.
    if (r > 0 && v >= OVRA_B_ADAPT_NONE && v <= OVRA_B_ADAPT_OPTIMAL)
        p->i_b_adapt = v;
    else if (p->i_bframes)
    {
        ovra_log(h, OVRA_LOG_ERROR, "b_adapt method specified in stats file not valid\n");
        return -1;
    }
    if (p->rc.b_mbtree && opt_int(opts, "rc_lookahead=", &v) > 0)
        p->rc.i_lookahead = v;
    return 0;
}

// Returns -1 in all cases, so that callers can report the damage and set their result in one
// statement.
static int damaged(ovra_encoder_t *h, int line, int out)
{
    ovra_log(h, OVRA_LOG_ERROR, "statistics are damaged at line %d, parser out=%d\n", line, out);
    return -1;
}

// Fills rc->entries from the text, indexed by frame number rather than by line, since lines stand
// in coding order. The buffer is cut up on the way, so it cannot be parsed twice. Returns 0, or -1
// after a message or a failed allocation.
int ovra_ratecontrol_stats_parse(ovra_encoder_t *h, char *stats_in)
{
    ovra_ratecontrol_t *rc = h->rc;
    const ovra_param_t *p = &h->param;
    int num_entries = 0;
    // Each frame's record ends in a semicolon, so their number is the number of entries.
    for (char *c = stats_in; *c; c++)
        num_entries += *c == ';';
    if (!num_entries)
    {
        ovra_log(h, OVRA_LOG_ERROR, "empty stats file\n");
        return -1;
    }
    rc->num_entries = num_entries;
    // Fewer frames than the first pass is only a warning, more is refused. A total of 0 or below
    // passes both tests; if such a clip turns out longer, ovra_ratecontrol_stats_slice_type deals
    // with it.
    if (p->i_frame_total > 0 && p->i_frame_total < num_entries)
        ovra_log(h, OVRA_LOG_WARNING, "2nd pass has fewer frames than 1st pass (%d vs %d)\n", p->i_frame_total,
                 num_entries);
    if (p->i_frame_total > num_entries)
    {
        ovra_log(h, OVRA_LOG_ERROR, "2nd pass has more frames than 1st pass (%d vs %d)\n", p->i_frame_total,
                 num_entries);
        return -1;
    }

    rc->entries = (ovra_ratecontrol_entry_t *)ovra_malloc(num_entries * (int)sizeof(ovra_ratecontrol_entry_t));
    // One mark per frame number. As there are as many lines as entries, and none may be out of
    // range or repeated, a complete parse has filled every entry exactly once.
    uint8_t *seen = (uint8_t *)ovra_malloc(num_entries);
    if (!rc->entries || !seen)
    {
        ovra_free(seen);
        return -1;
    }
    memset((void *)rc->entries, 0, num_entries * sizeof(ovra_ratecontrol_entry_t));
    memset(seen, 0, num_entries);
    for (int i = 0; i < num_entries; i++)
    {
        ovra_ratecontrol_entry_t *rce = &rc->entries[i];
        rce->slice_type = OVRA_SLICE_TYPE_P;
        rce->qscale = rce->new_qscale = ovra_qp_to_qscale(20);
        rce->misc_bits = rc->mb_count + 10;
        rce->new_qp = 0;
        rce->w_denom = -1;
    }

    int ret = 0;
    char *line = stats_in;
    for (int i = 0; i < num_entries && !ret; i++)
    {
        // The semicolon becomes a terminator, so the searches for "ref:" and "w" below cannot run
        // on into the next frame's record.
        char *next = strchr(line, ';');
        if (next)
            *next++ = '\0';
        int frame_number = -1;
        int e = sscanf(line, " in:%d ", &frame_number);
        if (frame_number < 0 || frame_number >= num_entries)
        {
            ovra_log(h, OVRA_LOG_ERROR, "bad frame number (%d) at stats line %d\n", frame_number, i);
            ret = -1;
            break;
        }
        if (seen[frame_number])
        {
            ovra_log(h, OVRA_LOG_ERROR, "frame %d appears twice in the stats file (line %d)\n", frame_number, i);
            ret = -1;
            break;
        }
        seen[frame_number] = 1;
        ovra_ratecontrol_entry_t *rce = &rc->entries[frame_number];
        rce->direct = 0;
        char pict_type = 0;
        float qp = -1;
        // These 11 values and the frame number read before make 12; in and out are skipped by the
        // asterisk and do not count.
        e += sscanf(line,
                    " in:%*d out:%*d type:%c dur:%" SCNd64 " cpbdur:%" SCNd64
                    " q:%f tex:%d mv:%d misc:%d imb:%d pmb:%d smb:%d d:%c",
                    &pict_type, &rce->dur, &rce->cpbdur, &qp, &rce->tex_bits, &rce->mv_bits, &rce->misc_bits,
                    &rce->imb, &rce->pmb, &rce->smb, &rce->direct);
        char *ref = strstr(line, "ref:");
        if (e < 12 || !ref)
        {
            ret = damaged(h, i, e);
            break;
        }
        ref += 4;
        int nref = 0;
        for (; nref < 16; nref++)
        {
            int v, n = 0;
            if (sscanf(ref, " %d%n", &v, &n) != 1)
                break;
            ref += n;
            if (*ref != ' ' || v < 0)
            {
                ret = damaged(h, i, e);
                break;
            }
            rce->ref_count[nref] = v;
        }
        if (ret)
            break;
        rce->ref_used = nref;

        // A denominator of -1 means that the frame has no weight;
        // ovra_ratecontrol_apply_stats_weights tests for it. It stays so if the three numbers
        // cannot be read.
        rce->w_denom = -1;
        char *w = strchr(ref, 'w');
        if (w)
        {
            short denom, scale, offset;
            if (sscanf(w, "w:%hd,%hd,%hd", &denom, &scale, &offset) == 3)
            {
                if (denom < 0 || denom > 7 || scale < 0 || scale > 127 || offset < -128 || offset > 127)
                {
                    ovra_log(h, OVRA_LOG_ERROR, "invalid weight (%d,%d,%d) at stats line %d\n", denom, scale,
                             offset, i);
                    ret = -1;
                    break;
                }
                rce->w_denom = denom;
                rce->w_scale = scale;
                rce->w_offset = offset;
            }
        }

        switch (pict_type)
        {
        case 'I':
            rce->frame_type = OVRA_TYPE_IDR;
            rce->slice_type = OVRA_SLICE_TYPE_I;
            rce->b_reference = 1;
            break;
        case 'i':
            rce->frame_type = OVRA_TYPE_I;
            rce->slice_type = OVRA_SLICE_TYPE_I;
            rce->b_reference = 1;
            break;
        case 'P':
            rce->frame_type = OVRA_TYPE_P;
            rce->slice_type = OVRA_SLICE_TYPE_P;
            rce->b_reference = 1;
            break;
        case 'B':
            rce->frame_type = OVRA_TYPE_BREF;
            rce->slice_type = OVRA_SLICE_TYPE_B;
            rce->b_reference = 1;
            break;
        case 'b':
            rce->frame_type = OVRA_TYPE_B;
            rce->slice_type = OVRA_SLICE_TYPE_B;
            rce->b_reference = 0;
            break;
        default:
            ret = damaged(h, i, -1);
            break;
        }
        if (ret)
            break;

        /* fields whose range the plan and the coding rely on; a duration is
         * any count of field periods in 64 bits (a fine automatic timebase of
         * a timecode file gives millions a frame, a long gap billions; older
         * files hold 32-bit ones), never below 0 */
        if (rce->dur < 0 || rce->cpbdur < 0 || !(qp >= 0) ||
            qp > 51 || rce->tex_bits < 0 || rce->mv_bits < 0 || rce->misc_bits < 0 || rce->imb < 0 ||
            rce->pmb < 0 || rce->smb < 0 || (int64_t)rce->imb + rce->pmb + rce->smb > rc->mb_count ||
            (rce->direct != 's' && rce->direct != 't' && rce->direct != '-'))
        {
            // A QP that reads as NaN also ends here, because the test is written as a negated
            // comparison. The macroblock sum is made in 64 bits so that three large counts cannot
            // wrap round below the limit.
            ret = damaged(h, i, e);
            break;
        }
        rce->qscale = ovra_qp_to_qscale(qp);
        line = next;
        if (!line)
            break;
    }
    ovra_free(seen);
    return ret;
}

// Checks the size of the MB-tree file against the number of reference frames, so it has to run
// after the entries are parsed. Something that is not a regular file has no useful size and
// passes.
static int mbtree_file_check(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    FILE *f = rc->p_mbtree_stat_file_in;
    struct stat st;
    if (fstat(fileno(f), &st) || !S_ISREG(st.st_mode))
        return 0;
    int64_t refs = 0;
    for (int i = 0; i < rc->num_entries; i++)
        refs += rc->entries[i].b_reference;
    // One byte of slice type and two bytes per macroblock: 3600 macroblocks make a record of 7201
    // bytes, and 10 reference frames a file of 72010.
    const int64_t record = 1 + 2 * (int64_t)rc->mb_count;
    if (st.st_size != refs * record)
    {
        ovra_log(h, OVRA_LOG_ERROR,
                 "MB-tree stats file does not match the stats file (%lld bytes, %lld expected)\n",
                 (long long)st.st_size, (long long)(refs * record));
        return -1;
    }
    return 0;
}

// Reading is set up before writing, because check_options may change the settings that the new
// file's options line is made from. A pass can do both. On failure what was opened stays in rc,
// where ovra_ratecontrol_stats_close finds it.
int ovra_ratecontrol_stats_init(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    ovra_param_t *p = &h->param;

    if (p->rc.b_stat_read)
    {
        if (!p->rc.psz_stat_in)
        {
            ovra_log(h, OVRA_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
            return -1;
        }
        char *stats_buf = ovra_read_whole_file(p->rc.psz_stat_in);
        if (!stats_buf)
        {
            ovra_log(h, OVRA_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
            return -1;
        }
        if (p->rc.b_mbtree)
        {
            char *name = ovra_ratecontrol_strcat_alloc(p->rc.psz_stat_in, ".mbtree");
            if (name)
                rc->p_mbtree_stat_file_in = fopen(name, "rb");
            ovra_free(name);
            if (!rc->p_mbtree_stat_file_in)
            {
                ovra_log(h, OVRA_LOG_ERROR, "ratecontrol_init: can't open mbtree stats file\n");
                ovra_free(stats_buf);
                return -1;
            }
        }

        char *stats_in = stats_buf;
        // Text without an options line goes straight to the parser, with none of the setting
        // checks.
        if (!strncmp(stats_buf, "#options:", 9))
        {
            char *opts = stats_buf;
            stats_in = strchr(stats_buf, '\n');
            if (!stats_in)
            {
                ovra_free(stats_buf);
                return -1;
            }
            *stats_in = '\0';
            stats_in++;
            if (check_options(h, opts) < 0)
            {
                ovra_free(stats_buf);
                return -1;
            }
        }
        int ret = ovra_ratecontrol_stats_parse(h, stats_in);
        ovra_free(stats_buf);
        if (ret < 0)
            return -1;
        if (rc->p_mbtree_stat_file_in && mbtree_file_check(h) < 0)
            return -1;
        // Only an average bitrate target needs the plan; it works on the entries, so it comes
        // after the parse.
        if (p->rc.i_rc_method == OVRA_RC_ABR && ovra_ratecontrol_pass2_init(h) < 0)
            return -1;
    }

    if (p->rc.b_stat_write)
    {
        if (!p->rc.psz_stat_out)
        {
            ovra_log(h, OVRA_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
            return -1;
        }
        rc->psz_stat_file_tmpname = ovra_ratecontrol_strcat_alloc(p->rc.psz_stat_out, ".temp");
        if (!rc->psz_stat_file_tmpname)
            return -1;
        rc->p_stat_file_out = fopen(rc->psz_stat_file_tmpname, "wb");
        if (!rc->p_stat_file_out)
        {
            ovra_log(h, OVRA_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
            return -1;
        }
        char *opts = ovra_param_to_string(p, 1);
        if (!opts)
            return -1;
        int r = fprintf(rc->p_stat_file_out, "#options: %s\n", opts);
        ovra_free(opts);
        if (r < 0)
        {
            ovra_log(h, OVRA_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
            return -1;
        }
        // A pass that reads statistics takes its offsets from the existing MB-tree file and writes
        // no new one.
        if (p->rc.b_mbtree && !p->rc.b_stat_read)
        {
            rc->psz_mbtree_stat_file_tmpname = ovra_ratecontrol_strcat_alloc(p->rc.psz_stat_out, ".mbtree.temp");
            rc->psz_mbtree_stat_file_name = ovra_ratecontrol_strcat_alloc(p->rc.psz_stat_out, ".mbtree");
            if (!rc->psz_mbtree_stat_file_tmpname || !rc->psz_mbtree_stat_file_name)
                return -1;
            rc->p_mbtree_stat_file_out = fopen(rc->psz_mbtree_stat_file_tmpname, "wb");
            if (!rc->p_mbtree_stat_file_out)
            {
                ovra_log(h, OVRA_LOG_ERROR, "ratecontrol_init: can't open mbtree stats file\n");
                return -1;
            }
        }
    }

    if (p->rc.b_mbtree && (p->rc.b_stat_read || p->rc.b_stat_write))
    {
        rc->mbtree_buf[0] = (uint16_t *)ovra_malloc(rc->mb_count * (int)sizeof(uint16_t));
        if (!rc->mbtree_buf[0])
            return -1;
        // The second buffer is for a record that was read ahead of its turn, which
        // ovra_ratecontrol_mbtree_read allows only with B-pyramid.
        if (p->i_b_pyramid && p->rc.b_stat_read)
        {
            rc->mbtree_buf[1] = (uint16_t *)ovra_malloc(rc->mb_count * (int)sizeof(uint16_t));
            if (!rc->mbtree_buf[1])
                return -1;
        }
        // A position of -1 means that no record is waiting in the buffers.
        rc->mbtree_buf_pos = -1;
    }
    return 0;
}

/* ---- writing ------------------------------------------------------------------ */

int ovra_ratecontrol_stats_write(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    const ovra_frame_stats_t *fs = &h->stats.frame_stats;
    const ovra_run_stats_t *rs = &h->stats.run_stats;
    FILE *f = rc->p_stat_file_out;
    if (!f)
        return 0;

    char c_type = ovra_rc_slice_type_of(h->fenc->i_type) == OVRA_SLICE_TYPE_I ? (h->fenc->i_poc == 0 ? 'I' : 'i')
                  : h->sh.i_type == OVRA_SLICE_TYPE_P ? 'P'
                  : h->fenc->b_reference              ? 'B'
                                                      : 'b';
    char c_direct = '-';
    if (h->mb.b_direct_auto)
    {
        // The frame's own scores decide; if they are equal the totals of the run do, and if those
        // are equal too the dash leaves the mode open.
        if (fs->i_direct_score[0] != fs->i_direct_score[1])
            c_direct = fs->i_direct_score[0] > fs->i_direct_score[1] ? 't' : 's';
        else if (rs->i_direct_score[0] != rs->i_direct_score[1])
            c_direct = rs->i_direct_score[0] > rs->i_direct_score[1] ? 't' : 's';
    }
    int ok = fprintf(f,
                     "in:%d out:%d type:%c dur:%" PRId64 " cpbdur:%" PRId64
                     " q:%.2f tex:%d mv:%d misc:%d imb:%d pmb:%d smb:%d d:%c ref:",
                     h->fenc->i_input_number, h->i_coded_frame, c_type, h->fenc->i_duration, h->fenc->i_cpb_duration,
                     h->fdec->f_avg_qp_rc, fs->i_tex_bits, fs->i_mv_bits, fs->i_misc_bits, fs->i_mb_count_i,
                     fs->i_mb_count_p, fs->i_mb_count_skip, c_direct) >= 0;

    if (h->sh.i_type != OVRA_SLICE_TYPE_I)
    {
        const ovra_ratecontrol_entry_t *rce = rc->cur_entry;
        // ovra_ratecontrol_stats_ref_order may have sorted this pass's list by the counts it read,
        // so new counts could belong to another order. With more than one reference the counts
        // read are therefore passed on unchanged.
        if (h->param.rc.b_stat_read && rce && rce->ref_used > 1)
            for (int i = 0; i < rce->ref_used && ok; i++)
                ok = fprintf(f, "%d ", rce->ref_count[i]) >= 0;
        else
            for (int i = 0; i < h->i_ref0 && ok; i++)
            {
                // In interlaced coding a reference has two field entries: reference 1 adds up
                // entries 2 and 3. Otherwise the index is used as it is.
                int n = fs->i_mb_count_ref[0][i << h->param.b_interlaced];
                if (h->param.b_interlaced)
                    n += fs->i_mb_count_ref[0][(i << 1) + 1];
                ok = fprintf(f, "%d ", n) >= 0;
            }
    }
    if (ok && h->sh.i_type == OVRA_SLICE_TYPE_P && h->fenc->weights[0][0].weightfn)
        ok = fprintf(f, "w:%d,%d,%d", h->fenc->weights[0][0].i_denom, h->fenc->weights[0][0].i_scale,
                     h->fenc->weights[0][0].i_offset) >= 0;
    if (ok)
        ok = fprintf(f, ";\n") >= 0;

    if (ok && rc->p_mbtree_stat_file_out && h->fenc->b_reference)
    {
        uint8_t slice_type = (uint8_t)h->sh.i_type;
        for (int i = 0; i < rc->mb_count; i++)
        {
            // The offset is stored as a 16-bit number in steps of 1/256, with its bytes swapped.
            // An offset of 1.5 becomes 384, or 0x0180, and is stored as 0x8001;
            // ovra_ratecontrol_mbtree_read reverses both steps.
            int16_t v = (int16_t)(h->fenc->qp_offset[i] * 256.0f);
            uint16_t u = (uint16_t)v;
            rc->mbtree_buf[0][i] = (uint16_t)((u >> 8) | (u << 8));
        }
        // The slice type goes first because the reader uses it to match a record to its frame.
        ok = fwrite(&slice_type, 1, 1, rc->p_mbtree_stat_file_out) == 1 &&
             fwrite(rc->mbtree_buf[0], sizeof(uint16_t), rc->mb_count, rc->p_mbtree_stat_file_out) ==
                 (size_t)rc->mb_count;
    }
    if (!ok)
    {
        ovra_log(h, OVRA_LOG_ERROR, "ratecontrol_end: stats file could not be written to\n");
        return -1;
    }
    return 0;
}

/* ---- use of the statistics --------------------------------------------------- */

int ovra_ratecontrol_stats_slice_type(ovra_encoder_t *h, int frame_num)
{
    ovra_ratecontrol_t *rc = h->rc;
    ovra_param_t *p = &h->param;
    if (!p->rc.b_stat_read)
        return OVRA_TYPE_AUTO;
    if (frame_num < rc->num_entries)
        return rc->entries[frame_num].frame_type;

    const ovra_run_stats_t *rs = &h->stats.run_stats;
    // One above the average QP of the P frames coded so far: a sum of 250 over 10 frames gives 26.
    // With no P frame yet, 24 is used.
    int qp = rs->i_frame_count[OVRA_SLICE_TYPE_P] == 0
                 ? 24
                 : (int)(rs->f_frame_qp[OVRA_SLICE_TYPE_P] / rs->i_frame_count[OVRA_SLICE_TYPE_P] + 1);
    qp = ovra_clip3(qp, 0, 51);
    int const_p = qp;
    // The ratios apply to qscales, not to QPs, hence the conversion there and back; adding 0.5
    // rounds to the nearest QP.
    int const_i = ovra_clip3((int)(ovra_qscale_to_qp(ovra_qp_to_qscale(qp) / fabs(p->rc.f_ip_ratio)) + 0.5), 0, 51);
    int const_b = ovra_clip3((int)(ovra_qscale_to_qp(ovra_qp_to_qscale(qp) * fabs(p->rc.f_pb_ratio)) + 0.5), 0, 51);

    ovra_log(h, OVRA_LOG_ERROR, "2nd pass has more frames than 1st pass (%d)\n", rc->num_entries);
    ovra_log(h, OVRA_LOG_ERROR, "continuing anyway, at constant QP=%d\n", qp);
    if (p->i_b_adapt)
        ovra_log(h, OVRA_LOG_ERROR, "disabling adaptive B-frames\n");

    // Every context that has rate control is switched, or frames in other threads would go on
    // asking for entries that do not exist.
    for (int i = 0; i <= OVRA_THREAD_MAX; i++)
    {
        ovra_encoder_t *t = h->thread[i];
        if (!t || !t->rc)
            continue;
        t->rc->b_one_pass = 0;
        t->rc->b_two_pass = 0;
        t->rc->const_qp[OVRA_SLICE_TYPE_P] = const_p;
        t->rc->const_qp[OVRA_SLICE_TYPE_I] = const_i;
        t->rc->const_qp[OVRA_SLICE_TYPE_B] = const_b;
        t->param.rc.i_qp_constant = qp;
        t->param.rc.i_rc_method = OVRA_RC_CQP;
        t->param.rc.b_stat_read = 0;
        t->param.i_b_adapt = 0;
        t->param.i_scenecut = 0;
        t->param.rc.b_mbtree = 0;
        if (t->param.i_bframes > 1)
            t->param.i_bframes = 1;
    }
    if (h != h->thread[0])
    {
        /* the calling context may be the lookahead's: keep it in step too */
        rc->b_one_pass = rc->b_two_pass = 0;
        p->rc.i_qp_constant = qp;
        p->rc.i_rc_method = OVRA_RC_CQP;
        p->rc.b_stat_read = 0;
        p->i_b_adapt = 0;
        p->i_scenecut = 0;
        p->rc.b_mbtree = 0;
        if (p->i_bframes > 1)
            p->i_bframes = 1;
    }
    return OVRA_TYPE_AUTO;
}

// Sorts the reference list by how often the first pass used each reference, most used first, and
// leaves reference 0 in place. Counts of 50, 10 and 30 give the order 0, 2, 1. Returns -1 and
// changes nothing when the entry's number of references differs from the list's.
int ovra_ratecontrol_stats_ref_order(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    ovra_ratecontrol_entry_t *rce = rc->cur_entry;
    if (!rce || rce->ref_used != h->i_ref0 || h->i_ref0 > 16)
        return -1;

    // List, counts and weights are copied first, because the loop below overwrites the originals
    // while it still picks from them.
    ovra_frame_t *list[16];
    int counts[16];
    ovra_weight_t weights[16][3];
    const int n = h->i_ref0;
    for (int i = 0; i < n; i++)
    {
        list[i] = h->ref_list0[i];
        counts[i] = rce->ref_count[i];
        memcpy(weights[i], h->fenc->weights[i], sizeof(weights[i]));
    }
    for (int i = 1; i < 16 && i < OVRA_FRAME_REF_MAX; i++)
        memset(h->fenc->weights[i], 0, sizeof(h->fenc->weights[i]));

    for (int r = 1; r < n; r++)
    {
        int best = -1, best_idx = 1;
        for (int i = 1; i < n; i++)
        {
            // A duplicate is held back while the place before it holds the same frame, so that
            // other references come between the two.
            if (list[i]->b_duplicate && list[i]->i_input_number == h->ref_list0[r - 1]->i_input_number)
                continue;
            // The strict comparison lets the lower index win a tie. A reference once placed gets
            // -1, below any count that the parser accepts.
            if (counts[i] > best)
            {
                best = counts[i];
                best_idx = i;
            }
        }
        counts[best_idx] = -1;
        h->ref_list0[r] = list[best_idx];
        // The weight moves along with its reference, as it was made for that frame and not for the
        // position.
        memcpy(h->fenc->weights[r], weights[best_idx], sizeof(weights[best_idx]));
    }
    return 0;
}

void ovra_ratecontrol_apply_stats_weights(ovra_encoder_t *h, ovra_frame_t *frame)
{
    ovra_ratecontrol_entry_t *rce = ovra_ratecontrol_entry(h, frame->i_input_number);
    if (h->param.analyse.i_weightp <= 0 || !rce || rce->w_denom < 0)
        return;
    ovra_weight_t *w = &frame->weights[0][0];
    w->i_denom = rce->w_denom;
    w->i_scale = rce->w_scale;
    w->i_offset = rce->w_offset;
    // The cache is set up from the three values, so this has to follow their assignment.
    h->mc.weight_cache_setup(h, w);
}

// Loads a reference frame's offsets. Records may stand in another order than the calls, so one
// record of another slice type can be kept back. If a P record comes before the B record wanted, P
// goes to buffer 0 and B to buffer 1; B is used now, and the next call takes P from buffer 0
// without reading.
int ovra_ratecontrol_mbtree_read(ovra_encoder_t *h, ovra_frame_t *frame)
{
    ovra_ratecontrol_t *rc = h->rc;
    ovra_ratecontrol_entry_t *rce = ovra_ratecontrol_entry(h, frame->i_input_number);

    /* past the statistics' end the frame is coded at constant QP: AQ alone */
    if (!rce || !rce->b_reference || !rc->p_mbtree_stat_file_in)
    {
        ovra_ratecontrol_aq_frame(h, frame);
        return 0;
    }
    if (rc->mbtree_buf_pos < 0)
    {
        uint8_t i_type = 0xff;
        do
        {
            rc->mbtree_buf_pos++;
            // Without B-pyramid the second buffer is absent, so the first record has to match
            // already.
            if (rc->mbtree_buf_pos > 1 || !rc->mbtree_buf[rc->mbtree_buf_pos])
            {
                ovra_log(h, OVRA_LOG_ERROR, "MB-tree frametype %d doesn't match actual frametype %d.\n", i_type,
                         rce->slice_type);
                return -1;
            }
            if (fread(&i_type, 1, 1, rc->p_mbtree_stat_file_in) != 1 ||
                fread(rc->mbtree_buf[rc->mbtree_buf_pos], sizeof(uint16_t), rc->mb_count,
                      rc->p_mbtree_stat_file_in) != (size_t)rc->mb_count)
            {
                ovra_log(h, OVRA_LOG_ERROR, "Incomplete MB-tree stats file.\n");
                return -1;
            }
            if (i_type != rce->slice_type && rc->mbtree_buf_pos == 1)
            {
                ovra_log(h, OVRA_LOG_ERROR, "MB-tree frametype %d doesn't match actual frametype %d.\n", i_type,
                         rce->slice_type);
                return -1;
            }
        } while (i_type != rce->slice_type);
    }
    const uint16_t *buf = rc->mbtree_buf[rc->mbtree_buf_pos];
    for (int i = 0; i < rc->mb_count; i++)
    {
        // Swaps the bytes back and scales: 0x8001 becomes 0x0180, which is 384 or an offset of
        // 1.5.
        int16_t v = (int16_t)(uint16_t)((buf[i] >> 8) | (buf[i] << 8));
        frame->qp_offset[i] = v * (1.0f / 256.0f);
        if (h->frames.b_have_lowres)
            frame->inv_qscale_factor[i] = ovra_exp2fix8(frame->qp_offset[i]);
    }
    // Releases the buffer just used: from 1 the record kept back in 0 is next, from 0 the position
    // returns to empty.
    rc->mbtree_buf_pos--;
    return 0;
}

/* ---- close ------------------------------------------------------------------------ */

static void finish_file(ovra_encoder_t *h, FILE **f, char **tmpname, const char *final_name)
{
    if (!*f)
        return;
    ovra_ratecontrol_t *rc = h->rc;
    // This has to be asked before fclose, since it needs the open file. Output that went to a pipe
    // or a device is not renamed.
    int b_regular = ovra_ratecontrol_file_is_regular(*f);
    int b_failed = fclose(*f) != 0;
    *f = NULL;
    // fclose writes out what is still buffered, so its failure means an incomplete file, which
    // keeps its temporary name. The same holds when fewer frames were coded than the statistics
    // read have entries: the earlier file is then left as it was.
    if (b_failed)
        ovra_log(h, OVRA_LOG_ERROR, "failed to write \"%s\"\n", *tmpname);
    else if (b_regular && h->i_coded_frame >= rc->num_entries && final_name)
    {
        /* a device or a pipe under the final name stays what it is */
        struct stat st;
        if (!stat(final_name, &st) && !S_ISREG(st.st_mode))
        {
            ovra_log(h, OVRA_LOG_ERROR, "failed to rename \"%s\" to \"%s\": not a regular file\n", *tmpname,
                     final_name);
            return;
        }
        // The old file is removed first so that the name is free. If the rename fails, the new
        // data is still there under the temporary name.
        unlink(final_name);
        if (rename(*tmpname, final_name) != 0)
            ovra_log(h, OVRA_LOG_ERROR, "failed to rename \"%s\" to \"%s\"\n", *tmpname, final_name);
    }
}

// Both outputs are finished before the names are released, because finish_file uses the names for
// the rename and its messages.
void ovra_ratecontrol_stats_close(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    finish_file(h, &rc->p_stat_file_out, &rc->psz_stat_file_tmpname, h->param.rc.psz_stat_out);
    finish_file(h, &rc->p_mbtree_stat_file_out, &rc->psz_mbtree_stat_file_tmpname, rc->psz_mbtree_stat_file_name);
    ovra_free(rc->psz_stat_file_tmpname);
    ovra_free(rc->psz_mbtree_stat_file_tmpname);
    ovra_free(rc->psz_mbtree_stat_file_name);
    // Cleared together with the file handles, so that rc keeps no pointer to released memory.
    rc->psz_stat_file_tmpname = rc->psz_mbtree_stat_file_tmpname = rc->psz_mbtree_stat_file_name = NULL;
    if (rc->p_mbtree_stat_file_in)
        fclose(rc->p_mbtree_stat_file_in);
    rc->p_mbtree_stat_file_in = NULL;
}
