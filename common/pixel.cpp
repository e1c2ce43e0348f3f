/* pixel.cpp: portable pixel metrics, the table setup and the plane drivers. */
#include "common/common.h"
#include "common/x86/init.h"

const uint8_t ovra_pixel_size[10][2] = {
    {16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}, {2, 4}, {2, 2},
};

/* ---- SAD, SSD ---------------------------------------------------------- */

template <int W, int H>
static int sad_wxh(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    int i_sum = 0;
    for (int y = 0; y < H; y++, pix1 += i_stride1, pix2 += i_stride2)
        for (int x = 0; x < W; x++)
            i_sum += abs(pix1[x] - pix2[x]);
    return i_sum;
}

template <int W, int H>
static int ssd_wxh(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    int i_sum = 0;
    for (int y = 0; y < H; y++, pix1 += i_stride1, pix2 += i_stride2)
        for (int x = 0; x < W; x++)
        {
            int d = pix1[x] - pix2[x];
            i_sum += d * d;
        }
    return i_sum;
}

/* ---- Hadamard transforms on two 16-bit lanes --------------------------- */

/* A word carries two signed 16-bit lanes as lo + (hi << 16).  Sums and
 * differences of words act on both lanes at once; abs2 takes the absolute
 * value of both (a borrow of a negative low lane out of the high lane is
 * given back by the carry of the low lane's correction). */
static inline uint32_t abs2(uint32_t a)
{
    uint32_t s = ((a >> 15) & 0x10001) * 0xffff;
    return (a + s) ^ s;
}

static inline uint32_t pack2(int lo, int hi)
{
    return (uint32_t)lo + ((uint32_t)hi << 16);
}

/* Sum of the two lanes of an accumulated word of non-negative lanes. */
static inline uint32_t fold2(uint32_t a)
{
    return (a & 0xffff) + (a >> 16);
}

#define HADAMARD4(d0, d1, d2, d3, s0, s1, s2, s3) \
    do { \
        uint32_t t0_ = (s0) + (s1); \
        uint32_t t1_ = (s0) - (s1); \
        uint32_t t2_ = (s2) + (s3); \
        uint32_t t3_ = (s2) - (s3); \
        (d0) = t0_ + t2_; \
        (d2) = t0_ - t2_; \
        (d1) = t1_ + t3_; \
        (d3) = t1_ - t3_; \
    } while (0)

/* S4 of the left 4x4 plus S4 of the right 4x4 of an 8x4 block of d[y][x]:
 * the two halves run in the two lanes.  Each lane's sum stays below 65536
 * (16 coefficients of at most 16 * 255). */
static uint32_t hadamard_abs_8x4(const int d[4][8])
{
    uint32_t tmp[4][4];
    for (int y = 0; y < 4; y++)
    {
        uint32_t a0 = pack2(d[y][0], d[y][4]);
        uint32_t a1 = pack2(d[y][1], d[y][5]);
        uint32_t a2 = pack2(d[y][2], d[y][6]);
        uint32_t a3 = pack2(d[y][3], d[y][7]);
        HADAMARD4(tmp[y][0], tmp[y][1], tmp[y][2], tmp[y][3], a0, a1, a2, a3);
    }
    uint32_t sum = 0;
    for (int x = 0; x < 4; x++)
    {
        uint32_t a0, a1, a2, a3;
        HADAMARD4(a0, a1, a2, a3, tmp[0][x], tmp[1][x], tmp[2][x], tmp[3][x]);
        sum += abs2(a0) + abs2(a1) + abs2(a2) + abs2(a3);
    }
    return fold2(sum);
}

/* S8 of an 8x8 block of d[y][x].  The first butterfly of each row packs
 * columns 2k and 2k+1 as sum and difference into the two lanes; the rest of
 * the 8-point transform is a 4-point one on those words.  Lane sums are
 * folded every four coefficients (each at most 64 * 255). */
