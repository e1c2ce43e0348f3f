/*
 * set.cpp: sequence and picture parameter sets, SEI messages, filler data
 * and the level table with its checks.
 *
 * The writers produce RBSP bits through a bit writer; the NAL units around
 * them are opened and closed by their callers.
 */
#include "common/common.h"
#include "encoder/set.h"

#include <inttypes.h>
#include <math.h>

// Builds H.264 parameter sets, SEI messages and filler data, and checks the chosen settings
// against a table of level limits. The setup functions turn the encoder parameters into SPS and
// PPS records, and the write functions serialise those records in the bit order the standard
// fixes. The SPS must be set up before the PPS, which copies its id, and its HRD fields must be
// filled before it is written. The level check and the buffering and timing SEI messages read the
// same SPS, so the signalled field lengths and the written fields have to agree. This table is
// ended by a row whose level_idc is 0.
const ovra_level_t ovra_levels[] =
{
    { 10,   1485,    99,   152064,     64,    175,  64, 64,  0, 2, 0, 0, 1 },
    { 11,   3000,   396,   345600,    192,    500, 128, 64,  0, 2, 0, 0, 1 },
    { 12,   6000,   396,   912384,    384,   1000, 128, 64,  0, 2, 0, 0, 1 },
    { 13,  11880,   396,   912384,    768,   2000, 128, 64,  0, 2, 0, 0, 1 },
    { 20,  11880,   396,   912384,   2000,   2000, 128, 64,  0, 2, 0, 0, 1 },
    { 21,  19800,   792,  1824768,   4000,   4000, 256, 64,  0, 2, 0, 0, 0 },
    { 22,  20250,  1620,  3110400,   4000,   4000, 256, 64,  0, 2, 0, 0, 0 },
    { 30,  40500,  1620,  3110400,  10000,  10000, 256, 32, 22, 2, 0, 1, 0 },
    { 31, 108000,  3600,  6912000,  14000,  14000, 512, 16, 60, 4, 1, 1, 0 },
    { 32, 216000,  5120,  7864320,  20000,  20000, 512, 16, 60, 4, 1, 1, 0 },
    { 40, 245760,  8192, 12582912,  20000,  25000, 512, 16, 60, 4, 1, 1, 0 },
    { 41, 245760,  8192, 12582912,  50000,  62500, 512, 16, 24, 2, 1, 1, 0 },
    { 42, 522240,  8704, 13369344,  50000,  62500, 512, 16, 24, 2, 1, 1, 1 },
    { 50, 589824, 22080, 42393600, 135000, 135000, 512, 16, 24, 2, 1, 1, 1 },
    { 51, 983040, 36864, 70778880, 240000, 240000, 512, 16, 24, 2, 1, 1, 1 },
    { 0,       0,     0,        0,      0,      0,   0,  0,  0, 0, 0, 0, 0 },
};

// Linear search that stops at the matching row or at the terminator, so the result is never null.
// The terminator's limits are zero, so an unknown level makes ovra_level_check fail on frame size
// for any real picture.
const ovra_level_t *ovra_level_find(int i_level_idc)
{
    const ovra_level_t *l = ovra_levels;
    while (l->level_idc != 0 && l->level_idc != i_level_idc)
        l++;
    return l;
}

/* ---- scaling lists ------------------------------------------------------- */

static const uint8_t cqm_flat16[64] =
{
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
};

/* The frame zigzag scans as positions of the transposed layout (4x + y). */
static const uint8_t zigzag4x4_transposed[16] =
{
    0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15,
};
// Entries are 8x + y: the second scan position, x = 1 and y = 0, is stored as 8. Indexing a
// transposed list through this table yields its values in normal zigzag order.
static const uint8_t zigzag8x8_transposed[64] =
{
     0,  8,  1,  2,  9, 16, 24, 17, 10,  3,  4, 11, 18, 25, 32, 40,
    33, 26, 19, 12,  5,  6, 13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
    28, 21, 14,  7, 15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
    23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
};

// The fallback lists an H.264 decoder uses when none are sent. Even indices are intra and odd ones
// inter; indices 0 to 3 are 4x4 and the rest 8x8.
static const uint8_t *default_list(int idx)
{
    switch (idx)
    {
    case 0: case 2: return ovra_cqm_jvt4i;
    case 1: case 3: return ovra_cqm_jvt4p;
    case 4: return ovra_cqm_jvt8i;
    default: return ovra_cqm_jvt8p;
    }
}

// Transposes an n x n list in place. The inner loop starts right of the diagonal so that each pair
// is swapped once; visiting both halves would swap everything back.
void ovra_cqm_transpose(uint8_t *list, int n)
{
    for (int y = 0; y < n; y++)
        for (int x = y + 1; x < n; x++)
        {
            uint8_t t = list[y * n + x];
            list[y * n + x] = list[x * n + y];
            list[x * n + y] = t;
        }
}

// Length in bits of the signed Exp-Golomb code of v. x is the code number plus one and n its bit
// length, giving n - 1 leading zeros and n further bits. For v = 0, x is 1 and the size is 1; for
// v = -16, x is 33, n is 6 and the size is 11.
static int se_size(int v)
{
    unsigned x = v > 0 ? 2u * (unsigned)v : 1u - 2u * (unsigned)v;
    int n = 0;
    while (x >> n)
        n++;
    return 2 * n - 1;
}

