/* vlc.h: CAVLC level-code table */
#ifndef OVRA_COMMON_VLC_H
#define OVRA_COMMON_VLC_H



#endif