static uint32_t hadamard_abs_8x8(const int d[8][8])
{
    uint32_t tmp[8][4];
    for (int y = 0; y < 8; y++)
    {
        uint32_t a0 = pack2(d[y][0] + d[y][1], d[y][0] - d[y][1]);
        uint32_t a1 = pack2(d[y][2] + d[y][3], d[y][2] - d[y][3]);
        uint32_t a2 = pack2(d[y][4] + d[y][5], d[y][4] - d[y][5]);
        uint32_t a3 = pack2(d[y][6] + d[y][7], d[y][6] - d[y][7]);
        HADAMARD4(tmp[y][0], tmp[y][1], tmp[y][2], tmp[y][3], a0, a1, a2, a3);
    }
    uint32_t sum = 0;
    for (int x = 0; x < 4; x++)
    {
        uint32_t a0, a1, a2, a3, b0, b1, b2, b3;
        HADAMARD4(a0, a1, a2, a3, tmp[0][x], tmp[1][x], tmp[2][x], tmp[3][x]);
        HADAMARD4(b0, b1, b2, b3, tmp[4][x], tmp[5][x], tmp[6][x], tmp[7][x]);
        sum += fold2(abs2(a0 + b0) + abs2(a1 + b1) + abs2(a2 + b2) + abs2(a3 + b3));
        sum += fold2(abs2(a0 - b0) + abs2(a1 - b1) + abs2(a2 - b2) + abs2(a3 - b3));
    }
    return sum;
}

template <int W, int H>
static void load_diff(int d[H][W], const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    for (int y = 0; y < H; y++, pix1 += i_stride1, pix2 += i_stride2)
        for (int x = 0; x < W; x++)
            d[y][x] = pix1[x] - pix2[x];
}

template <int W, int H>
static void load_pixels(int d[H][W], const uint8_t *pix, int i_stride)
{
    for (int y = 0; y < H; y++, pix += i_stride)
        for (int x = 0; x < W; x++)
            d[y][x] = pix[x];
}

/* ---- SATD, SATD8 ------------------------------------------------------- */

static int satd_4x4(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    int d[4][4];
    load_diff<4, 4>(d, pix1, i_stride1, pix2, i_stride2);
    int tmp[4][4];
    for (int y = 0; y < 4; y++)
    {
        int s01 = d[y][0] + d[y][1], d01 = d[y][0] - d[y][1];
        int s23 = d[y][2] + d[y][3], d23 = d[y][2] - d[y][3];
        tmp[y][0] = s01 + s23;
        tmp[y][1] = d01 + d23;
        tmp[y][2] = s01 - s23;
        tmp[y][3] = d01 - d23;
    }
    int sum = 0;
    for (int x = 0; x < 4; x++)
    {
        int s01 = tmp[0][x] + tmp[1][x], d01 = tmp[0][x] - tmp[1][x];
        int s23 = tmp[2][x] + tmp[3][x], d23 = tmp[2][x] - tmp[3][x];
        sum += abs(s01 + s23) + abs(d01 + d23) + abs(s01 - s23) + abs(d01 - d23);
    }
    return sum >> 1;
}

static int satd_8x4(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    int d[4][8];
    load_diff<8, 4>(d, pix1, i_stride1, pix2, i_stride2);
    return (int)(hadamard_abs_8x4(d) >> 1);
}

/* 4-wide: the sum of the 4x4 values; wider: the sum of the 8x4 values of
 * the block's 8x4 pieces.  S4 is even, so both are half of the summed S4. */
template <int W, int H>
static int satd_wxh(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    int sum = 0;
    for (int y = 0; y < H; y += 4)
        for (int x = 0; x < W; x += 8)
        {
            const uint8_t *p1 = pix1 + y * i_stride1 + x, *p2 = pix2 + y * i_stride2 + x;
            sum += W == 4 ? satd_4x4(p1, i_stride1, p2, i_stride2) : satd_8x4(p1, i_stride1, p2, i_stride2);
        }
    return sum;
}

template <int W, int H>
static int satd8_wxh(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    uint32_t sum = 0;
    for (int y = 0; y < H; y += 8)
        for (int x = 0; x < W; x += 8)
        {
            int d[8][8];
            load_diff<8, 8>(d, pix1 + y * i_stride1 + x, i_stride1, pix2 + y * i_stride2 + x, i_stride2);
            sum += hadamard_abs_8x8(d);
        }
    return (int)((sum + 2) >> 2);
}

/* ---- Hadamard AC energy ------------------------------------------------ */

/* Adds the 4x4 and 8x8 AC energies of one 8x8 block of samples.  The DC
 * coefficients are the block sums, so the four DC4 together are DC8. */