// Writes one list in the shortest of four forms: a 0 flag when it equals what the decoder falls
// back to, a code for the default list, deltas cut short where a run begins, or the full set of
// deltas. The PPS must already have gone through ovra_pps_setup.
void ovra_scaling_list_write(ovra_bitstream_t *s, ovra_pps_t *pps, int idx)
{
    const int len = idx < 4 ? 16 : 64;
    const uint8_t *zigzag = idx < 4 ? zigzag4x4_transposed : zigzag8x8_transposed;
    const uint8_t *list = pps->scaling_list[idx];
    const uint8_t *def = default_list(idx);
    // An absent chroma list inherits the luma list of the same intra or inter kind, which is why
    // lists 0 and 1 must be sent before 2 and 3. The other lists fall back to the standard's
    // defaults.
    const uint8_t *fallback = idx == 2 ? pps->scaling_list[0] : idx == 3 ? pps->scaling_list[1] : def;

    if (!memcmp(list, fallback, len))
    {
        ovra_bs_write1(s, 0);
        return;
    }
    ovra_bs_write1(s, 1);
    if (!memcmp(list, def, len))
    {
        // The decoder starts from a scale of 8, so a first delta of -8 makes the next scale 0,
        // which at the first position selects the default list.
        ovra_bs_write_se(s, -8);
        return;
    }

    /* the list ends with a run of equal values from scan position q on;
     * after the run's first value the decoder can repeat it by itself */
    int run_value = list[zigzag[len - 1]];
    int q = len - 1;
    // Walks back to q, the first scan position of the final run. A list of equal values ends with
    // q = 0, and one with no repetition at the end keeps q = len - 1.
    while (q > 0 && list[zigzag[q - 1]] == run_value)
        q--;
    int p = q + 1;
    int i_end = len;
    // Each repeated value would cost a one-bit zero delta, so stopping early pays when at least as
    // many remain as the stop code takes. A 4x4 list of sixteen 20s has q = 0 and p = 1: 15 values
    // remain against 11 bits for -20, so the list is cut after its first value.
    if (p < len && len - p >= se_size((int8_t)-run_value))
        i_end = p;

    int prev = 8;
    for (int j = 0; j < i_end; j++)
    {
        int v = list[zigzag[j]];
        // Deltas are taken modulo 256 by the decoder, so the cast to int8_t keeps them in the
        // legal range without changing the result. Going from 10 to 200 is sent as -66, and 10 -
        // 66 + 256 gives 200.
        ovra_bs_write_se(s, (int8_t)(v - prev));
        prev = v;
    }
    // This delta brings the next scale to 0 modulo 256, which after the first position tells the
    // decoder to repeat the last value to the end. It relies on list entries being nonzero, as a
    // zero entry would be read as this stop signal.
    if (i_end < len)
        ovra_bs_write_se(s, (int8_t)-run_value);
}

/* ---- SPS ------------------------------------------------------------------ */

