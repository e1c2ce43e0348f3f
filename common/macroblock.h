/*
 * macroblock.h: the macroblock layer.
 *
 * The state the macroblock coder works in while it decides, codes and
 * reconstructs one macroblock after another: position and neighbour
 * availability, the per-macroblock records of the frame being coded, the
 * pixel buffers of the current macroblock, pointers into the reference
 * frames and the 8-wide neighbour cache.  Also the type, partition and
 * sub-partition codes shared by the whole encoder.
 */
#ifndef OVRA_COMMON_MACROBLOCK_H
#define OVRA_COMMON_MACROBLOCK_H

#include <stdint.h>

#include "common/osdep.h"

/* ---- slice types -------------------------------------------------------- */

enum
{
    OVRA_SLICE_TYPE_P = 0,
    OVRA_SLICE_TYPE_B = 1,
    OVRA_SLICE_TYPE_I = 2,
};

/* ---- macroblock type codes (mb_types, i_type) --------------------------- */

enum
{
    OVRA_MB_I_4X4 = 0,
    OVRA_MB_I_8X8 = 1,      /* stored into mb_types as OVRA_MB_I_4X4 */
    OVRA_MB_I_16X16 = 2,
    OVRA_MB_I_PCM = 3,

    OVRA_MB_P_L0 = 4,       /* 16x16, 16x8 or 8x16 by i_partition */
    OVRA_MB_P_8X8 = 5,
    OVRA_MB_P_SKIP = 6,

    OVRA_MB_B_DIRECT = 7,
    /* 8 + 3 * (first partition's prediction) + (second's); 0 L0, 1 L1, 2 BI */
    OVRA_MB_B_L0_L0 = 8,
    OVRA_MB_B_L0_L1 = 9,
    OVRA_MB_B_L0_BI = 10,
    OVRA_MB_B_L1_L0 = 11,
    OVRA_MB_B_L1_L1 = 12,
    OVRA_MB_B_L1_BI = 13,
    OVRA_MB_B_BI_L0 = 14,
    OVRA_MB_B_BI_L1 = 15,
    OVRA_MB_B_BI_BI = 16,
    OVRA_MB_B_8X8 = 17,
    OVRA_MB_B_SKIP = 18,

    OVRA_MB_TYPE_COUNT = 19,
};

#define OVRA_MB_IS_INTRA(t) ((t) >= 0 && (t) < 4)
#define OVRA_MB_IS_SKIP(t)  ((t) == OVRA_MB_P_SKIP || (t) == OVRA_MB_B_SKIP)

/* ---- partition codes (i_partition, mb_partitions) ----------------------- */

enum
{
    OVRA_PART_8X8 = 13,
    OVRA_PART_16X8 = 14,
    OVRA_PART_8X16 = 15,
    OVRA_PART_16X16 = 16,   /* also stored for intra macroblocks */
};

/* ---- sub-partition codes (i_sub_partition, one per 8x8 block) ----------- */

enum
{
    OVRA_SUB_L0_4X4 = 0,
    OVRA_SUB_L0_8X4 = 1,
    OVRA_SUB_L0_4X8 = 2,
    OVRA_SUB_L0_8X8 = 3,
    OVRA_SUB_L1_4X4 = 4,
    OVRA_SUB_L1_8X4 = 5,
    OVRA_SUB_L1_4X8 = 6,
    OVRA_SUB_L1_8X8 = 7,
    OVRA_SUB_BI_4X4 = 8,
    OVRA_SUB_BI_8X4 = 9,
    OVRA_SUB_BI_4X8 = 10,
    OVRA_SUB_BI_8X8 = 11,
    OVRA_SUB_DIRECT_8X8 = 12,
};

/* ---- neighbour bits (i_neighbour, i_neighbour4, i_neighbour8, ...) ------ */

enum
{
    OVRA_MB_LEFT = 1,
    OVRA_MB_TOP = 2,
    OVRA_MB_TOPRIGHT = 4,
    OVRA_MB_TOPLEFT = 8,
};

/* ---- the 8-wide neighbour cache ----------------------------------------- */

/*
 * Every cache array is a grid of rows of 8 entries.  Luma 4x4 block (x, y)
 * of the current macroblock sits at 12 + x + 8*y (rows 1-4, columns 4-7);
 * indices 4-7 hold the bottom row of the macroblock above, 11/19/27/35 the
 * right column of the macroblock to the left, 3 the top-left and 8 the
 * top-right neighbour block.  Chroma counts: U (x, y) at 9 + x + 8*y, V at
 * 33 + x + 8*y; DC flags at 44 (luma), 45 (U), 46 (V).
 */
#define OVRA_CACHE_STRIDE 8

/* Block numbers (luma 0-15 in 8x8 order, U 16-19, V 20-23, DC 24-26) to
 * cache indices. */