static void hadamard_ac_8x8(const uint8_t *pix, int i_stride, uint32_t *sum4, uint32_t *sum8)
{
    int d[8][8];
    load_pixels<8, 8>(d, pix, i_stride);
    uint32_t dc = 0;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            dc += d[y][x];
    *sum4 += hadamard_abs_8x4(d) + hadamard_abs_8x4(d + 4) - dc;
    *sum8 += hadamard_abs_8x8(d) - dc;
}

template <int W, int H>
static uint64_t hadamard_ac_wxh(const uint8_t *pix, int i_stride)
{
    uint32_t sum4 = 0, sum8 = 0;
    for (int y = 0; y < H; y += 8)
        for (int x = 0; x < W; x += 8)
            hadamard_ac_8x8(pix + y * i_stride + x, i_stride, &sum4, &sum8);
    return (sum4 >> 1) | ((uint64_t)(sum8 >> 2) << 32);
}

/* ---- block sums, difference variance ----------------------------------- */

template <int W, int H>
static uint64_t var_wxh(const uint8_t *pix, int i_stride)
{
    uint32_t sum = 0, sqr = 0;
    for (int y = 0; y < H; y++, pix += i_stride)
        for (int x = 0; x < W; x++)
        {
            sum += pix[x];
            sqr += pix[x] * pix[x];
        }
    return sum | ((uint64_t)sqr << 32);
}

static int pixel_var_diff_8x8(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2,
                              uint32_t *ssd)
{
    int sum = 0;
    uint32_t sqr = 0;
    for (int y = 0; y < 8; y++, pix1 += i_stride1, pix2 += i_stride2)
        for (int x = 0; x < 8; x++)
        {
            int d = pix1[x] - pix2[x];
            sum += d;
            sqr += d * d;
        }
    *ssd = sqr;
    uint32_t a = (uint32_t)abs(sum);
    return (int)(sqr - ((a * a) >> 6));
}

/* ---- SSIM -------------------------------------------------------------- */

static void pixel_ssim_sums_4x4x2(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2,
                                  int sums[2][4])
{
    for (int z = 0; z < 2; z++)
    {
        int s1 = 0, s2 = 0, ss = 0, s12 = 0;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
            {
                int a = pix1[4 * z + x + y * i_stride1];
                int b = pix2[4 * z + x + y * i_stride2];
                s1 += a;
                s2 += b;
                ss += a * a + b * b;
                s12 += a * b;
            }
        sums[z][0] = s1;
        sums[z][1] = s2;
        sums[z][2] = ss;
        sums[z][3] = s12;
    }
}

/* (0.01 * 255)^2 * 64 and (0.03 * 255)^2 * 64 * 63, rounded */
#define SSIM_C1 416
#define SSIM_C2 235963

/* One 8x8 window from the field sums of its four 4x4 blocks.  Every
 * integer is converted to single precision and each product rounded to
 * it; the bounds of 8-bit samples keep all integers inside 32 bits. */
static float ssim_end1(int s1, int s2, int ss, int s12)
{
    int covar = 64 * s12 - s1 * s2;
    int vars = 64 * ss - s1 * s1 - s2 * s2;
    float num = (float)(2 * covar + SSIM_C2) * (float)(2 * s1 * s2 + SSIM_C1);
    float den = (float)(vars + SSIM_C2) * (float)(s1 * s1 + s2 * s2 + SSIM_C1);
    return num / den;
}

static float pixel_ssim_combine_4(const int sum0[][4], const int sum1[][4], int i_count)
{
    float total = 0.0f;
    for (int i = 0; i < i_count; i++)
    {
        int s[4];
        for (int k = 0; k < 4; k++)
            s[k] = sum0[i][k] + sum0[i + 1][k] + sum1[i][k] + sum1[i + 1][k];
        total += ssim_end1(s[0], s[1], s[2], s[3]);
    }
    return total;
}

/* ---- multi-candidate metrics ------------------------------------------- */

template <ovra_pixel_cmp_t CMP>
static void cmp_x3(const uint8_t *fenc, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
                   int i_ref_stride, int scores[3])
{
    scores[0] = CMP(fenc, OVRA_MB_ENC_STRIDE, ref0, i_ref_stride);
    scores[1] = CMP(fenc, OVRA_MB_ENC_STRIDE, ref1, i_ref_stride);
    scores[2] = CMP(fenc, OVRA_MB_ENC_STRIDE, ref2, i_ref_stride);
}

