/* kernel_names.h: names of the kernel forms installed in the tables. */
#ifndef OVRA_COMMON_KERNEL_NAMES_H
#define OVRA_COMMON_KERNEL_NAMES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Every form a table setup installs is registered with its name, so that a
 * slot can be asked which form it holds.  Registration is idempotent and
 * thread-safe; it happens at table setup, never on a hot path. */
void ovra_kernel_register(const void *fn, const char *name);
/* The registered name of a form, or none for an empty slot or unknown form. */
const char *ovra_kernel_name(const void *fn);

#ifdef __cplusplus
}
#endif

/* Installs fn into slot and registers it under its own identifier. */
#define OVRA_SET_KERNEL(slot, fn) \
    do { (slot) = (fn); ovra_kernel_register((const void *)(fn), #fn); } while (0)
/* Installs fn into slot and registers it under the given name. */
#define OVRA_SET_KERNEL_NAMED(slot, fn, name) \
    do { (slot) = (fn); ovra_kernel_register((const void *)(fn), (name)); } while (0)

#endif
