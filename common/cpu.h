/* cpu.h: CPU detection, the capability names table and the processor helpers */
#ifndef OVRA_COMMON_CPU_H
#define OVRA_COMMON_CPU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One row of the names table: a name (NUL-padded) and the flags it implies. */
typedef struct ovra_cpu_name_t
{
    char name[16];
    uint32_t flags;
} ovra_cpu_name_t;

/* "Altivec" .. "Fast_NEON_MRC", ended by a row with an empty name and 0. */
extern const ovra_cpu_name_t ovra_cpu_names[];

/* The capability word of the running processor (OVRA_CPU_* of ovra.h). */
uint32_t ovra_cpu_detect(void);

/* Executes CPUID for a leaf (sub-leaf 0). */
void ovra_cpu_cpuid(uint32_t op, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
/* Clears the MMX state so floating-point code may follow MMX kernels. */
void ovra_cpu_emms(void);
/* Switches on the misaligned-SSE mode (MXCSR bit 17) of the calling thread. */
void ovra_cpu_mask_misalign(void);

/* The detection itself, over a processor given by its CPUID answers, so that
 * processors other than the running one can be examined. */
typedef struct ovra_cpu_probe_t
{
    void *opaque;
    void (*cpuid)(void *opaque, uint32_t op, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
    /* called when the misaligned-SSE mode is found; may be none */
    void (*mask_misalign)(void *opaque);
} ovra_cpu_probe_t;

uint32_t ovra_cpu_detect_probe(const ovra_cpu_probe_t *probe);

#ifdef __cplusplus
}
#endif

#endif