void ovra_sps_setup(ovra_sps_t *sps, int i_id, ovra_param_t *param)
{
    // Constant QP 0 is what selects lossless coding here. The transform bypass flag it sets is
    // written only for profiles of 100 and up, so the profile must rise with it.
    const int b_lossless = param->rc.i_rc_method == OVRA_RC_CQP && param->rc.i_qp_constant == 0;
    const int b_interlaced = param->b_interlaced;

    sps->i_id = i_id;
    sps->b_qpprime_y_zero_transform_bypass = b_lossless;

    // Tests run from the most demanding tool down, so the first match is the lowest of these
    // profiles that covers the settings: 244 High 4:4:4 Predictive, 100 High, 77 Main, 66
    // Baseline.
    if (b_lossless)
        sps->i_profile_idc = 244;
    else if (param->analyse.b_8x8dct || param->i_cqm_preset != OVRA_CQM_FLAT)
        sps->i_profile_idc = 100;
    else if (param->b_cabac || param->i_bframes > 0 || b_interlaced || param->analyse.i_weightp > 0)
        sps->i_profile_idc = 77;
    else
        sps->i_profile_idc = 66;

    sps->i_level_idc = param->i_level_idc;
    sps->b_constraint_set0 = sps->i_profile_idc == 66;
    sps->b_constraint_set1 = sps->i_profile_idc <= 77;
    sps->b_constraint_set2 = 0;

    // Finds the smallest n from 4 to 10 with 2^n above the keyframe interval, then adds a spare
    // bit. An interval of 250 gives n = 8 and a 9-bit frame_num. Starting at 4 also keeps the
    // field above the syntax's minimum of 4 bits.
    int n = 4;
    while ((1 << n) <= param->i_keyint && n < 10)
        n++;
    sps->i_log2_max_frame_num = n + 1;
    sps->i_poc_type = 0;
    /* A decoder recovers a POC from its low bits and the POC of the previous
     * reference picture in coding order, so each picture must stay less than
     * half the low-bit range from that one.  Keyframes reset the POC and
     * bound that distance by the keyframe interval, but intra refresh has
     * no keyframes after the first: there the P after a group of B-frames
     * lies up to one and a half groups from the B reference before it,
     * however long the interval. */
    int n_poc = n;
    // With 16 B-frames the range must exceed 34, so n_poc reaches at least 6 and the POC field 8
    // bits. The cap of 14 keeps the field within the 16 bits the syntax allows.
    if (param->b_intra_refresh)
        while ((1 << n_poc) <= 2 * (param->i_bframes + 1) && n_poc < 14)
            n_poc++;
    sps->i_log2_max_poc_lsb = n_poc + 2;
    sps->b_delta_pic_order_always_zero = 0;
    sps->i_offset_for_non_ref_pic = 0;
    sps->i_offset_for_top_to_bottom_field = 0;
    sps->i_num_ref_frames_in_poc_cycle = 0;

    sps->b_vui = 1;
    sps->b_gaps_in_frame_num_value_allowed = 0;
    sps->i_mb_width = (param->i_width + 15) / 16;
    sps->i_mb_height = (param->i_height + 15) / 16;
    // A field holds half the macroblock rows, so an interlaced frame needs an even number of them.
    // 45 rows become 46, and the added row is removed again by the bottom crop.
    if (b_interlaced)
        sps->i_mb_height = (sps->i_mb_height + 1) & ~1;
    sps->b_frame_mbs_only = !b_interlaced;
    sps->b_mb_adaptive_frame_field = b_interlaced;
    sps->b_direct8x8_inference = 1;

    sps->crop.i_left = 0;
    sps->crop.i_top = 0;
    sps->crop.i_right = sps->i_mb_width * 16 - param->i_width;
    // The bottom crop is kept in lines of one field when interlaced. For 1080 lines coded as 1088
    // it is 8 in a progressive stream and 4 in an interlaced one; ovra_sps_write then halves it
    // for 4:2:0 chroma.
    sps->crop.i_bottom = (sps->i_mb_height * 16 - param->i_height) >> b_interlaced;
    sps->b_crop = sps->crop.i_right || sps->crop.i_bottom;

    sps->vui.b_aspect_ratio_info_present = 0;
    if (param->vui.i_sar_width > 0 && param->vui.i_sar_height > 0)
    {
        sps->vui.b_aspect_ratio_info_present = 1;
        sps->vui.i_sar_width = param->vui.i_sar_width;
        sps->vui.i_sar_height = param->vui.i_sar_height;
    }

    // Setting 0 leaves overscan out of the stream, 2 sets the overscan flag, and other nonzero
    // settings send it cleared.
    sps->vui.b_overscan_info_present = param->vui.i_overscan != 0;
    if (sps->vui.b_overscan_info_present)
        sps->vui.b_overscan_info = param->vui.i_overscan == 2;

    // Values above the ranges accepted here fall back to the standard's code for unspecified: 5
    // for the video format and 2 for the three colour fields. Those same codes decide below
    // whether the optional fields are sent at all.
    sps->vui.i_vidformat = param->vui.i_videoformat <= 5 ? param->vui.i_videoformat : 5;
    sps->vui.b_fullrange = param->vui.b_fullrange != 0;
    sps->vui.i_colorprim = param->vui.i_colorprim <= 9 ? param->vui.i_colorprim : 2;
    sps->vui.i_transfer = param->vui.i_transfer <= 11 ? param->vui.i_transfer : 2;
    sps->vui.i_colmatrix = param->vui.i_colormatrix <= 9 ? param->vui.i_colormatrix : 2;
    sps->vui.b_color_description_present = sps->vui.i_colorprim != 2 || sps->vui.i_transfer != 2 ||
                                          sps->vui.i_colmatrix != 2;
    sps->vui.b_signal_type_present = sps->vui.i_vidformat != 5 || sps->vui.b_fullrange ||
                                     sps->vui.b_color_description_present;

    sps->vui.b_chroma_loc_info_present = param->vui.i_chromaloc != 0;
    if (sps->vui.b_chroma_loc_info_present)
    {
        sps->vui.i_chroma_loc_top = param->vui.i_chromaloc;
        sps->vui.i_chroma_loc_bottom = param->vui.i_chromaloc;
    }

    sps->vui.b_timing_info_present = param->i_timebase_num > 0 && param->i_timebase_den > 0;
    if (sps->vui.b_timing_info_present)
    {
        sps->vui.i_num_units_in_tick = (uint32_t)param->i_timebase_num;
        // H.264 counts ticks in fields, two per frame, hence the doubling. A timebase of 1/25
        // becomes 1 over 50, which a decoder reads as 25 frames per second when the rate is fixed.
        sps->vui.i_time_scale = (uint32_t)param->i_timebase_den * 2;
        sps->vui.b_fixed_frame_rate = !param->b_vfr_input;
    }

    /* the HRD values themselves are filled by rate control */
    sps->vui.b_nal_hrd_parameters_present = param->i_nal_hrd != OVRA_NAL_HRD_NONE;
    sps->vui.b_vcl_hrd_parameters_present = 0;
    sps->vui.b_pic_struct_present = param->b_pic_struct;

    // Plain B-frames need one picture held back for reordering; a pyramid, where B-frames are
    // themselves references, needs two.
    sps->vui.i_num_reorder_frames = param->i_b_pyramid ? 2 : param->i_bframes ? 1 : 0;
    // The decoder buffer must hold the references as well as the reordered pictures, with 4 as the
    // minimum for a pyramid and 16 as the upper bound. With 3 reference frames and a strict
    // pyramid the buffer is 4, and one less, 3, is declared as the reference count.
    int b = param->i_b_pyramid ? 4 : sps->vui.i_num_reorder_frames + 1;
    sps->vui.i_max_dec_frame_buffering = OVRA_MIN(OVRA_MAX(param->i_frameref, b), 16);
    sps->i_num_ref_frames = sps->vui.i_max_dec_frame_buffering - (param->i_b_pyramid == OVRA_B_PYRAMID_STRICT);

    sps->vui.b_bitstream_restriction = 1;
    sps->vui.b_motion_vectors_over_pic_boundaries = 1;
    sps->vui.i_max_bytes_per_pic_denom = 0;
    sps->vui.i_max_bits_per_mb_denom = 0;
    // Number of bits for a vector component in quarter pixels, the bound being 2^length. A range
    // of 512 pixels gives 2048 quarter pixels, log2 of 2047 is just under 11, and the result is
    // 11. The first branch keeps the logarithm away from zero and negative arguments.
    int i_mv_length = 4 * param->analyse.i_mv_range <= 1
                          ? 1
                          : (int)floorf(log2f((float)(4 * param->analyse.i_mv_range - 1))) + 1;
    sps->vui.i_log2_max_mv_length_horizontal = i_mv_length;
    sps->vui.i_log2_max_mv_length_vertical = i_mv_length;
}

