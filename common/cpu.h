/* cpu.h: CPU detection and capability flags */
#ifndef OVRA_COMMON_CPU_H
#define OVRA_COMMON_CPU_H



#endif