static const uint8_t OVRA_CACHE_INDEX[27] =
{
    12, 13, 20, 21, 14, 15, 22, 23,
    28, 29, 36, 37, 30, 31, 38, 39,
     9, 10, 17, 18,
    33, 34, 41, 42,
    44, 45, 46,
};

/* Byte offsets of the 16 luma 4x4 blocks (8x8 order) in the encode buffer
 * (stride 16) and in the reconstruction buffer (stride 32). */
static const uint16_t ovra_block_fenc_offset[16] =
{
      0,   4,  64,  68,   8,  12,  72,  76,
    128, 132, 192, 196, 136, 140, 200, 204,
};
static const uint16_t ovra_block_fdec_offset[16] =
{
      0,   4, 128, 132,   8,  12, 136, 140,
    256, 260, 384, 388, 264, 268, 392, 396,
};

/* Marks of unavailable entries. */
#define OVRA_CACHE_REF_UNAVAIL  (-2)     /* ref: neighbour not available */
#define OVRA_CACHE_REF_UNUSED   (-1)     /* ref: list not used (intra, other list) */
#define OVRA_CACHE_NNZ_UNAVAIL  0x80

typedef struct ovra_mb_cache_t
{
    OVRA_ALIGNED_8(int8_t intra4x4_pred_mode[40]);   /* -1 unavailable */
    OVRA_ALIGNED_16(uint8_t non_zero_count[48]);     /* 0x80 unavailable */
    OVRA_ALIGNED_4(int8_t ref[2][40]);               /* -2 unavailable, -1 list unused */
    OVRA_ALIGNED_16(int16_t mv[2][40][2]);           /* quarter pels */
    OVRA_ALIGNED_8(uint8_t mvd[2][40][2]);           /* absolute differences (CABAC) */
    OVRA_ALIGNED_4(uint8_t skip[40]);                /* neighbouring 8x8 was direct (CABAC B) */

    /* the last direct result, one vector and reference per list and 8x8 */
    OVRA_ALIGNED_16(int16_t direct_mv[2][4][2]);
    OVRA_ALIGNED_4(int8_t direct_ref[2][4]);
    int direct_partition;

    OVRA_ALIGNED_4(int16_t pskip_mv[2]);

    int i_neighbour_transform_size;  /* left and top neighbours with the 8x8 transform */
    int i_neighbour_interlaced;      /* available left and top neighbours (field coding) */

    int i_cbp_top;                   /* mb_cbp of the neighbours, -1 unavailable */
    int i_cbp_left;
} ovra_mb_cache_t;

/* ---- the macroblock layer record (member mb of the context) ------------- */

/* Sizes of the pixel buffers of the current macroblock. */
#define OVRA_MB_ENC_STRIDE 16
#define OVRA_MB_REC_STRIDE 32
#define OVRA_MB_ENC_SIZE   (24 * OVRA_MB_ENC_STRIDE)
#define OVRA_MB_REC_SIZE   (27 * OVRA_MB_REC_STRIDE)

/* List-0 entries of a slice: 16 frames, each giving two fields when the
 * rows are coded as field pairs. */
#define OVRA_MB_REF0_MAX 32
/* List-1 entries the distance tables hold: 2 frames, two fields each. */
#define OVRA_MB_REF1_MAX 4

struct ovra_frame_t;

