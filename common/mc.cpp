/* mc.cpp: motion-compensation kernels (portable forms) and their table. */
#include "common/common.h"

const ovra_weight_t ovra_weight_off[3] = {};
