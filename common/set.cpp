/* set.cpp: quant matrices, the quantisation tables and the quant-matrix file. */
#include "common/common.h"

#include <ctype.h>
#include <limits.h>

#include <type_traits>

// Derives the per-QP multiplier, bias and dequantisation tables from six quant matrices, and reads
// or checks custom matrices. ovra_cqm_parse_file fills the matrices in h->param from a text file,
// and ovra_cqm_check_lists rejects zeros in them. ovra_cqm_init works from h->pps->scaling_list
// instead, so those pointers must be set before it runs. Lists with equal contents share table
// memory in h, which is why ovra_cqm_delete compares pointers before freeing.
const int ovra_dequant4_scale[6][3] = {
    { 10, 13, 16 }, { 11, 14, 18 }, { 13, 16, 20 }, { 14, 18, 23 }, { 16, 20, 25 }, { 18, 23, 29 },
};
// Paired with the dequantisation scales: down a column the products stay nearly constant, as in 10
// * 13107 = 131070 and 18 * 7282 = 131076. Changing one table without the other breaks the
// reconstruction level.
const int ovra_quant4_scale[6][3] = {
    { 13107, 8066, 5243 }, { 11916, 7490, 4660 }, { 10082, 6554, 4194 },
    { 9362, 5825, 3647 },  { 8192, 5243, 3355 },  { 7282, 4559, 2893 },
};
// Maps a position, taken modulo 4 in both directions as row * 4 + column, to one of the six
// columns of the 8x8 scale tables.
const int ovra_quant8_scan[16] = { 0, 3, 4, 3, 3, 1, 5, 1, 4, 5, 2, 5, 3, 1, 5, 1 };
const int ovra_dequant8_scale[6][6] = {
    { 20, 18, 32, 19, 25, 24 }, { 22, 19, 35, 21, 28, 26 }, { 26, 23, 42, 24, 33, 31 },
    { 28, 25, 45, 26, 35, 33 }, { 32, 28, 51, 30, 40, 38 }, { 36, 32, 58, 34, 46, 43 },
};
const int ovra_quant8_scale[6][6] = {
    { 13107, 11428, 20972, 12222, 16777, 15481 }, { 11916, 10826, 19174, 11058, 14980, 14290 },
    { 10082, 8943, 15978, 9675, 12710, 11985 },   { 9362, 8228, 14913, 8931, 11984, 11259 },
    { 8192, 7346, 13159, 7740, 10486, 9777 },     { 7282, 6428, 11570, 6830, 9118, 8640 },
};

// This and the next three matrices are what ovra_cqm_parse_file substitutes when a list begins
// with the value 0. Luma and chroma share the same 4x4 defaults.
const uint8_t ovra_cqm_jvt4i[16] = {
    6, 13, 20, 28,
    13, 20, 28, 32,
    20, 28, 32, 37,
    28, 32, 37, 42,
};
const uint8_t ovra_cqm_jvt4p[16] = {
    10, 14, 20, 24,
    14, 20, 24, 27,
    20, 24, 27, 30,
    24, 27, 30, 34,
};
const uint8_t ovra_cqm_jvt8i[64] = {
    6, 10, 13, 16, 18, 23, 25, 27,
    10, 11, 16, 18, 23, 25, 27, 29,
    13, 16, 18, 23, 25, 27, 29, 31,
    16, 18, 23, 25, 27, 29, 31, 33,
    18, 23, 25, 27, 29, 31, 33, 36,
    23, 25, 27, 29, 31, 33, 36, 38,
    25, 27, 29, 31, 33, 36, 38, 40,
    27, 29, 31, 33, 36, 38, 40, 42,
};
const uint8_t ovra_cqm_jvt8p[64] = {
    9, 13, 15, 17, 19, 21, 22, 24,
    13, 13, 17, 19, 21, 22, 24, 25,
    15, 17, 19, 21, 22, 24, 25, 27,
    17, 19, 21, 22, 24, 25, 27, 28,
    19, 21, 22, 24, 25, 27, 28, 30,
    21, 22, 24, 25, 27, 28, 30, 32,
    22, 24, 25, 27, 28, 30, 32, 33,
    24, 25, 27, 28, 30, 32, 33, 35,
};

/* ---- quantisation tables --------------------------------------------------- */

#define CQM_ALLOC(var, size)                 \
    do {                                     \
        (var) = (std::remove_reference_t<decltype(var)>)ovra_malloc(size); \
        if (!(var))                          \
            goto fail;                       \
    } while (0)