/* The sample aspect ratios of the first rows of the standard's table. */
static const struct { int w, h; } sar_table[13] =
{
    { 1, 1 }, { 12, 11 }, { 10, 11 }, { 16, 11 }, { 40, 33 }, { 24, 11 }, { 20, 11 },
    { 32, 11 }, { 80, 33 }, { 18, 11 }, { 15, 11 }, { 64, 33 }, { 160, 99 },
};

// Writes the HRD parameters with a single rate and buffer entry, so i_cpb_cnt has to be 1 for the
// syntax to match. The stored lengths and values are real ones and get their minus 1 here, so they
// must be at least 1; the time offset length has no such offset and may be 0.
static void hrd_write(ovra_bitstream_t *s, ovra_sps_t *sps)
{
    ovra_bs_write_ue_big(s, sps->vui.hrd.i_cpb_cnt - 1);
    ovra_bs_write(s, 4, sps->vui.hrd.i_bit_rate_scale);
    ovra_bs_write(s, 4, sps->vui.hrd.i_cpb_size_scale);
    ovra_bs_write_ue_big(s, sps->vui.hrd.i_bit_rate_value - 1);
    ovra_bs_write_ue_big(s, sps->vui.hrd.i_cpb_size_value - 1);
    ovra_bs_write1(s, sps->vui.hrd.b_cbr_hrd);
    ovra_bs_write(s, 5, sps->vui.hrd.i_initial_cpb_removal_delay_length - 1);
    ovra_bs_write(s, 5, sps->vui.hrd.i_cpb_removal_delay_length - 1);
    ovra_bs_write(s, 5, sps->vui.hrd.i_dpb_output_delay_length - 1);
    ovra_bs_write(s, 5, sps->vui.hrd.i_time_offset_length);
}