template <ovra_pixel_cmp_t CMP>
static void cmp_x4(const uint8_t *fenc, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
                   const uint8_t *ref3, int i_ref_stride, int scores[4])
{
    scores[0] = CMP(fenc, OVRA_MB_ENC_STRIDE, ref0, i_ref_stride);
    scores[1] = CMP(fenc, OVRA_MB_ENC_STRIDE, ref1, i_ref_stride);
    scores[2] = CMP(fenc, OVRA_MB_ENC_STRIDE, ref2, i_ref_stride);
    scores[3] = CMP(fenc, OVRA_MB_ENC_STRIDE, ref3, i_ref_stride);
}

/* ---- successive elimination -------------------------------------------- */

static int pixel_ads4(const int enc_dc[4], const uint16_t *sums, int delta, const uint16_t *cost_mvx,
                      int16_t *mvs, int i_width, int i_thresh)
{
    int n = 0;
    for (int i = 0; i < i_width; i++)
    {
        int ads = abs(enc_dc[0] - sums[i]) + abs(enc_dc[1] - sums[i + 8])
                + abs(enc_dc[2] - sums[i + delta]) + abs(enc_dc[3] - sums[i + delta + 8])
                + cost_mvx[i];
        if (ads < i_thresh)
            mvs[n++] = (int16_t)i;
    }
    return n;
}

static int pixel_ads2(const int enc_dc[4], const uint16_t *sums, int delta, const uint16_t *cost_mvx,
                      int16_t *mvs, int i_width, int i_thresh)
{
    int n = 0;
    for (int i = 0; i < i_width; i++)
    {
        int ads = abs(enc_dc[0] - sums[i]) + abs(enc_dc[1] - sums[i + delta]) + cost_mvx[i];
        if (ads < i_thresh)
            mvs[n++] = (int16_t)i;
    }
    return n;
}

static int pixel_ads1(const int enc_dc[4], const uint16_t *sums, int delta, const uint16_t *cost_mvx,
                      int16_t *mvs, int i_width, int i_thresh)
{
    (void)delta;
    int n = 0;
    for (int i = 0; i < i_width; i++)
    {
        int ads = abs(enc_dc[0] - sums[i]) + cost_mvx[i];
        if (ads < i_thresh)
            mvs[n++] = (int16_t)i;
    }
    return n;
}

/* ---- the named portable forms ------------------------------------------ */

#define PIXEL_SIZED(name, impl, W, H) \
    static int name(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2) \
    { return impl<W, H>(pix1, i_stride1, pix2, i_stride2); }

