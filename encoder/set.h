/*
 * set.h: sequence and picture parameter sets, SEI messages, filler data and
 * the level table with its checks.
 */
#ifndef OVRA_ENCODER_SET_H
#define OVRA_ENCODER_SET_H

#include <stdint.h>

#include "ovra.h"
#include "common/bitstream.h"

/* Values of syntax elements with a _minus1 or _minus4 suffix are stored with
 * the offset added back. */
typedef struct ovra_sps_t
{
    int i_id;
    int i_profile_idc;
    int i_level_idc;
    int b_constraint_set0;
    int b_constraint_set1;
    int b_constraint_set2;

    int i_log2_max_frame_num;
    int i_poc_type;
    int i_log2_max_poc_lsb;
    int b_delta_pic_order_always_zero;
    int i_offset_for_non_ref_pic;
    int i_offset_for_top_to_bottom_field;
    int i_num_ref_frames_in_poc_cycle;
    int i_offset_for_ref_frame[256];

    int i_num_ref_frames;
    int b_gaps_in_frame_num_value_allowed;
    int i_mb_width;
    int i_mb_height;            /* of the frame, not of a field */
    int b_frame_mbs_only;
    int b_mb_adaptive_frame_field;
    int b_direct8x8_inference;
    int b_crop;
    struct
    {
        int i_left;
        int i_right;
        int i_top;
        int i_bottom;
    } crop;

    int b_vui;
    struct
    {
        int b_aspect_ratio_info_present;
        int i_sar_width;
        int i_sar_height;

        int b_overscan_info_present;
        int b_overscan_info;

        int b_signal_type_present;
        int i_vidformat;
        int b_fullrange;
        int b_color_description_present;
        int i_colorprim;
        int i_transfer;
        int i_colmatrix;

        int b_chroma_loc_info_present;
        int i_chroma_loc_top;
        int i_chroma_loc_bottom;

        int b_timing_info_present;
        uint32_t i_num_units_in_tick;
        uint32_t i_time_scale;
        int b_fixed_frame_rate;

        int b_nal_hrd_parameters_present;
        int b_vcl_hrd_parameters_present;

        struct
        {
            int i_cpb_cnt;
            int i_bit_rate_scale;
            int i_cpb_size_scale;
            int i_bit_rate_value;
            int i_cpb_size_value;
            int i_bit_rate_unscaled;    /* bits per second */
            int i_cpb_size_unscaled;    /* bits */
            int b_cbr_hrd;

            int i_initial_cpb_removal_delay_length;
            int i_cpb_removal_delay_length;
            int i_dpb_output_delay_length;
            int i_time_offset_length;
        } hrd;

        int b_pic_struct_present;
        int b_bitstream_restriction;
        int b_motion_vectors_over_pic_boundaries;
        int i_max_bytes_per_pic_denom;
        int i_max_bits_per_mb_denom;
        int i_log2_max_mv_length_horizontal;
        int i_log2_max_mv_length_vertical;
        int i_num_reorder_frames;
        int i_max_dec_frame_buffering;
    } vui;

    int b_qpprime_y_zero_transform_bypass;
} ovra_sps_t;

typedef struct ovra_pps_t
{
    int i_id;
    int i_sps_id;

    int b_cabac;

    int b_pic_order;            /* bottom_field_pic_order_in_frame_present */
    int i_num_slice_groups;

    int i_num_ref_idx_l0_default_active;
    int i_num_ref_idx_l1_default_active;

    int b_weighted_pred;
    int i_weighted_bipred_idc;

    int i_pic_init_qp;
    int i_pic_init_qs;

    int i_chroma_qp_index_offset;

    int b_deblocking_filter_control;
    int b_constrained_intra_pred;
    int b_redundant_pic_cnt;

    int b_transform_8x8_mode;

    int i_cqm_preset;           /* OVRA_CQM_* */
    /* 4x4 intra luma, 4x4 inter luma, 4x4 intra chroma, 4x4 inter chroma,
     * 8x8 intra luma, 8x8 inter luma; transposed (position 4x + y, 8x + y) */
    const uint8_t *scaling_list[6];
    /* the transposed custom lists that scaling_list points at; the
     * parameter record keeps its own lists in raster order */
    uint8_t custom_list[6][64];
} ovra_pps_t;

/* One row of the level table. */
typedef struct ovra_level_t
{
    int level_idc;
    int mbps;                   /* macroblocks per second */
    int frame_size;             /* macroblocks */
    int dpb;                    /* bytes */
    int bitrate;                /* 1000 bits/s */
    int cpb;                    /* 1000 bits */
    int mv_range;               /* largest vertical MV component, pixels */
    int mvs_per_2mb;            /* 64: no limit */
    int slice_rate;
    int mincr;
    int bipred8x8;
    int direct8x8;
    int frame_only;
} ovra_level_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Levels 1 to 5.1 in ascending order, ended by a row of zeros. */
extern const ovra_level_t ovra_levels[];

/* The row of a level_idc, or the terminating row when there is none. */
const ovra_level_t *ovra_level_find(int i_level_idc);

void ovra_sps_setup(ovra_sps_t *sps, int i_id, ovra_param_t *param);
void ovra_pps_setup(ovra_pps_t *pps, int i_id, ovra_param_t *param, ovra_sps_t *sps);
void ovra_sps_write(ovra_bitstream_t *s, ovra_sps_t *sps);
void ovra_pps_write(ovra_bitstream_t *s, ovra_pps_t *pps);
void ovra_scaling_list_write(ovra_bitstream_t *s, ovra_pps_t *pps, int idx);

/* Nonzero when a level limit is exceeded; warns for each with b_verbose. */
int  ovra_level_check(ovra_encoder_t *h, int b_verbose);

int  ovra_sei_write_version(ovra_encoder_t *h, ovra_bitstream_t *s);
void ovra_sei_write_buffering_period(ovra_encoder_t *h, ovra_bitstream_t *s);
void ovra_sei_write_picture_timing(ovra_encoder_t *h, ovra_bitstream_t *s);
void ovra_sei_write_recovery_point(ovra_encoder_t *h, ovra_bitstream_t *s, int recovery_frame_cnt);
void ovra_filler_write(ovra_encoder_t *h, ovra_bitstream_t *s, int filler);

/* Payload type byte and a size placeholder; returns where the size goes. */
uint8_t *ovra_sei_begin(ovra_bitstream_t *s, int payload_type);
void ovra_sei_end(ovra_bitstream_t *s, uint8_t *p_size);

void ovra_cqm_transpose(uint8_t *list, int n);

#ifdef __cplusplus
}
#endif

#endif