// Serialises the SPS in the exact syntax order. A decoder has no markers to resynchronise on, so a
// field added, dropped or moved shifts the meaning of everything after it, and each presence flag
// must agree with whether its fields follow.
void ovra_sps_write(ovra_bitstream_t *s, ovra_sps_t *sps)
{
    ovra_bs_realign(s);
    ovra_bs_write(s, 8, sps->i_profile_idc);
    ovra_bs_write1(s, sps->b_constraint_set0);
    ovra_bs_write1(s, sps->b_constraint_set1);
    ovra_bs_write1(s, sps->b_constraint_set2);
    ovra_bs_write(s, 5, 0);
    ovra_bs_write(s, 8, sps->i_level_idc);
    ovra_bs_write_ue_big(s, sps->i_id);

    // Profiles below 100 have no such fields and their decoders would misread them. The matrix
    // flag is 0 because scaling lists travel in the PPS, which is also what makes the default
    // lists the fallback for the PPS lists.
    if (sps->i_profile_idc >= 100)
    {
        ovra_bs_write_ue_big(s, 1);     /* chroma_format_idc: 4:2:0 */
        ovra_bs_write_ue_big(s, 0);     /* bit_depth_luma_minus8 */
        ovra_bs_write_ue_big(s, 0);     /* bit_depth_chroma_minus8 */
        ovra_bs_write1(s, sps->b_qpprime_y_zero_transform_bypass);
        ovra_bs_write1(s, 0);           /* seq_scaling_matrix_present_flag */
    }

    ovra_bs_write_ue_big(s, sps->i_log2_max_frame_num - 4);
    ovra_bs_write_ue_big(s, sps->i_poc_type);
    if (sps->i_poc_type == 0)
        ovra_bs_write_ue_big(s, sps->i_log2_max_poc_lsb - 4);
    else if (sps->i_poc_type == 1)
    {
        ovra_bs_write1(s, sps->b_delta_pic_order_always_zero);
        ovra_bs_write_se(s, sps->i_offset_for_non_ref_pic);
        ovra_bs_write_se(s, sps->i_offset_for_top_to_bottom_field);
        ovra_bs_write_ue_big(s, sps->i_num_ref_frames_in_poc_cycle);
        for (int i = 0; i < sps->i_num_ref_frames_in_poc_cycle; i++)
            ovra_bs_write_se(s, sps->i_offset_for_ref_frame[i]);
    }

    ovra_bs_write_ue_big(s, sps->i_num_ref_frames);
    ovra_bs_write1(s, sps->b_gaps_in_frame_num_value_allowed);
    ovra_bs_write_ue_big(s, sps->i_mb_width - 1);
    // The syntax counts rows of a field when field or MBAFF coding is possible. 68 frame rows are
    // written as 67 for progressive and as 33 for interlaced; ovra_sps_setup made the count even
    // so the halving is exact.
    ovra_bs_write_ue_big(s, (sps->b_frame_mbs_only ? sps->i_mb_height : sps->i_mb_height / 2) - 1);
    ovra_bs_write1(s, sps->b_frame_mbs_only);
    if (!sps->b_frame_mbs_only)
        ovra_bs_write1(s, sps->b_mb_adaptive_frame_field);
    ovra_bs_write1(s, sps->b_direct8x8_inference);

    ovra_bs_write1(s, sps->b_crop);
    if (sps->b_crop)
    {
        // With 4:2:0 chroma the crop unit is two luma samples, so an odd crop loses its last
        // sample in the halving. A crop of 8 lines is written as 4.
        ovra_bs_write_ue_big(s, sps->crop.i_left / 2);
        ovra_bs_write_ue_big(s, sps->crop.i_right / 2);
        ovra_bs_write_ue_big(s, sps->crop.i_top / 2);
        ovra_bs_write_ue_big(s, sps->crop.i_bottom / 2);
    }

    ovra_bs_write1(s, sps->b_vui);
    if (sps->b_vui)
    {
        ovra_bs_write1(s, sps->vui.b_aspect_ratio_info_present);
        if (sps->vui.b_aspect_ratio_info_present)
        {
            // 255 is the escape that announces an explicit ratio. A match in the table replaces it
            // with the row number plus one, as idc 0 means unspecified. The comparison is exact:
            // 12:11 is sent as 2, but 24:22 is sent in full.
            int i_idc = 255;
            for (int i = 0; i < 13; i++)
                if (sar_table[i].w == sps->vui.i_sar_width && sar_table[i].h == sps->vui.i_sar_height)
                {
                    i_idc = i + 1;
                    break;
                }
            ovra_bs_write(s, 8, i_idc);
            if (i_idc == 255)
            {
                ovra_bs_write(s, 16, sps->vui.i_sar_width & 0xffff);
                ovra_bs_write(s, 16, sps->vui.i_sar_height & 0xffff);
            }
        }

        ovra_bs_write1(s, sps->vui.b_overscan_info_present);
        if (sps->vui.b_overscan_info_present)
            ovra_bs_write1(s, sps->vui.b_overscan_info);

        ovra_bs_write1(s, sps->vui.b_signal_type_present);
        if (sps->vui.b_signal_type_present)
        {
            ovra_bs_write(s, 3, sps->vui.i_vidformat);
            ovra_bs_write1(s, sps->vui.b_fullrange);
            ovra_bs_write1(s, sps->vui.b_color_description_present);
            if (sps->vui.b_color_description_present)
            {
                ovra_bs_write(s, 8, sps->vui.i_colorprim);
                ovra_bs_write(s, 8, sps->vui.i_transfer);
                ovra_bs_write(s, 8, sps->vui.i_colmatrix);
            }
        }

        ovra_bs_write1(s, sps->vui.b_chroma_loc_info_present);
        if (sps->vui.b_chroma_loc_info_present)
        {
            ovra_bs_write_ue_big(s, sps->vui.i_chroma_loc_top);
            ovra_bs_write_ue_big(s, sps->vui.i_chroma_loc_bottom);
        }

        ovra_bs_write1(s, sps->vui.b_timing_info_present);
        if (sps->vui.b_timing_info_present)
        {
            ovra_bs_write32(s, sps->vui.i_num_units_in_tick);
            ovra_bs_write32(s, sps->vui.i_time_scale);
            ovra_bs_write1(s, sps->vui.b_fixed_frame_rate);
        }

        ovra_bs_write1(s, sps->vui.b_nal_hrd_parameters_present);
        if (sps->vui.b_nal_hrd_parameters_present)
            hrd_write(s, sps);
        // Both HRD kinds would be written from the same vui.hrd values. ovra_sps_setup leaves the
        // VCL flag at 0.
        ovra_bs_write1(s, sps->vui.b_vcl_hrd_parameters_present);
        if (sps->vui.b_vcl_hrd_parameters_present)
            hrd_write(s, sps);
        if (sps->vui.b_nal_hrd_parameters_present || sps->vui.b_vcl_hrd_parameters_present)
            ovra_bs_write1(s, 0);       /* low_delay_hrd_flag */

        ovra_bs_write1(s, sps->vui.b_pic_struct_present);
        ovra_bs_write1(s, sps->vui.b_bitstream_restriction);
        if (sps->vui.b_bitstream_restriction)
        {
            ovra_bs_write1(s, sps->vui.b_motion_vectors_over_pic_boundaries);
            ovra_bs_write_ue_big(s, sps->vui.i_max_bytes_per_pic_denom);
            ovra_bs_write_ue_big(s, sps->vui.i_max_bits_per_mb_denom);
            ovra_bs_write_ue_big(s, sps->vui.i_log2_max_mv_length_horizontal);
            ovra_bs_write_ue_big(s, sps->vui.i_log2_max_mv_length_vertical);
            ovra_bs_write_ue_big(s, sps->vui.i_num_reorder_frames);
            ovra_bs_write_ue_big(s, sps->vui.i_max_dec_frame_buffering);
        }
    }

    ovra_bs_rbsp_trailing(s);
    ovra_bs_flush(s);
}

/* ---- PPS ------------------------------------------------------------------ */