int ovra_cqm_init(ovra_encoder_t *h)
{
    int def_quant4[6][16], def_dequant4[6][16];
    int def_quant8[6][64], def_dequant8[6][64];
    int quant4_mf[4][6][16], quant8_mf[2][6][64];
    // Indexed by 4x4 list; the two 8x8 lists reuse entries 0 and 1. A bias comes out near deadzone
    // * 1024 / mf, which adds about deadzone / 64 of a level before truncation: 32 rounds to
    // nearest, 21 adds about a third.
    int deadzone[4] = { 32 - h->param.analyse.i_deadzone[1], 32 - h->param.analyse.i_deadzone[0], 21, 11 };
    // Highest QP whose multiplier overflows 16 bits, -1 for none. QP rises through the loop below,
    // so the last assignment is the highest.
    int max_qp_err = -1, max_chroma_qp_err = -1;
    const int b_8x8 = h->param.analyse.b_8x8dct;
    const uint8_t *const *lists = h->pps->scaling_list;

    // List values are divisors further down, so a zero must be refused here. Nothing is allocated
    // yet, hence the plain return without cleanup.
    for (int i = 0; i < 6; i++)
    {
        int size = i < 4 ? 16 : 64;
        for (int p = 0; p < size; p++)
            if (!lists[i][p])
            {
                ovra_log(h, OVRA_LOG_ERROR, "quant matrix list %d holds the value 0\n", i);
                return -1;
            }
    }

    /* Lists with the same contents share their tables; the bias tables
     * also need the same deadzone. */
    for (int i = 0; i < 6; i++)
    {
        int size = i < 4 ? 16 : 64;
        // 4x4 lists are compared only with 4x4 lists and 8x8 lists only with 8x8 ones, so both
        // sides of memcmp have the same size.
        int start = i < 4 ? 0 : 4;
        int j;
        for (j = start; j < i; j++)
            if (!memcmp(lists[j], lists[i], size))
                break;
        if (j < i)
        {
            if (i < 4)
            {
                // Only pointers are copied. The fill loops later write shared tables once per
                // list, with identical values each time.
                h->quant4_mf[i] = h->quant4_mf[j];
                h->dequant4_mf[i] = h->dequant4_mf[j];
                h->unquant4_mf[i] = h->unquant4_mf[j];
            }
            else
            {
                h->quant8_mf[i - 4] = h->quant8_mf[j - 4];
                h->dequant8_mf[i - 4] = h->dequant8_mf[j - 4];
                h->unquant8_mf[i - 4] = h->unquant8_mf[j - 4];
            }
        }
        else if (i < 4)
        {
            // Multipliers get a row for each of the 52 QPs, dequantisation scales only 6 rows
            // because the kernels apply QP / 6 as a shift. A failed allocation jumps to the
            // cleanup, which looks at all the table pointers in h, so they must be NULL on entry.
            CQM_ALLOC(h->quant4_mf[i], 52 * size * (int)sizeof(uint16_t));
            CQM_ALLOC(h->dequant4_mf[i], 6 * size * (int)sizeof(int));
            CQM_ALLOC(h->unquant4_mf[i], 52 * size * (int)sizeof(int));
        }
        else
        {
            CQM_ALLOC(h->quant8_mf[i - 4], 52 * size * (int)sizeof(uint16_t));
            CQM_ALLOC(h->dequant8_mf[i - 4], 6 * size * (int)sizeof(int));
            CQM_ALLOC(h->unquant8_mf[i - 4], 52 * size * (int)sizeof(int));
        }

        // i & 3 turns lists 4 and 5 into deadzones 0 and 1. Two equal 8x8 matrices therefore share
        // multipliers, yet get separate biases when those deadzones differ.
        for (j = start; j < i; j++)
            if (deadzone[j & 3] == deadzone[i & 3] && !memcmp(lists[j], lists[i], size))
                break;
        if (j < i)
        {
            if (i < 4)
                h->quant4_bias[i] = h->quant4_bias[j];
            else
                h->quant8_bias[i - 4] = h->quant8_bias[j - 4];
        }
        else if (i < 4)
            CQM_ALLOC(h->quant4_bias[i], 52 * size * (int)sizeof(uint16_t));
        else
            CQM_ALLOC(h->quant8_bias[i - 4], 52 * size * (int)sizeof(uint16_t));
    }

    for (int q = 0; q < 6; q++)
    {
        for (int p = 0; p < 16; p++)
        {
            // Counts how many of column and row are odd: position 5 is row 1, column 1, so class
            // 2; position 4 is row 1, column 0, so class 1.
            int cls = (p & 1) + ((p >> 2) & 1);
            def_dequant4[q][p] = ovra_dequant4_scale[q][cls];
            def_quant4[q][p] = ovra_quant4_scale[q][cls];
        }
        for (int p = 0; p < 64; p++)
        {
            // The first term is (row & 3) * 4, the second the column modulo 4. Position 10 is row
            // 1, column 2, giving index 6 and class 5.
            int cls = ovra_quant8_scan[((p >> 1) & 12) | (p & 3)];
            def_dequant8[q][p] = ovra_dequant8_scale[q][cls];
            def_quant8[q][p] = ovra_quant8_scale[q][cls];
        }
    }

    for (int q = 0; q < 6; q++)
    {
        for (int i = 0; i < 4; i++)
            for (int p = 0; p < 16; p++)
            {
                // A list value of 16 is neutral for the multiplier: 13107 stays 13107 while the
                // dequantisation scale becomes 10 * 16 = 160. A value of 32 doubles the scale to
                // 320 and halves the multiplier to 6554.
                int s = lists[i][p];
                h->dequant4_mf[i][q][p] = def_dequant4[q][p] * s;
                quant4_mf[i][q][p] = (def_quant4[q][p] * 16 + s / 2) / s;
            }
        for (int i = 0; i < 2; i++)
            for (int p = 0; p < 64; p++)
            {
                int s = lists[4 + i][p];
                h->dequant8_mf[i][q][p] = def_dequant8[q][p] * s;
                quant8_mf[i][q][p] = (def_quant8[q][p] * 16 + s / 2) / s;
            }
    }

    for (int q = 0; q < 52; q++)
    {
        // The remainder picks the base row and the quotient k, 0 to 8, the number of halvings.
        int q6 = q % 6, k = q / 6;
        for (int i = 0; i < 4; i++)
            for (int p = 0; p < 16; p++)
            {
                int m = quant4_mf[i][q6][p];
                // The multiplier halves every 6 QP, starting from twice the base: 13107 gives
                // 26214 at QP 0, 13107 at QP 6 and 6554 at QP 12. The two cases keep both shift
                // counts from going negative.
                int j = k < 2 ? m << (1 - k) : (m + (1 << (k - 2))) >> (k - 1);
                // Computed in 64 bits, since k + 23 reaches 31 and the 8x8 form below reaches 32.
                h->unquant4_mf[i][q][p] = (int)(((uint64_t)1 << (k + 23)) / (uint64_t)m);
                h->quant4_mf[i][q][p] = (uint16_t)j;
                // The cap keeps bias * j within 32768, which quant_one relies on for its 32-bit
                // product. With deadzone 32 and j 13107 the rounded quotient is 3, and the cap
                // lowers it to 2.
                h->quant4_bias[i][q][p] = (uint16_t)OVRA_MIN((deadzone[i] * 1024 + j / 2) / j, 32768 / j);
                // Such a multiplier was cut to 16 bits above, so this QP is unusable. A 4x4 list
                // value of 1 at position 0 still gives 65536 at QP 16 and first fits at QP 17.
                if (j > 0xffff)
                {
                    // Kept apart from chroma because chroma blocks are quantised at a QP mapped
                    // through chroma_qp_table, so the two limits are checked against different
                    // minimums.
                    if (i == OVRA_CQM_4IY || i == OVRA_CQM_4PY)
                        max_qp_err = q;
                    else
                        max_chroma_qp_err = q;
                }
            }
        if (b_8x8)
            for (int i = 0; i < 2; i++)
                for (int p = 0; p < 64; p++)
                {
                    int m = quant8_mf[i][q6][p];
                    // There is no doubling at the low end as for 4x4: the base is used as it is
                    // for QP 0 to 5, then halved with rounding. Testing q < 6 avoids a shift by -1
                    // in the rounding term.
                    int j = q < 6 ? m : (m + (1 << (k - 1))) >> k;
                    h->unquant8_mf[i][q][p] = (int)(((uint64_t)1 << (k + 24)) / (uint64_t)m);
                    h->quant8_mf[i][q][p] = (uint16_t)j;
                    // Uses deadzone[i] with i counted from the first 8x8 list, matching the i & 3
                    // test that decided which bias tables are shared.
                    h->quant8_bias[i][q][p] = (uint16_t)OVRA_MIN((deadzone[i] * 1024 + j / 2) / j, 32768 / j);
                    if (j > 0xffff)
                        max_qp_err = q;
                }
    }
    if (!b_8x8)
        for (int i = 0; i < 2; i++)
        {
            /* not used without the 8x8 transform; keep them defined */
            memset(h->quant8_mf[i], 0, 52 * 64 * sizeof(uint16_t));
            memset(h->quant8_bias[i], 0, 52 * 64 * sizeof(uint16_t));
            memset(h->unquant8_mf[i], 0, 52 * 64 * sizeof(int));
        }

    // Lossless coding accepts the matrices whatever their overflow; the tables stay allocated.
    if (h->mb.b_lossless)
        return 0;

    // Overflow matters only at QPs the encoder may use, so it is an error only when the highest
    // bad QP reaches the configured minimum. rc.i_qp_min must therefore be final before this call.
    if (max_qp_err >= h->param.rc.i_qp_min)
    {
        ovra_log(h, OVRA_LOG_ERROR, "Quantization overflow.  Your CQM is incompatible with QP < %d,\n",
                 max_qp_err + 1);
        ovra_log(h, OVRA_LOG_ERROR, "but min QP is set to %d.\n", h->param.rc.i_qp_min);
        ovra_cqm_delete(h);
        return -1;
    }
    // The luma minimum is translated to its chroma QP first, so chroma_qp_table has to be filled
    // before this function is called.
    if (max_chroma_qp_err >= h->chroma_qp_table[h->param.rc.i_qp_min])
    {
        ovra_log(h, OVRA_LOG_ERROR, "Quantization overflow.  Your CQM is incompatible with QP < %d,\n",
                 max_chroma_qp_err + 1);
        ovra_log(h, OVRA_LOG_ERROR, "but min chroma QP is implied to be %d.\n",
                 h->chroma_qp_table[h->param.rc.i_qp_min]);
        ovra_cqm_delete(h);
        return -1;
    }
    return 0;

fail:
    ovra_cqm_delete(h);
    return -1;
}

