/*
 * init.h: the SIMD rungs of the kernel-table setups.
 *
 * Each table's setup installs the portable forms in every slot and then
 * calls its rung function here, which replaces slots by the SIMD forms the
 * CPU flag word allows, rung after rung (a later installation wins).  Steps
 * that follow the ladder (copies between entries) stay in the setup itself.
 */
#ifndef OVRA_COMMON_X86_INIT_H
#define OVRA_COMMON_X86_INIT_H

#include "common/common.h"

#ifdef __cplusplus
extern "C" {
#endif

void ovra_pixel_init_x86(uint32_t cpu, ovra_pixel_functions_t *pf);
void ovra_dct_init_x86(uint32_t cpu, ovra_dct_functions_t *dctf);
/* b_field: the field scans are installed, else the frame scans */
void ovra_zigzag_init_x86(uint32_t cpu, ovra_zigzag_functions_t *pf, int b_field);
/* b_flat: every quant matrix is flat (OVRA_CQM_FLAT) */
void ovra_quant_init_x86(uint32_t cpu, ovra_quant_functions_t *pf, int b_flat);

#ifdef __cplusplus
}
#endif

#endif