void ovra_pps_setup(ovra_pps_t *pps, int i_id, ovra_param_t *param, ovra_sps_t *sps)
{
    pps->i_id = i_id;
    pps->i_sps_id = sps->i_id;
    pps->b_cabac = param->b_cabac;
    // Lets slices carry a separate POC offset for the bottom field, which interlaced frames can
    // need.
    pps->b_pic_order = param->b_interlaced;
    pps->i_num_slice_groups = 1;

    pps->i_num_ref_idx_l0_default_active = param->i_frameref;
    pps->i_num_ref_idx_l1_default_active = 1;

    pps->b_weighted_pred = param->analyse.i_weightp > 0;
    // Mode 2 is implicit weighting: the decoder derives bi-prediction weights from POC distances,
    // so no weights are sent for B slices.
    pps->i_weighted_bipred_idc = param->analyse.b_weightb ? 2 : 0;

    // Slices code their QP as a difference from this value. Constant-quantiser streams start from
    // their own QP to keep that difference small, while bitrate mode uses the syntax's neutral
    // point of 26.
    pps->i_pic_init_qp = param->rc.i_rc_method == OVRA_RC_ABR ? 26 : param->rc.i_qp_constant;
    pps->i_pic_init_qs = 26;

    pps->i_chroma_qp_index_offset = param->analyse.i_chroma_qp_offset;
    pps->b_deblocking_filter_control = 1;
    pps->b_constrained_intra_pred = param->b_constrained_intra;
    pps->b_redundant_pic_cnt = 0;

    pps->b_transform_8x8_mode = param->analyse.b_8x8dct ? 1 : 0;

    pps->i_cqm_preset = param->i_cqm_preset;
    switch (pps->i_cqm_preset)
    {
    case OVRA_CQM_FLAT:
        for (int i = 0; i < 6; i++)
            pps->scaling_list[i] = cqm_flat16;
        break;
    case OVRA_CQM_JVT:
        for (int i = 0; i < 6; i++)
            pps->scaling_list[i] = default_list(i);
        break;
    case OVRA_CQM_CUSTOM:
    {
        // The order has to follow the scaling_list indices: intra luma, inter luma, intra chroma,
        // inter chroma, then the two 8x8 lists.
        const uint8_t *lists[6] = { param->cqm_4iy, param->cqm_4py, param->cqm_4ic,
                                    param->cqm_4pc, param->cqm_8iy, param->cqm_8py };
        for (int i = 0; i < 6; i++)
        {
            int n = i < 4 ? 4 : 8;
            uint8_t *list = pps->custom_list[i];
            memcpy(list, lists[i], n * n);
            ovra_cqm_transpose(list, n);
            // The pointer refers into this same PPS. Copying the structure leaves the copy's
            // scaling_list aimed at the original's custom_list, so the original must outlive it or
            // the pointers must be set again.
            pps->scaling_list[i] = list;
            // A zero entry is not a usable scale, and ovra_scaling_list_write would emit it as the
            // end-of-run code. One zero therefore discards the whole list in favour of the
            // default.
            for (int j = 0; j < n * n; j++)
                if (!list[j])
                {
                    pps->scaling_list[i] = default_list(i);
                    break;
                }
        }
        break;
    }
    }
}

// Serialises the PPS in syntax order. Counts are stored as real numbers and reduced by 1 here, and
// both QPs are sent relative to 26.
void ovra_pps_write(ovra_bitstream_t *s, ovra_pps_t *pps)
{
    ovra_bs_realign(s);
    ovra_bs_write_ue_big(s, pps->i_id);
    ovra_bs_write_ue_big(s, pps->i_sps_id);

    ovra_bs_write1(s, pps->b_cabac);
    ovra_bs_write1(s, pps->b_pic_order);
    ovra_bs_write_ue_big(s, pps->i_num_slice_groups - 1);

    ovra_bs_write_ue_big(s, pps->i_num_ref_idx_l0_default_active - 1);
    ovra_bs_write_ue_big(s, pps->i_num_ref_idx_l1_default_active - 1);
    ovra_bs_write1(s, pps->b_weighted_pred);
    ovra_bs_write(s, 2, pps->i_weighted_bipred_idc);

    ovra_bs_write_se(s, pps->i_pic_init_qp - 26);
    ovra_bs_write_se(s, pps->i_pic_init_qs - 26);
    ovra_bs_write_se(s, pps->i_chroma_qp_index_offset);

    ovra_bs_write1(s, pps->b_deblocking_filter_control);
    ovra_bs_write1(s, pps->b_constrained_intra_pred);
    ovra_bs_write1(s, pps->b_redundant_pic_cnt);

    // These trailing fields belong to the High profiles and are optional; a decoder detects them
    // by data remaining before the trailing bits. ovra_sps_setup picks profile 100 or 244 under
    // the same two conditions, so the two tests must change together.
    if (pps->b_transform_8x8_mode || pps->i_cqm_preset != OVRA_CQM_FLAT)
    {
        ovra_bs_write1(s, pps->b_transform_8x8_mode);
        ovra_bs_write1(s, pps->i_cqm_preset != OVRA_CQM_FLAT);
        if (pps->i_cqm_preset != OVRA_CQM_FLAT)
        {
            // The bitstream order is Y, Cb, Cr for intra and then for inter, unlike the order of
            // scaling_list, hence indices 0, 2, 1, 3. Sending 0 for Cr makes it inherit the Cb
            // list just before it.
            ovra_scaling_list_write(s, pps, 0);     /* 4x4 intra Y */
            ovra_scaling_list_write(s, pps, 2);     /* 4x4 intra Cb */
            ovra_bs_write1(s, 0);                   /* 4x4 intra Cr: as Cb */
            ovra_scaling_list_write(s, pps, 1);     /* 4x4 inter Y */
            ovra_scaling_list_write(s, pps, 3);     /* 4x4 inter Cb */
            ovra_bs_write1(s, 0);                   /* 4x4 inter Cr: as Cb */
            // The syntax has these two lists only when the 8x8 transform is on, so writing them
            // otherwise would shift the fields that follow.
            if (pps->b_transform_8x8_mode)
            {
                ovra_scaling_list_write(s, pps, 4);
                ovra_scaling_list_write(s, pps, 5);
            }
        }
        // This is the second chroma offset, for Cr; repeating the first keeps Cb and Cr on the
        // same QP.
        ovra_bs_write_se(s, pps->i_chroma_qp_index_offset);
    }

    ovra_bs_rbsp_trailing(s);
    ovra_bs_flush(s);
}

/* ---- level check ---------------------------------------------------------- */

