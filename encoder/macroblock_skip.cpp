/* macroblock_skip.cpp: the quick skip test of a macroblock and the noise-reduction offsets. */
#include "common/common.h"
#include "encoder/analyse.h"
#include "encoder/macroblock.h"

namespace {

inline int fenc_offset8(int q) { return 8 * (q & 1) + 8 * (q >> 1) * OVRA_MB_ENC_STRIDE; }
inline int fdec_offset8(int q) { return 8 * (q & 1) + 8 * (q >> 1) * OVRA_MB_REC_STRIDE; }

} // namespace

/*
 * Would the macroblock code any residual at its skip prediction?  The
 * residual is quantised with the deadzone quantiser and scored as the
 * decimation rules of the encoder score it; the test stops at the first
 * sign that something would be coded.  P builds the skip prediction here;
 * B expects the direct prediction in the reconstruction buffer.  On success
 * the prediction stays there and is marked done.
 */
int ovra_mb_probe_skip(ovra_encoder_t *h, int b_bidir)
{
    ovra_mb_t *mb = &h->mb;
    OVRA_ALIGNED_16(int16_t dct4x4[4][16]);
    OVRA_ALIGNED_16(int16_t dct2x2[4]);
    OVRA_ALIGNED_16(int16_t levels[16]);
    int mvx = 0, mvy = 0;

    if (!b_bidir)
    {
        mvx = ovra_clip3(mb->cache.pskip_mv[0], mb->mv_min[0], mb->mv_max[0]);
        mvy = ovra_clip3(mb->cache.pskip_mv[1], mb->mv_min[1], mb->mv_max[1]);
        h->mc.mc_luma(mb->p_rec[0], OVRA_MB_REC_STRIDE, &mb->p_fref[0][0][0], mb->i_pic_stride[0], mvx, mvy, 16,
                      16, &h->sh.weight[0][0]);
    }

    /* luma: one decimation total over the macroblock */
    const int i_qp = mb->i_qp;
    int i_decimate_mb = 0;
    for (int q = 0; q < 4; q++)
    {
        h->dct.sub8x8_dct(dct4x4, mb->p_enc[0] + fenc_offset8(q), mb->p_rec[0] + fdec_offset8(q));
        for (int i = 0; i < 4; i++)
            if (h->quant.quant_4x4(dct4x4[i], h->quant4_mf[1][i_qp], h->quant4_bias[1][i_qp]))
            {
                h->zigzag.scan_4x4(levels, dct4x4[i]);
                i_decimate_mb += h->quant.decimate_score16(levels);
                if (i_decimate_mb >= 6)
                    return 0;
            }
    }

    /* chroma: a plane well below the quantiser's reach passes untransformed */
    const int i_cqp = mb->i_chroma_qp;
    const int i_thresh = (ovra_qp_lambda2[i_cqp] + 32) >> 6;
    for (int p = 1; p < 3; p++)
    {
        uint8_t *p_src = mb->p_enc[p];
        uint8_t *p_dst = mb->p_rec[p];
        if (!b_bidir)
        {
            h->mc.mc_chroma(p_dst, OVRA_MB_REC_STRIDE, mb->p_fref[0][0][3 + p], mb->i_pic_stride[p], mvx, mvy, 8, 8);
            const ovra_weight_t *w = &h->sh.weight[0][p];
            if (w->weightfn)
                w->weightfn[8 >> 2](p_dst, OVRA_MB_REC_STRIDE, p_dst, OVRA_MB_REC_STRIDE, w, 8);
        }

        const int i_ssd = h->pixel.ssd[PIXEL_8x8](p_src, OVRA_MB_ENC_STRIDE, p_dst, OVRA_MB_REC_STRIDE);
        if (i_ssd < i_thresh)
            continue;

        h->dct.sub8x8_dct_dc(dct2x2, p_src, p_dst);
        if (h->quant.quant_2x2_dc(dct2x2, h->quant4_mf[3][i_cqp][0] >> 1, h->quant4_bias[3][i_cqp][0] << 1))
            return 0;

        if (i_ssd < 4 * i_thresh)
            continue;

        h->dct.sub8x8_dct(dct4x4, p_src, p_dst);
        int i_decimate_8x8 = 0;
        for (int i = 0; i < 4; i++)
            if (h->quant.quant_4x4(dct4x4[i], h->quant4_mf[3][i_cqp], h->quant4_bias[3][i_cqp]))
            {
                h->zigzag.scan_4x4(levels, dct4x4[i]);
                i_decimate_8x8 += h->quant.decimate_score15(levels);
                if (i_decimate_8x8 >= 7)
                    return 0;
            }
    }

    mb->b_mc_done = 1;
    return 1;
}

/*
 * New denoising offsets from the sums the coded residual left: positions
 * whose coefficients are small on average get larger offsets.  The sums and
 * counts are halved when the count passes its limit, so the statistics
 * follow the content.
 */
void ovra_mb_noise_reduction_update(ovra_encoder_t *h)
{
    const uint64_t nr = (uint64_t)h->param.analyse.i_nr;
    for (int cat = 0; cat < 2; cat++)
    {
        const int i_size = cat ? 64 : 16;
        const uint16_t *weight = cat ? ovra_coef_weights_8x8 : ovra_coef_weights_4x4;
        const uint32_t i_limit = cat ? 1u << 16 : 1u << 18;

        if (h->nr_count[cat] > i_limit)
        {
            for (int i = 0; i < i_size; i++)
                h->nr_sum[cat][i] >>= 1;
            h->nr_count[cat] >>= 1;
        }

        const uint64_t count = h->nr_count[cat];
        for (int i = 0; i < i_size; i++)
        {
            const uint64_t sum = h->nr_sum[cat][i];
            h->nr_offset[cat][i] = (uint16_t)((nr * count + sum / 2) / ((sum * weight[i] >> 8) + 1));
        }
    }
}
