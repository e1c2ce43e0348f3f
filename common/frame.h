/* frame.h: frames, frame lists, borders and row progress */
#ifndef OVRA_COMMON_FRAME_H
#define OVRA_COMMON_FRAME_H

#include <stdint.h>

typedef struct ovra_frame_t ovra_frame_t;

#endif