int ovra_level_check(ovra_encoder_t *h, int b_verbose)
{
    const ovra_sps_t *sps = h->sps;
    const ovra_param_t *param = &h->param;
    const ovra_level_t *l = ovra_level_find(param->i_level_idc);
    const int mbs = sps->i_mb_width * sps->i_mb_height;
    // Bytes of a 4:2:0 8-bit frame: 256 luma and 128 chroma samples per macroblock.
    const int64_t frame_size = 384 * (int64_t)mbs;
    // High profile may use 1.25 times the table's rate and buffer sizes. The factor is in
    // quarters, so level 4.0's 20000 becomes 5 * 20000 / 4 = 25000.
    const int cpb_factor = sps->i_profile_idc == 100 ? 5 : 4;
    int ret = 0;

// Records the failure whether or not it is logged, and lets the checks go on so that one call
// reports every limit exceeded. The do-while makes the macro a single statement, so it can stand
// under an if without braces.
#define LEVEL_FAIL(...)                                        \
    do {                                                       \
        ret = 1;                                               \
        if (b_verbose)                                         \
            ovra_log(h, OVRA_LOG_WARNING, __VA_ARGS__);        \
    } while (0)

    // Besides the area, each side is limited to the square root of 8 times the frame size. Level
    // 3.0 has 1620, so a side may be at most 113 macroblocks; squaring the side avoids a square
    // root.
    if (l->frame_size < mbs || l->frame_size * 8 < sps->i_mb_width * sps->i_mb_width ||
        l->frame_size * 8 < sps->i_mb_height * sps->i_mb_height)
        LEVEL_FAIL("frame MB size (%dx%d) > level limit (%d)\n",
                   sps->i_mb_width, sps->i_mb_height, l->frame_size);

    int64_t dpb = (int64_t)sps->vui.i_max_dec_frame_buffering * frame_size;
    if (l->dpb < dpb)
        LEVEL_FAIL("DPB size (%d frames, %" PRId64 " bytes) > level limit (%d frames, %d bytes)\n",
                   sps->vui.i_max_dec_frame_buffering, dpb, (int)(l->dpb / frame_size), l->dpb);

    if ((int64_t)cpb_factor * l->bitrate / 4 < param->rc.i_vbv_maxrate)
        LEVEL_FAIL("VBV bitrate (%d) > level limit (%d)\n",
                   param->rc.i_vbv_maxrate, cpb_factor * l->bitrate / 4);

    if ((int64_t)cpb_factor * l->cpb / 4 < param->rc.i_vbv_bufsize)
        LEVEL_FAIL("VBV buffer (%d) > level limit (%d)\n",
                   param->rc.i_vbv_bufsize, cpb_factor * l->cpb / 4);

    if (l->mv_range < param->analyse.i_mv_range)
        LEVEL_FAIL("MV range (%d) > level limit (%d)\n", param->analyse.i_mv_range, l->mv_range);

    // True only for interlaced content at a level marked frame_only, as b_interlaced is then 1 and
    // !frame_only is 0.
    if (param->b_interlaced > !l->frame_only)
        LEVEL_FAIL("interlaced (%d) > level limit (%d)\n", param->b_interlaced, !l->frame_only);

    if (param->i_fps_den > 0)
    {
        // The 64-bit product avoids overflow and the division rounds down. 1920x1080 has 8160
        // macroblocks, which at 30000/1001 frames per second is 244555, within level 4.0's 245760.
        int64_t mb_rate = (int64_t)param->i_fps_num * mbs / param->i_fps_den;
        if (l->mbps < mb_rate)
            LEVEL_FAIL("MB rate (%" PRId64 ") > level limit (%d)\n", mb_rate, l->mbps);
    }
#undef LEVEL_FAIL

    return ret;
}

/* ---- SEI ------------------------------------------------------------------ */

uint8_t *ovra_sei_begin(ovra_bitstream_t *s, int payload_type)
{
    // The type is written as one byte, so it must be below 255; the longer form of the syntax is
    // not produced here.
    ovra_bs_realign(s);
    ovra_bs_write(s, 8, payload_type);
    ovra_bs_flush(s);
    // The flush has pushed the type byte out, so s->p is exactly where the next byte, the size,
    // will land. The buffer must not be moved before ovra_sei_end stores through this pointer.
    uint8_t *p_size = s->p;
    ovra_bs_realign(s);
    ovra_bs_write(s, 8, 0);
    return p_size;
}

// Finishes a message opened by ovra_sei_begin: pads the payload, stores its size and closes the
// RBSP. Because trailing bits are written here, one begin and end pair makes one complete SEI NAL
// payload.
void ovra_sei_end(ovra_bitstream_t *s, uint8_t *p_size)
{
    // A payload that ends inside a byte is padded with a 1 and then zeros. With 3 bits used in the
    // last byte, the 1 makes 4 and four zeros follow. A payload already on a byte boundary gets no
    // padding.
    if (ovra_bs_pos(s) & 7)
    {
        ovra_bs_write1(s, 1);
        ovra_bs_write(s, (8 - (ovra_bs_pos(s) & 7)) & 7, 0);
    }
    // Flushing first makes s->p the true end of the payload. The size is the distance from the
    // size byte less 1 for that byte itself, and it must stay below 255 because a single byte was
    // reserved.
    ovra_bs_flush(s);
    *p_size = (uint8_t)(s->p - p_size - 1);
    ovra_bs_realign(s);
    ovra_bs_rbsp_trailing(s);
    ovra_bs_flush(s);
}

