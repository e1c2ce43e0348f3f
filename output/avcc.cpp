/* avcc.cpp: the AVC decoder configuration record from the SPS and PPS. */
#include "output/avcc.h"

bool avcc_build(std::vector<uint8_t> &record, const ovra_nal_t *sps, const ovra_nal_t *pps)
{
    /* the prefix, the NAL header and three bytes of profile and level */
    if (sps->i_payload < 8 || pps->i_payload < 5 || sps->i_payload - 4 > 0xffff || pps->i_payload - 4 > 0xffff)
        return false;
    const int sps_size = sps->i_payload - 4, pps_size = pps->i_payload - 4;
    const uint8_t *s = sps->p_payload + 4, *p = pps->p_payload + 4;

    record.clear();
    record.reserve(sps_size + pps_size + 11);
    record.push_back(1);
    record.push_back(s[1]);     /* profile_idc */
    record.push_back(s[2]);     /* constraint flags */
    record.push_back(s[3]);     /* level_idc */
    record.push_back(0xff);     /* 4-byte NAL lengths */
    record.push_back(0xe1);     /* one SPS */
    record.push_back((uint8_t)(sps_size >> 8));
    record.push_back((uint8_t)sps_size);
    record.insert(record.end(), s, s + sps_size);
    record.push_back(1);        /* one PPS */
    record.push_back((uint8_t)(pps_size >> 8));
    record.push_back((uint8_t)pps_size);
    record.insert(record.end(), p, p + pps_size);
    return true;
}