typedef struct ovra_mb_t
{
    /* geometry */
    int i_mb_count;         /* macroblocks in the frame (set by the pipeline) */
    int i_mb_stride;        /* width in macroblocks */
    int i_b8_stride;        /* 2 * width: row stride of the per-8x8 arrays */
    int i_b4_stride;        /* 4 * width: row stride of the per-4x4 arrays */
    int i_mb_width;         /* width in macroblocks (= i_mb_stride) */
    int i_mb_height;        /* height in macroblocks */

    /* position of the current macroblock */
    int i_mb_x;
    int i_mb_y;
    int i_mb_xy;            /* y * i_mb_stride + x */
    int i_b8_xy;            /* 2 * (y * i_b8_stride + x) */
    int i_b4_xy;            /* 4 * (y * i_b4_stride + x) */

    /* per-slice settings */
    int i_me_method;
    int i_subpel_refine;
    int b_chroma_me;
    int b_trellis;
    int b_noise_reduction;
    int b_dct_decimate;
    int i_psy_rd;           /* psychovisual strengths, 8.8 */
    int i_psy_rd_lambda;
    int i_psy_trellis;
    int i_trellis_lambda2[2][2];
    int i_chroma_ssd_weight;
    int i_ip_offset;

    /* flags set by the pipeline and rate control */
    int b_lossless;
    int b_reencode;
    int b_mb_qp_varies;
    int b_direct_auto;
    int b_direct_from_stats;
    int b_direct_auto_write;    /* a pass that reads statistics without direct decisions scores its own */
    int i_ref_blind_dupe;   /* list-0 index of the blind-weighted duplicate of ref 0, -1 none */

    /* field coding: copy of param.b_interlaced */
    int b_interlaced;

    /* vector limits per component (x, y): quarter pels, the last two in
     * full pels */
    int mv_min[2];
    int mv_max[2];
    int mv_min_spel[2];
    int mv_max_spel[2];
    int mv_min_fpel[2];
    int mv_max_fpel[2];
    /* frame threads, per row: the largest downward vertical vector
     * (quarter pels, in the macroblock's own rows: field rows for field
     * macroblocks) that keeps a block inside the reference lines final
     * when the row started; mv_max_spel[1] is never above it */
    int i_mv_max_thread;
    /* tests only, 0 otherwise: quarter pels taken off i_mv_max_thread, so
     * that the frame-thread row check catches vectors the search was
     * allowed and its recovery runs */
    int i_mv_thread_test_cut;

    /* neighbour availability (OVRA_MB_LEFT ...) */
    int i_neighbour;        /* in the frame and the slice */
    int i_neighbour8[4];
    int i_neighbour4[16];
    int i_neighbour_intra;  /* available for intra prediction */
    int i_neighbour_edge;   /* in the frame (slice borders ignored) */

    /* types of the available neighbours, -1 otherwise */
    int i_mb_type_top;
    int i_mb_type_left;
    int i_mb_type_topright;
    int i_mb_type_topleft;

    int i_mb_prev_xy;       /* macroblock saved last */

    /* neighbour indices, -1 outside the frame */
    int i_mb_left_xy;
    int i_mb_top_xy;
    int i_mb_topleft_xy;
    int i_mb_topright_xy;

    /* per-macroblock arrays; the first group points into the
     * reconstruction frame, the rest are owned here */
    int8_t *mb_types;
    uint8_t *mb_partitions;
    int8_t *mb_qp;
    int16_t *mb_cbp;
    int8_t (*mb_intra_modes)[8];  /* bottom row x = 0..3, right column rows 0..2 */
    uint8_t (*mb_nnz)[24];        /* 16 luma (raster), 4 U, 4 V */
    int8_t *mb_chroma_pred_mode;  /* CABAC only */
    int16_t (*mvs[2])[2];         /* per 4x4 block, index i_b4_xy */
    uint8_t (*mb_mvd[2])[8][2];   /* CABAC only, layout of mb_intra_modes */
    int8_t *refs[2];              /* per 8x8 block, index i_b8_xy */
    int16_t (*mv16x16[2][OVRA_MB_REF0_MAX])[2];  /* best 16x16 vector per list and ref */
    uint8_t *mb_direct8x8;        /* bit k: 8x8 block k was direct */
    int8_t *mb_transform_8x8;

    /* per field parity and plane: the last unfiltered reconstructed row of
     * the macroblock row above (points 8 bytes into its allocation) */
    uint8_t *intra_top_rows[2][3];

    /* buffers for weighted copies of reference planes */
    uint8_t *weighted_plane_buf[16];

    /* the current decision */
    int i_type;
    int i_partition;
    OVRA_ALIGNED_4(uint8_t i_sub_partition[4]);
    int b_transform_8x8;
    int i_cbp_luma;
    int i_cbp_chroma;
    int i_chroma_pred_mode;
    int i_i16x16_mode;     /* intra 16x16 prediction mode */
    int i_chroma_qp;
    int b_mc_done;          /* the prediction is already in rec_buf */
    int i_intra_reuse;

    /* pixel buffers of the current macroblock: encode buffer (stride 16:
     * luma at row 0, U at row 16 column 0, V at row 16 column 8) and
     * reconstruction buffer (stride 32: luma at row 2, U at row 19 column 0,
     * V at row 19 column 16, each with its neighbours around it) */
    OVRA_ALIGNED_16(uint8_t enc_buf[OVRA_MB_ENC_SIZE]);
    OVRA_ALIGNED_16(uint8_t rec_buf[OVRA_MB_REC_SIZE]);

    uint8_t *p_enc[3];
    uint8_t *p_enc_plane[3];      /* the macroblock in the input frame's planes */
    uint8_t *p_rec[3];

    int i_fref[2];                /* reference entries per list (fields counted) */
    uint8_t *p_fref[2][OVRA_MB_REF0_MAX][6];  /* hpel[0..3], U, V at the macroblock */
    uint8_t *p_fref_weighted[OVRA_MB_REF0_MAX];
    uint16_t *p_integral[2][16];
    int i_pic_stride[3];

    ovra_mb_cache_t cache;

    /* QP state */
    int i_qp;               /* QP of the current macroblock */
    int i_last_qp;          /* QP of the previous coded macroblock */
    int i_last_dqp;

    /* distance tables of B frames, per field parity, list-0 and list-1
     * entry; the pointers select the current macroblock's parity.  The
     * implicit weights reach 128 and -64, so they are 16-bit. */
    int16_t dist_scale_factor_buf[2][OVRA_MB_REF0_MAX][OVRA_MB_REF1_MAX];
    int16_t (*dist_scale_factor)[OVRA_MB_REF1_MAX];
    int16_t bipred_weight_buf[2][OVRA_MB_REF0_MAX][OVRA_MB_REF1_MAX];
    int16_t (*bipred_weight)[OVRA_MB_REF1_MAX];

    /* co-located list-0 index -> current list-0 index, for indices -2..15
     * stored at [index + 2]; -2 when the reference is not in list 0 */
    int8_t col_ref_map[18];

    /* The macroblock coder keeps its own work buffers after this point. */

    /* What the intra analysis leaves for the encoder to reuse when the same
     * type is chosen: luma reconstruction (stride 16), the four rows of luma
     * non-zero flags, the cbp and the levels of all blocks but the last. */
    OVRA_ALIGNED_16(uint8_t saved_i4x4_pixels[256]);
    OVRA_ALIGNED_16(uint8_t saved_i8x8_pixels[256]);
    OVRA_ALIGNED_16(int16_t saved_i4x4_coeffs[15][16]);
    OVRA_ALIGNED_16(int16_t saved_i8x8_coeffs[3][64]);
    uint32_t saved_i4x4_nnz[4];
    uint32_t saved_i8x8_nnz[4];
    int saved_i4x4_cbp;
    int saved_i8x8_cbp;

    /* transforms of the source against a zero prediction (psy trellis) and
     * the source AC-energy and SATD caches of psy-RD (0 = not computed) */
    OVRA_ALIGNED_16(int16_t src_dct4[16][16]);
    OVRA_ALIGNED_16(int16_t src_dct8[4][64]);
    OVRA_ALIGNED_16(uint64_t src_hadamard_cache[9]);
    OVRA_ALIGNED_16(int src_satd_cache[32]);
} ovra_mb_t;