#define PIXEL_SEVEN(kind, impl) \
    PIXEL_SIZED(pixel_##kind##_16x16, impl, 16, 16) \
    PIXEL_SIZED(pixel_##kind##_16x8, impl, 16, 8) \
    PIXEL_SIZED(pixel_##kind##_8x16, impl, 8, 16) \
    PIXEL_SIZED(pixel_##kind##_8x8, impl, 8, 8) \
    PIXEL_SIZED(pixel_##kind##_8x4, impl, 8, 4) \
    PIXEL_SIZED(pixel_##kind##_4x8, impl, 4, 8) \
    PIXEL_SIZED(pixel_##kind##_4x4, impl, 4, 4)

PIXEL_SEVEN(sad, sad_wxh)
PIXEL_SEVEN(ssd, ssd_wxh)
PIXEL_SEVEN(satd, satd_wxh)
PIXEL_SIZED(pixel_satd8_16x16, satd8_wxh, 16, 16)
PIXEL_SIZED(pixel_satd8_8x8, satd8_wxh, 8, 8)

#define PIXEL_X34(kind, size) \
    static void pixel_##kind##_x3_##size(const uint8_t *fenc, const uint8_t *ref0, const uint8_t *ref1, \
                                         const uint8_t *ref2, int i_ref_stride, int scores[3]) \
    { cmp_x3<pixel_##kind##_##size>(fenc, ref0, ref1, ref2, i_ref_stride, scores); } \
    static void pixel_##kind##_x4_##size(const uint8_t *fenc, const uint8_t *ref0, const uint8_t *ref1, \
                                         const uint8_t *ref2, const uint8_t *ref3, int i_ref_stride, \
                                         int scores[4]) \
    { cmp_x4<pixel_##kind##_##size>(fenc, ref0, ref1, ref2, ref3, i_ref_stride, scores); }

#define PIXEL_X34_SEVEN(kind) \
    PIXEL_X34(kind, 16x16) PIXEL_X34(kind, 16x8) PIXEL_X34(kind, 8x16) PIXEL_X34(kind, 8x8) \
    PIXEL_X34(kind, 8x4) PIXEL_X34(kind, 4x8) PIXEL_X34(kind, 4x4)

PIXEL_X34_SEVEN(sad)
PIXEL_X34_SEVEN(satd)

#define PIXEL_HAC(size, W, H) \
    static uint64_t pixel_hadamard_ac_##size(const uint8_t *pix, int i_stride) \
    { return hadamard_ac_wxh<W, H>(pix, i_stride); }
PIXEL_HAC(16x16, 16, 16)
PIXEL_HAC(16x8, 16, 8)
PIXEL_HAC(8x16, 8, 16)
PIXEL_HAC(8x8, 8, 8)

static uint64_t pixel_var_16x16(const uint8_t *pix, int i_stride) { return var_wxh<16, 16>(pix, i_stride); }
static uint64_t pixel_var_8x8(const uint8_t *pix, int i_stride) { return var_wxh<8, 8>(pix, i_stride); }

/* ---- table setup ------------------------------------------------------- */

#define INIT_SEVEN(slot, prefix) \
    do { \
        OVRA_SET_KERNEL((slot)[PIXEL_16x16], prefix##_16x16); \
        OVRA_SET_KERNEL((slot)[PIXEL_16x8], prefix##_16x8); \
        OVRA_SET_KERNEL((slot)[PIXEL_8x16], prefix##_8x16); \
        OVRA_SET_KERNEL((slot)[PIXEL_8x8], prefix##_8x8); \
        OVRA_SET_KERNEL((slot)[PIXEL_8x4], prefix##_8x4); \
        OVRA_SET_KERNEL((slot)[PIXEL_4x8], prefix##_4x8); \
        OVRA_SET_KERNEL((slot)[PIXEL_4x4], prefix##_4x4); \
    } while (0)

void ovra_pixel_init(uint32_t cpu, ovra_pixel_functions_t *pf)
{
    memset(pf, 0, sizeof(*pf));

    INIT_SEVEN(pf->sad, pixel_sad);
    INIT_SEVEN(pf->sad_aligned, pixel_sad);
    INIT_SEVEN(pf->ssd, pixel_ssd);
    INIT_SEVEN(pf->satd, pixel_satd);
    INIT_SEVEN(pf->satd_x3, pixel_satd_x3);
    INIT_SEVEN(pf->satd_x4, pixel_satd_x4);
    INIT_SEVEN(pf->sad_x3, pixel_sad_x3);
    INIT_SEVEN(pf->sad_x4, pixel_sad_x4);

    OVRA_SET_KERNEL(pf->hadamard_ac[PIXEL_16x16], pixel_hadamard_ac_16x16);
    OVRA_SET_KERNEL(pf->hadamard_ac[PIXEL_16x8], pixel_hadamard_ac_16x8);
    OVRA_SET_KERNEL(pf->hadamard_ac[PIXEL_8x16], pixel_hadamard_ac_8x16);
    OVRA_SET_KERNEL(pf->hadamard_ac[PIXEL_8x8], pixel_hadamard_ac_8x8);

    OVRA_SET_KERNEL(pf->esa_filter[PIXEL_16x16], pixel_ads4);
    OVRA_SET_KERNEL(pf->esa_filter[PIXEL_16x8], pixel_ads2);
    OVRA_SET_KERNEL(pf->esa_filter[PIXEL_8x8], pixel_ads1);

    OVRA_SET_KERNEL(pf->satd8[PIXEL_16x16], pixel_satd8_16x16);
    OVRA_SET_KERNEL(pf->satd8[PIXEL_8x8], pixel_satd8_8x8);
    OVRA_SET_KERNEL(pf->var[PIXEL_16x16], pixel_var_16x16);
    OVRA_SET_KERNEL(pf->var[PIXEL_8x8], pixel_var_8x8);

    OVRA_SET_KERNEL(pf->ssim_sums_4x4x2, pixel_ssim_sums_4x4x2);
    OVRA_SET_KERNEL(pf->ssim_combine_4, pixel_ssim_combine_4);
    OVRA_SET_KERNEL(pf->var_diff_8x8, pixel_var_diff_8x8);

    /* SIMD forms the flag word allows */
    ovra_pixel_init_x86(cpu, pf);

    /* the remaining filter entries follow the final choice */
    pf->esa_filter[PIXEL_8x16] = pf->esa_filter[PIXEL_16x8];
    pf->esa_filter[PIXEL_8x4] = pf->esa_filter[PIXEL_16x8];
    pf->esa_filter[PIXEL_4x8] = pf->esa_filter[PIXEL_16x8];
    pf->esa_filter[PIXEL_4x4] = pf->esa_filter[PIXEL_8x8];
}

/* ---- whole-plane drivers ----------------------------------------------- */

uint64_t ovra_pixel_ssd_wxh(const ovra_pixel_functions_t *pf, const uint8_t *pix1, int i_stride1,
                            const uint8_t *pix2, int i_stride2, int i_width, int i_height)
{
    uint64_t i_ssd = 0;
    /* the 16-wide forms load whole aligned rows of both blocks */
    int b_aligned = !(((intptr_t)pix1 | (intptr_t)pix2 | i_stride1 | i_stride2) & 15);
    int y;
    for (y = 0; y + 16 <= i_height; y += 16)
    {
        int x = 0;
        if (b_aligned)
            for (; x + 16 <= i_width; x += 16)
                i_ssd += (uint32_t)pf->ssd[PIXEL_16x16](pix1 + y * i_stride1 + x, i_stride1,
                                                        pix2 + y * i_stride2 + x, i_stride2);
        for (; x + 8 <= i_width; x += 8)
            i_ssd += (uint32_t)pf->ssd[PIXEL_8x16](pix1 + y * i_stride1 + x, i_stride1,
                                                   pix2 + y * i_stride2 + x, i_stride2);
    }
    if (y + 8 <= i_height)
        for (int x = 0; x + 8 <= i_width; x += 8)
            i_ssd += (uint32_t)pf->ssd[PIXEL_8x8](pix1 + y * i_stride1 + x, i_stride1,
                                                  pix2 + y * i_stride2 + x, i_stride2);

#define SSD1 \
    do { \
        int d = pix1[y * i_stride1 + x] - pix2[y * i_stride2 + x]; \
        i_ssd += (uint32_t)(d * d); \
    } while (0)
    if (i_width & 7)
        for (y = 0; y < (i_height & ~7); y++)
            for (int x = i_width & ~7; x < i_width; x++)
                SSD1;
    if (i_height & 7)
        for (y = i_height & ~7; y < i_height; y++)
            for (int x = 0; x < i_width; x++)
                SSD1;
#undef SSD1
    return i_ssd;
}

float ovra_pixel_ssim_wxh(const ovra_pixel_functions_t *pf, const uint8_t *pix1, int i_stride1,
                          const uint8_t *pix2, int i_stride2, int i_width, int i_height, void *scratch)
{
    int w = i_width >> 2;
    int hb = i_height >> 2;
    if (hb <= 1 || w <= 1)
        return 0.0f;

    /* two rows of w + 3 records: row A at the start, row B after it; block
     * row 0 goes to B, and each further row to the one not holding the row
     * above it */
    int (*row_a)[4] = (int (*)[4])scratch;
    int (*newest)[4] = row_a;           /* the last block row summed */
    int (*fill)[4] = row_a + w + 3;     /* the row the next block row goes to */
    float ssim = 0.0f;
    int z = 0;
    for (int y = 1; y < hb; y++)
    {
        for (; z <= y; z++)
        {
            for (int x = 0; x < w; x += 2)
                pf->ssim_sums_4x4x2(pix1 + 4 * (x + z * i_stride1), i_stride1,
                                    pix2 + 4 * (x + z * i_stride2), i_stride2, fill + x);
            int (*t)[4] = newest;
            newest = fill;
            fill = t;
        }
        /* newest holds block row y, fill block row y - 1 */
        for (int x = 0; x < w - 1; x += 4)
            ssim += pf->ssim_combine_4(newest + x, fill + x, OVRA_MIN(4, w - x - 1));
    }
    return ssim;
}