// Writes the encoder's name and options as an unregistered user data message. It returns -1 when
// the option text or the buffer cannot be obtained, before anything has been written to the
// stream. The message is laid out by hand because its text can exceed the one-byte size of
// ovra_sei_begin.
int ovra_sei_write_version(ovra_encoder_t *h, ovra_bitstream_t *s)
{
    static const uint8_t uuid[16] =
    {
        0x21, 0x90, 0x48, 0x94, 0x42, 0x47, 0x44, 0x3f,
        0x9e, 0xfe, 0x3e, 0x58, 0x7b, 0xca, 0xce, 0x93,
    };
    static const char fmt[] = "ovra - core %d%s - H.264/MPEG-4 AVC codec - "
                              "free software by the ovra developers - options: %s";

    char *opts = ovra_param_to_string(&h->param, 0);
    if (!opts)
        return -1;

    /* the buffer is sized from the text itself */
    int i_len = snprintf(NULL, 0, fmt, OVRA_BUILD, OVRA_REVISION, opts);
    // A negative length from snprintf is an error and takes the same path as a failed allocation,
    // where the option string still has to be freed.
    char *text = i_len >= 0 ? (char *)ovra_malloc(i_len + 1) : NULL;
    if (!text)
    {
        ovra_free(opts);
        return -1;
    }
    snprintf(text, i_len + 1, fmt, OVRA_BUILD, OVRA_REVISION, opts);
    ovra_free(opts);

    ovra_bs_realign(s);
    ovra_bs_write(s, 8, 5);         /* user_data_unregistered */
    // The 16 identifier bytes plus the text with its terminating zero, which is sent too.
    int i_payload = i_len + 1 + 16;
    // Sizes are coded as a run of 255 bytes and a last byte below 255. A payload of 600 is sent as
    // 255, 255, 90; one of exactly 255 needs 255 and then 0, which is why the test is strictly
    // less than.
    for (int n = i_payload; ; n -= 255)
    {
        if (n < 255)
        {
            ovra_bs_write(s, 8, n);
            break;
        }
        ovra_bs_write(s, 8, 255);
    }
    for (int i = 0; i < 16; i++)
        ovra_bs_write(s, 8, uuid[i]);
    for (int i = 0; i <= i_len; i++)
        ovra_bs_write(s, 8, (uint8_t)text[i]);

    ovra_bs_rbsp_trailing(s);
    ovra_bs_flush(s);

    ovra_free(text);
    return 0;
}

// Gives the decoder the initial buffer delays for the SPS named by its id. Without NAL HRD
// parameters the message carries the id alone.
void ovra_sei_write_buffering_period(ovra_encoder_t *h, ovra_bitstream_t *s)
{
    ovra_sps_t *sps = h->sps;
    uint8_t *p_size = ovra_sei_begin(s, 0);
    ovra_bs_write_ue_big(s, sps->i_id);
    if (sps->vui.b_nal_hrd_parameters_present)
    {
        int len = sps->vui.hrd.i_initial_cpb_removal_delay_length;
        // The field width is the one declared in the SPS, and the mask drops higher bits that
        // would spill into neighbouring fields. The 64-bit shift keeps the mask valid for a length
        // of 32, the largest the SPS can declare.
        ovra_bs_write(s, len, (uint32_t)h->initial_cpb_removal_delay & (uint32_t)((1ull << len) - 1));
        ovra_bs_write(s, len, (uint32_t)h->initial_cpb_removal_delay_offset & (uint32_t)((1ull << len) - 1));
    }
    ovra_sei_end(s, p_size);
}

// Writes the picture's buffer delays and its display structure. Which parts are present is
// dictated by the SPS flags, so they must be the same flags that were sent in the SPS.
void ovra_sei_write_picture_timing(ovra_encoder_t *h, ovra_bitstream_t *s)
{
    /* clock timestamps of each pic_struct, H.264 Table D-1 */
    static const uint8_t num_clock_ts[10] = { 0, 1, 1, 1, 2, 2, 3, 3, 2, 3 };
    ovra_sps_t *sps = h->sps;
    uint8_t *p_size = ovra_sei_begin(s, 1);

    if (sps->vui.b_nal_hrd_parameters_present || sps->vui.b_vcl_hrd_parameters_present)
    {
        int len_cpb = sps->vui.hrd.i_cpb_removal_delay_length;
        int len_dpb = sps->vui.hrd.i_dpb_output_delay_length;
        ovra_bs_write(s, len_cpb, (uint32_t)h->fenc->i_cpb_removal_delay & (uint32_t)((1ull << len_cpb) - 1));
        ovra_bs_write(s, len_dpb, (uint32_t)h->fenc->i_dpb_output_delay & (uint32_t)((1ull << len_dpb) - 1));
    }

    if (sps->vui.b_pic_struct_present)
    {
        // The stored value is one above the syntax's pic_struct, and the clip keeps it within the
        // table. A stored 6 is sent as 5, top-bottom-top, and is followed by three clock timestamp
        // flags.
        int i_pic_struct = ovra_clip3(h->fenc->i_pic_struct, 1, 9);
        ovra_bs_write(s, 4, i_pic_struct - 1);
        for (int i = 0; i < num_clock_ts[i_pic_struct]; i++)
            ovra_bs_write1(s, 0);   /* clock_timestamp_flag */
    }

    ovra_sei_end(s, p_size);
}

// Marks a point from which decoding can start, with correct output after recovery_frame_cnt
// further steps of frame_num. The exact match flag promises pictures identical to those of a
// decoder that started earlier.
void ovra_sei_write_recovery_point(ovra_encoder_t *h, ovra_bitstream_t *s, int recovery_frame_cnt)
{
    (void)h;
    uint8_t *p_size = ovra_sei_begin(s, 6);
    ovra_bs_write_ue_big(s, recovery_frame_cnt);
    ovra_bs_write1(s, 1);           /* exact_match_flag */
    ovra_bs_write1(s, 0);           /* broken_link_flag */
    ovra_bs_write(s, 2, 0);         /* changing_slice_group_idc */
    ovra_sei_end(s, p_size);
}

// Writes filler bytes of 0xff followed by the trailing bits. The RBSP is thus one byte longer than
// filler, which a caller filling an exact size has to count; with filler 0 the trailing byte is
// still written.
void ovra_filler_write(ovra_encoder_t *h, ovra_bitstream_t *s, int filler)
{
    (void)h;
    ovra_bs_realign(s);
    for (int i = 0; i < filler; i++)
        ovra_bs_write(s, 8, 0xff);
    ovra_bs_rbsp_trailing(s);
    ovra_bs_flush(s);
}
