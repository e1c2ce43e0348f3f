/*
 * set.h: quant matrices (scaling lists), the quantisation tables built from
 * them, and the quant-matrix file.
 *
 * Orders of the six lists, and of the entries within a list:
 *
 * - The parameter record (cqm_4iy, cqm_4ic, cqm_4py, cqm_4pc, cqm_8iy,
 *   cqm_8py), the option parser and the quant-matrix file hold every list in
 *   raster order of the coefficient matrix: entry 4*v + u (8*v + u) is the
 *   weight of the coefficient of horizontal frequency u and vertical
 *   frequency v, i.e. the rows of the matrix as written are the vertical
 *   frequencies.  The default lists ovra_cqm_jvt* below are in this order
 *   too (they are symmetric, so either order gives them).
 *
 * - The picture parameter set holds six pointers in list order OVRA_CQM_4IY,
 *   OVRA_CQM_4PY, OVRA_CQM_4IC, OVRA_CQM_4PC, OVRA_CQM_8IY, OVRA_CQM_8PY,
 *   each list in the coefficient layout of the transform kernels: entry
 *   4*u + v (8*u + v), the transpose of raster order.  PPS setup therefore
 *   transposes the record's custom lists (ovra_cqm_transpose).  ovra_cqm_init
 *   reads only these six lists, so the quantisation tables are indexed like
 *   the coefficients they scale.
 *
 * - The PPS writes each list in the frame zig-zag scan order (always the
 *   zig-zag, also for field coding): its k-th value is
 *   list[zigzag[k]] where zigzag is the frame scan expressed in the
 *   coefficient layout (4x4: 0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14,
 *   11, 15).  The PPS lists are written in the order 4x4 intra luma, 4x4
 *   intra Cb (the intra chroma list), 4x4 intra Cr (flag 0: same as Cb),
 *   4x4 inter luma, 4x4 inter Cb, 4x4 inter Cr (flag 0), 8x8 intra luma,
 *   8x8 inter luma.  A decoder then weights the coefficient that it places
 *   at zig-zag position k by the k-th value, which is the weight the
 *   encoder's tables gave the same coefficient, so an asymmetric matrix
 *   decodes without drift.
 */
#ifndef OVRA_COMMON_SET_H
#define OVRA_COMMON_SET_H

#include <stdint.h>

#include "ovra.h"

enum ovra_cqm_list_e
{
    OVRA_CQM_4IY = 0, /* 4x4 intra luma */
    OVRA_CQM_4PY = 1, /* 4x4 inter luma */
    OVRA_CQM_4IC = 2, /* 4x4 intra chroma */
    OVRA_CQM_4PC = 3, /* 4x4 inter chroma */
    OVRA_CQM_8IY = 4, /* 8x8 intra luma */
    OVRA_CQM_8PY = 5, /* 8x8 inter luma */
};

#ifdef __cplusplus
extern "C" {
#endif

/* normAdjust4x4 and normAdjust8x8 by QP mod 6 and position class, and the
 * forward scales that go with them. */
extern const int ovra_dequant4_scale[6][3];
extern const int ovra_quant4_scale[6][3];
extern const int ovra_dequant8_scale[6][6];
extern const int ovra_quant8_scale[6][6];
/* Position class of an 8x8 coefficient p: ovra_quant8_scan[((p >> 1) & 12) | (p & 3)]. */
extern const int ovra_quant8_scan[16];

/* Default_4x4_Intra, Default_4x4_Inter, Default_8x8_Intra, Default_8x8_Inter,
 * raster order. */
extern const uint8_t ovra_cqm_jvt4i[16];
extern const uint8_t ovra_cqm_jvt4p[16];
extern const uint8_t ovra_cqm_jvt8i[64];
extern const uint8_t ovra_cqm_jvt8p[64];

/* Builds quant4/8_mf, quant4/8_bias, dequant4/8_mf and unquant4/8_mf of the
 * context from the six lists of h->pps (identical lists share their tables),
 * for every QP; reads the deadzones, b_8x8dct, i_qp_min, the lossless flag
 * of the macroblock state and h->chroma_qp_table.  Returns 0, or -1 (with a
 * message, every table freed) when memory runs out, a list holds a 0, or
 * the multipliers overflow at a QP the encoder may use. */
int  ovra_cqm_init(ovra_encoder_t *h);
/* Frees every table once and clears the pointers; safe to call again. */
void ovra_cqm_delete(ovra_encoder_t *h);

/* Reads the custom lists of a quant-matrix file into h->param (raster
 * order) and selects OVRA_CQM_CUSTOM.  Fails with a message for a file that
 * cannot be read, a list with too few or too many values or a value outside
 * 1..255, a name that is not a list name, or values outside any list. */
int  ovra_cqm_parse_file(ovra_encoder_t *h, const char *psz_filename);
/* One list: the keyword's values into cqm (n of them), flat when the
 * keyword is missing, the default list when its first value is 0. */
int  ovra_cqm_parse_list(ovra_encoder_t *h, const char *buf, const char *name,
                         uint8_t *cqm, const uint8_t *jvt, int length);

/* For the parameter validation of encoder open: with OVRA_CQM_CUSTOM, every
 * entry of the six custom lists of h->param must lie in 1..255 (a 0 would
 * divide by zero when the tables are built).  Returns 0, or -1 with a
 * message naming the list. */
int  ovra_cqm_check_lists(ovra_encoder_t *h);

#ifdef __cplusplus
}
#endif

#endif
