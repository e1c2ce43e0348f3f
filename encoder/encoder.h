/*
 * encoder.h: the frame pipeline's internal operations, shared with rate
 * control, the lookahead and the tests.
 */
#ifndef OVRA_ENCODER_ENCODER_H
#define OVRA_ENCODER_ENCODER_H

#include "common/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* parameter validation (0, or -1 after an error message) */
int  ovra_encoder_validate_parameters(ovra_encoder_t *h);
/* What a running encoder refuses to take from a record (reconfiguration,
 * a picture's own record): 0, or -1 after an error message. */
int  ovra_encoder_reconfig_refusal(ovra_encoder_t *h, const ovra_param_t *param);

void  ovra_encoder_mbcmp_init(ovra_encoder_t *h);
void  ovra_encoder_sar_reduce(ovra_encoder_t *h, ovra_param_t *param, int b_verbose);
float ovra_encoder_psnr(double sse, double count);

/* NAL units: raw payloads in the context's bitstream buffer, packed into its
 * nal_buffer with start codes or length prefixes */
void ovra_encoder_nal_start(ovra_encoder_t *h, int i_type, int i_ref_idc);
int  ovra_encoder_nal_end(ovra_encoder_t *h);
int  ovra_encoder_nal_array_grow(ovra_encoder_t *h);
int  ovra_encoder_nals_encapsulate(ovra_encoder_t *h, int start);
int  ovra_nal_encode(uint8_t *dst, const ovra_nal_t *nal, int b_annexb, int b_long_startcode);

/* Grows the bitstream buffer by 100000 bytes, moving the bit writer, the
 * CABAC coder and the units written so far (the open one included).  On
 * failure (-1) the old buffer stays in place. */
int  ovra_encoder_bitstream_grow(ovra_encoder_t *h);

/* frame pipeline */
int  ovra_encoder_frame_end(ovra_encoder_t *h, ovra_encoder_t *current, ovra_nal_t **pp_nal,
                            int *pi_nal, ovra_picture_t *pic_out);
void ovra_encoder_reference_build_list(ovra_encoder_t *h, int i_poc);
int  ovra_encoder_weighted_reference_duplicate(ovra_encoder_t *h, int i_ref, const ovra_weight_t *w);
void ovra_encoder_reference_update(ovra_encoder_t *h);

/* The decoding timestamp of the frame coded n-th (from 0) whose reordered
 * timestamp is coded_pts; current holds the ring of earlier timestamps. */
int64_t ovra_encoder_dts(ovra_encoder_t *h, ovra_encoder_t *current, int n, int64_t coded_pts);

/* slices */
int  ovra_encoder_slices_write(ovra_encoder_t *h);
int  ovra_encoder_slice_write(ovra_encoder_t *h);
void ovra_encoder_slice_header_init(ovra_encoder_t *h, ovra_slice_header_t *sh, ovra_sps_t *sps,
                                    ovra_pps_t *pps, int i_idr_pic_id, int i_frame_num, int i_qp);
void ovra_encoder_slice_header_write(ovra_bitstream_t *s, ovra_slice_header_t *sh, int i_nal_ref_idc);
void ovra_encoder_filter_row(ovra_encoder_t *h, int mb_y);

/* statistics */
void ovra_encoder_intra_stats_text(const int64_t *i_mb_count, double x, int b_pcm, char *buffer);

/* Payload bytes of the next filler unit when filler bytes remain to fill. */
int  ovra_encoder_filler_payload(ovra_encoder_t *h, int filler);

/* The reconstruction dump: writes fdec at its display position. */
void ovra_encoder_dump_frame(ovra_encoder_t *h);

#ifdef __cplusplus
}
#endif

#endif
