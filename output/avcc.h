/* avcc.h: the AVC decoder configuration record that the containers carry. */
#ifndef OVRA_OUTPUT_AVCC_H
#define OVRA_OUTPUT_AVCC_H

#include <stdint.h>

#include <vector>

#include "common/common.h"

/* Builds the record from the SPS and PPS units as the encoder returns them
 * with their 4-byte length prefixes: version 1, profile, constraint flags
 * and level from the SPS, 4-byte NAL lengths, one SPS and one PPS.  False
 * when a unit is too short to be what it claims or too long for the
 * record's 16-bit length fields. */
bool avcc_build(std::vector<uint8_t> &record, const ovra_nal_t *sps, const ovra_nal_t *pps);

#endif
