/* set.h: quant matrices and quant tables */
#ifndef OVRA_COMMON_SET_H
#define OVRA_COMMON_SET_H



#endif
