/* avlog.cpp: FFmpeg's messages watched for damage of the input. */
#ifdef HAVE_LAVF
#include <atomic>
#include <mutex>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

extern "C" {
#include <libavutil/log.h>
}

#include "input/avlog.h"
#include "input/input.h"

static std::mutex watch_lock;
static input_damage_t *watched;
static int watched_frame;
static std::atomic<int> b_avlog_quiet;
static std::atomic<int> b_avlog_muted;

/* Keeps the reason, "name: text" without the text's line end. */
static void damage_set(input_damage_t *d, int i_frame, const char *name, const char *fmt, va_list vl)
{
    if (d->b_damaged)
        return;
    int n = name ? snprintf(d->reason, sizeof(d->reason), "%s: ", name) : 0;
    if (n < 0 || n >= (int)sizeof(d->reason))
        n = 0;
    vsnprintf(d->reason + n, sizeof(d->reason) - n, fmt, vl);
    size_t len = strlen(d->reason);
    while (len && (d->reason[len - 1] == '\n' || d->reason[len - 1] == '\r' || d->reason[len - 1] == ' '))
        d->reason[--len] = 0;
    d->b_damaged = 1;
    d->i_frame = i_frame;
}

/* An error of a demuxer or decoder, or the demuxing core's notice of a packet
 * that the container marks as damaged or that the file cuts short (which it
 * reports as a warning only). */
static int is_damage(void *avcl, int level, const char *fmt)
{
    const AVClass *c = *(const AVClass **)avcl;
    if (!c)
        return 0;
    AVClassCategory cat = c->get_category ? c->get_category(avcl) : c->category;
    if (cat != AV_CLASS_CATEGORY_DEMUXER && cat != AV_CLASS_CATEGORY_DECODER)
        return 0;
    if (level <= AV_LOG_ERROR)
        return 1;
    return cat == AV_CLASS_CATEGORY_DEMUXER && level <= AV_LOG_WARNING && !strncmp(fmt, "Packet corrupt", 14);
}

static void avlog_callback(void *avcl, int level, const char *fmt, va_list vl)
{
    if (b_avlog_muted)
        return;
    va_list copy;
    va_copy(copy, vl);
    if (!b_avlog_quiet || level <= AV_LOG_ERROR)
        av_log_default_callback(avcl, level, fmt, vl);
    {
        std::lock_guard<std::mutex> lock(watch_lock);
        if (watched && avcl && fmt && is_damage(avcl, level, fmt)) {
            const AVClass *c = *(const AVClass **)avcl;
            damage_set(watched, watched_frame, c->item_name ? c->item_name(avcl) : NULL, fmt, copy);
        }
    }
    va_end(copy);
}

void input_avlog_install(int b_quiet)
{
    b_avlog_quiet = b_quiet;
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(avlog_callback); });
}

void input_avlog_mute(int b_mute)
{
    b_avlog_muted = b_mute;
}

void input_damage_watch(input_damage_t *d, int i_frame)
{
    std::lock_guard<std::mutex> lock(watch_lock);
    watched = d;
    watched_frame = i_frame;
}

void input_damage_note(input_damage_t *d, int i_frame, const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    std::lock_guard<std::mutex> lock(watch_lock);
    damage_set(d, i_frame, NULL, fmt, vl);
    va_end(vl);
}
#endif