// Frees each distinct table once: entry i is freed only if no earlier entry holds the same
// pointer. The mf comparison also covers dequant and unquant, which are shared together with it;
// bias follows a stricter rule and is compared separately. Pointers are cleared in a second loop,
// because clearing them during the first would hide the sharing and free a table twice.
#define CQM_DELETE_LIST(n, size)                                          \
    for (int i = 0; i < (n); i++)                                         \
    {                                                                     \
        int j;                                                            \
        for (j = 0; j < i; j++)                                           \
            if (h->quant##size##_mf[i] == h->quant##size##_mf[j])         \
                break;                                                    \
        if (j == i)                                                       \
        {                                                                 \
            ovra_free(h->quant##size##_mf[i]);                            \
            ovra_free(h->dequant##size##_mf[i]);                          \
            ovra_free(h->unquant##size##_mf[i]);                          \
        }                                                                 \
        for (j = 0; j < i; j++)                                           \
            if (h->quant##size##_bias[i] == h->quant##size##_bias[j])     \
                break;                                                    \
        if (j == i)                                                       \
            ovra_free(h->quant##size##_bias[i]);                          \
    }                                                                     \
    for (int i = 0; i < (n); i++)                                         \
    {                                                                     \
        h->quant##size##_mf[i] = NULL;                                    \
        h->dequant##size##_mf[i] = NULL;                                  \
        h->unquant##size##_mf[i] = NULL;                                  \
        h->quant##size##_bias[i] = NULL;                                  \
    }

// Leaves all the table pointers NULL, so ovra_cqm_init can be run again on the same encoder. It
// also serves partly built tables on that function's error paths.
void ovra_cqm_delete(ovra_encoder_t *h)
{
    CQM_DELETE_LIST(4, 4)
    CQM_DELETE_LIST(2, 8)
}

/* ---- custom lists ----------------------------------------------------------- */

int ovra_cqm_check_lists(ovra_encoder_t *h)
{
    // The custom arrays are ignored for other presets, so their contents are not judged.
    if (h->param.i_cqm_preset != OVRA_CQM_CUSTOM)
        return 0;
    struct { const char *name; const uint8_t *list; int size; } lists[6] = {
        { "cqm4iy", h->param.cqm_4iy, 16 }, { "cqm4ic", h->param.cqm_4ic, 16 },
        { "cqm4py", h->param.cqm_4py, 16 }, { "cqm4pc", h->param.cqm_4pc, 16 },
        { "cqm8iy", h->param.cqm_8iy, 64 }, { "cqm8py", h->param.cqm_8py, 64 },
    };
    int ret = 0;
    // Stops at the first zero of a list but goes on with the next list, so one call reports each
    // faulty matrix. The entries are bytes, which makes 255 the upper limit without a test.
    for (auto &l : lists)
        for (int i = 0; i < l.size; i++)
            if (!l.list[i])
            {
                ovra_log(h, OVRA_LOG_ERROR, "custom quant matrix %s: value 0 at position %d (allowed: 1..255)\n",
                         l.name, i);
                ret = -1;
                break;
            }
    return ret;
}

/* ---- the quant-matrix file ---------------------------------------------------- */

int ovra_cqm_parse_list(ovra_encoder_t *h, const char *buf, const char *name,
                        uint8_t *cqm, const uint8_t *jvt, int length)
{
    // A plain substring search, so looking for INTRA4X4_CHROMA also finds INTRA4X4_CHROMAU; the
    // suffix is stepped over below.
    const char *p = strstr(buf, name);
    if (!p)
    {
        // A list missing from the file is not an error: it becomes flat 16, the neutral value.
        memset(cqm, 16, length);
        return 0;
    }

    p += strlen(name);
    if (*p == 'U' || *p == 'V')
        p++;

    // All the list names begin with INT, so this marks where the values of the current list must
    // end. It is NULL for the last list in the text.
    const char *nextvar = strstr(p, "INT");
    int i;
    // Each turn first finds a separator, which moves p off the number just read, and then the next
    // digit. When the text runs out p becomes NULL and i stays below length.
    for (i = 0; i < length && (p = strpbrk(p, " \t\n,")) && (p = strpbrk(p, "0123456789")); i++)
    {
        /* clamped, so that a huge number is simply out of range */
        long coef = strtol(p, NULL, 10);
        // A leading 0 selects the default matrix and ends the parse; cqm_check_file_layout sees to
        // it that no more values follow.
        if (!i && !coef)
        {
            memcpy(cqm, jvt, length);
            return 0;
        }
        // Checked before narrowing to a byte, as 256 would otherwise be stored as 0. On failure
        // cqm may already hold the values read so far.
        if (coef < 1 || coef > 255)
        {
            ovra_log(h, OVRA_LOG_ERROR, "bad coefficient in list '%s'\n", name);
            return -1;
        }
        cqm[i] = (uint8_t)coef;
    }

    // Catches a list that borrowed digits from its successor: with 15 of 16 values, the last
    // search lands on the 4 in a following INTER4X4_LUMA, beyond nextvar.
    if ((nextvar && p > nextvar) || i < length)
    {
        ovra_log(h, OVRA_LOG_ERROR, "not enough coefficients in list '%s'\n", name);
        return -1;
    }
    return 0;
}

/* The names a quant-matrix file may hold: the six lists this encoder reads
 * (the chroma ones also with a U suffix), and the further chroma lists of
 * other formats (V, and 8x8 chroma), whose values are checked but unused. */
static const struct
{
    const char *name;
    int length;
} cqm_file_names[] = {
    { "INTRA4X4_LUMA", 16 },    { "INTRA4X4_CHROMA", 16 },  { "INTRA4X4_CHROMAU", 16 },
    { "INTRA4X4_CHROMAV", 16 }, { "INTER4X4_LUMA", 16 },    { "INTER4X4_CHROMA", 16 },
    { "INTER4X4_CHROMAU", 16 }, { "INTER4X4_CHROMAV", 16 }, { "INTRA8X8_LUMA", 64 },
    { "INTER8X8_LUMA", 64 },    { "INTRA8X8_CHROMAU", 64 }, { "INTRA8X8_CHROMAV", 64 },
    { "INTER8X8_CHROMAU", 64 }, { "INTER8X8_CHROMAV", 64 },
};

/* Everything in the (comment-free) text must belong to a list: every word is
 * a list name, and no list has more values than its size (a first value 0,
 * the default list, stands alone).  Shortages and bad values are left to
 * ovra_cqm_parse_list. */
static int cqm_check_file_layout(ovra_encoder_t *h, const char *buf)
{
    int ret = 0;
    // NULL until the first name is met, which is how stray leading numbers are told from list
    // values.
    const char *list = NULL;
    int list_len = 0, length = 0, count = 0, b_default = 0, b_reported = 0;
    const char *p = buf;
    while (*p)
    {
        // The whole word is consumed here, so the digits inside a name such as INTRA4X4_LUMA are
        // not counted as coefficients.
        if (isalpha((unsigned char)*p) || *p == '_')
        {
            const char *word = p;
            while (isalnum((unsigned char)*p) || *p == '_')
                p++;
            int len = (int)(p - word);
            list = NULL;
            // Compares length as well as text, so a name that merely begins with a known one is
            // rejected.
            for (auto &n : cqm_file_names)
                if ((int)strlen(n.name) == len && !strncmp(n.name, word, len))
                {
                    list = n.name;
                    list_len = len;
                    length = n.length;
                }
            if (!list)
            {
                ovra_log(h, OVRA_LOG_ERROR, "unknown list name '%.*s' in quant matrix file\n",
                         OVRA_MIN(len, 64), word);
                ret = -1;
                /* its values are not counted against the previous list */
                list = "";
                list_len = 0;
                // No count can exceed this, so the values under an unknown name do not add a size
                // error to the one already logged.
                length = INT_MAX;
            }
            count = b_default = b_reported = 0;
        }
        else if (isdigit((unsigned char)*p))
        {
            long v = strtol(p, NULL, 10);
            while (isdigit((unsigned char)*p))
                p++;
            if (!list)
            {
                // b_reported limits this to one message for a whole series of numbers; the next
                // word resets it.
                if (!b_reported)
                    ovra_log(h, OVRA_LOG_ERROR, "coefficients before the first list in quant matrix file\n");
                b_reported = 1;
                ret = -1;
                continue;
            }
            if (!count && !v)
                b_default = 1;
            count++;
            // For a 16-entry list this triggers at the 17th value, or already at the 2nd when the
            // first was 0. Further values of the list stay silent.
            if ((count > length || (b_default && count > 1)) && !b_reported)
            {
                ovra_log(h, OVRA_LOG_ERROR, "too many coefficients in list '%.*s'\n", list_len, list);
                b_reported = 1;
                ret = -1;
            }
        }
        else
            p++;
    }
    return ret;
}

int ovra_cqm_parse_file(ovra_encoder_t *h, const char *psz_filename)
{
    // Set before the file is opened, so the preset is custom even when reading or parsing fails.
    h->param.i_cqm_preset = OVRA_CQM_CUSTOM;

    char *buf = ovra_read_whole_file(psz_filename);
    if (!buf)
    {
        ovra_log(h, OVRA_LOG_ERROR, "can't open file '%s'\n", psz_filename);
        return -1;
    }

    /* blank the comments: from '#' up to, not including, the line feed */
    for (char *p = buf; (p = strchr(p, '#'));)
        while (*p && *p != '\n')
            *p++ = ' ';

    // Comments are blanked by now, so a list name mentioned in one cannot be matched. Results are
    // ORed instead of returning early, so all lists are parsed and their errors logged in one run,
    // and buf is released on a single path.
    int b_error = 0;
    b_error |= ovra_cqm_parse_list(h, buf, "INTRA4X4_LUMA", h->param.cqm_4iy, ovra_cqm_jvt4i, 16);
    b_error |= ovra_cqm_parse_list(h, buf, "INTRA4X4_CHROMA", h->param.cqm_4ic, ovra_cqm_jvt4i, 16);
    b_error |= ovra_cqm_parse_list(h, buf, "INTER4X4_LUMA", h->param.cqm_4py, ovra_cqm_jvt4p, 16);
    b_error |= ovra_cqm_parse_list(h, buf, "INTER4X4_CHROMA", h->param.cqm_4pc, ovra_cqm_jvt4p, 16);
    b_error |= ovra_cqm_parse_list(h, buf, "INTRA8X8_LUMA", h->param.cqm_8iy, ovra_cqm_jvt8i, 64);
    b_error |= ovra_cqm_parse_list(h, buf, "INTER8X8_LUMA", h->param.cqm_8py, ovra_cqm_jvt8p, 64);
    b_error |= cqm_check_file_layout(h, buf);

    ovra_free(buf);
    return b_error ? -1 : 0;
}