#ifdef __cplusplus
extern "C" {
#endif

/* setup per context, frame and slice */
int  ovra_mb_cache_init(ovra_encoder_t *h);
void ovra_mb_cache_end(ovra_encoder_t *h);
void ovra_mb_frame_refs_init(ovra_encoder_t *h);
void ovra_mb_thread_init(ovra_encoder_t *h);

/* cache load and save */
void ovra_mb_cache_load(ovra_encoder_t *h, int i_mb_x, int i_mb_y);
void ovra_mb_cache_save(ovra_encoder_t *h);
void ovra_mb_prefetch_fenc(ovra_encoder_t *h, struct ovra_frame_t *frame, int i_mb_x, int i_mb_y);
void ovra_mb_copy_column8(uint8_t *dst, const uint8_t *src);

/* motion-vector prediction */
void ovra_mb_mv_predict(ovra_encoder_t *h, int i_list, int idx, int i_width, int16_t mvp[2]);
void ovra_mb_mv_predict_16x16(ovra_encoder_t *h, int i_list, int i_ref, int16_t mvp[2]);
void ovra_mb_mv_predict_pskip(ovra_encoder_t *h, int16_t mv[2]);
void ovra_mb_mv_candidates(ovra_encoder_t *h, int i_list, int i_ref, int16_t mvc[9][2], int *i_mvc);

/* direct prediction and implicit weights */
int  ovra_mb_mv_predict_direct(ovra_encoder_t *h, int *b_changed);
void ovra_mb_bipred_init(ovra_encoder_t *h);

/* partition motion compensation into rec_buf */
void ovra_mb_mc(ovra_encoder_t *h);
void ovra_mb_mc_8x8(ovra_encoder_t *h, int i8);
void ovra_mb_mc_list0(ovra_encoder_t *h, int x, int y, int w, int h4);
void ovra_mb_mc_list1(ovra_encoder_t *h, int x, int y, int w, int h4);
void ovra_mb_mc_bi(ovra_encoder_t *h, int x, int y, int w, int h4);

/* macroblock-row deblocking of the reconstruction frame */
void ovra_frame_deblock_row(ovra_encoder_t *h, int mb_y);

/* alpha, beta and tc0 by index + 12 (index -12 .. 63) */
extern const uint8_t ovra_deblock_alpha_table[76];
extern const uint8_t ovra_deblock_beta_table[76];
extern const int8_t  ovra_deblock_tc0_table[76][4];

#ifdef __cplusplus
}
#endif

#endif
