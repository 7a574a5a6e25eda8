#include "screencapture/pipewire_frame.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/buffers.h>
#include <spa/debug/types.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct grab {
    struct pw_main_loop* loop;
    struct pw_core* core;
    struct pw_stream* stream;
    uint32_t node;
    /* Our own link from the node to the stream, and the PipeWire error that
       refused the last one asked for. */
    struct pw_proxy* link;
    struct spa_hook link_listener;
    int link_refused;
    char link_error[128];
    struct spa_video_info_raw format;
    int have_format;
    int done;
    struct velm_frame* out;
    char* why;
    size_t why_size;
};

static void finish(struct grab* g, const char* why) {
    if (g->done) return;
    g->done = 1;
    if (why) snprintf(g->why, g->why_size, "%s", why);
    pw_main_loop_quit(g->loop);
}

/* Byte offsets of red, green and blue in a pixel of the four layouts asked for. */
static int channel_offsets(enum spa_video_format f, int* r, int* gr, int* b) {
    switch (f) {
        case SPA_VIDEO_FORMAT_BGRx:
        case SPA_VIDEO_FORMAT_BGRA: *r = 2; *gr = 1; *b = 0; return 1;
        case SPA_VIDEO_FORMAT_RGBx:
        case SPA_VIDEO_FORMAT_RGBA: *r = 0; *gr = 1; *b = 2; return 1;
        default: return 0;
    }
}

static void on_param_changed(void* data, uint32_t id, const struct spa_pod* param) {
    struct grab* g = data;
    if (!param || id != SPA_PARAM_Format) return;
    if (spa_format_video_raw_parse(param, &g->format) < 0) {
        finish(g, "the screen stream sent a format that cannot be read");
        return;
    }
    g->have_format = 1;
    /* Plain memory only: a GPU buffer could not be read here. One frame is
       all we take, so few buffers: each is a whole screen to share and map. */
    uint8_t buffer[256];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const struct spa_pod* params[1];
    params[0] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                                           SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(2, 1, 2),
                                           SPA_PARAM_BUFFERS_dataType,
                                           SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd)));
    pw_stream_update_params(g->stream, params, 1);
}

static void on_state_changed(void* data, enum pw_stream_state old, enum pw_stream_state state, const char* error) {
    (void)old;
    struct grab* g = data;
    if (state == PW_STREAM_STATE_ERROR) {
        char why[256];
        snprintf(why, sizeof why, "the screen stream failed: %s", error ? error : "unknown error");
        finish(g, why);
    } else if (state == PW_STREAM_STATE_UNCONNECTED) {
        finish(g, "the screen stream was disconnected");
    }
}

static void on_process(void* data) {
    struct grab* g = data;
    struct pw_buffer* pb = pw_stream_dequeue_buffer(g->stream);
    if (!pb) return;
    struct spa_buffer* buf = pb->buffer;
    struct spa_meta_header* h = spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof *h);
    const struct spa_data* d = &buf->datas[0];
    const int corrupted = h && (h->flags & SPA_META_HEADER_FLAG_CORRUPTED);
    /* Buffers that carry only a pointer update come with no picture. */
    if (g->done || corrupted || !g->have_format || !d->data || !d->chunk || d->chunk->size == 0) {
        pw_stream_queue_buffer(g->stream, pb);
        return;
    }
    int ro, go, bo;
    if (!channel_offsets(g->format.format, &ro, &go, &bo)) {
        pw_stream_queue_buffer(g->stream, pb);
        finish(g, "the screen stream uses an unknown pixel format");
        return;
    }
    const int w = (int)g->format.size.width, hgt = (int)g->format.size.height;
    const int stride = d->chunk->stride > 0 ? d->chunk->stride : w * 4;
    const uint8_t* src = (const uint8_t*)d->data + d->chunk->offset;
    if ((size_t)stride * (size_t)hgt > d->chunk->size) {
        pw_stream_queue_buffer(g->stream, pb);
        return;
    }
    uint8_t* rgb = malloc((size_t)w * (size_t)hgt * 3);
    if (!rgb) {
        pw_stream_queue_buffer(g->stream, pb);
        finish(g, "out of memory");
        return;
    }
    for (int y = 0; y < hgt; ++y) {
        const uint8_t* row = src + (size_t)y * (size_t)stride;
        uint8_t* o = rgb + (size_t)y * (size_t)w * 3;
        for (int x = 0; x < w; ++x) {
            o[3 * x] = row[4 * x + ro];
            o[3 * x + 1] = row[4 * x + go];
            o[3 * x + 2] = row[4 * x + bo];
        }
    }
    pw_stream_queue_buffer(g->stream, pb);
    g->out->width = w;
    g->out->height = hgt;
    g->out->rgb = rgb;
    finish(g, NULL);
}

static void on_link_error(void* data, int seq, int res, const char* message) {
    (void)seq;
    struct grab* g = data;
    g->link_refused = 1;
    snprintf(g->link_error, sizeof g->link_error, "%s", message ? message : strerror(-res));
}

static const struct pw_proxy_events link_events = {
    PW_VERSION_PROXY_EVENTS,
    .error = on_link_error,
};

static void drop_link(struct grab* g) {
    if (!g->link) return;
    spa_hook_remove(&g->link_listener);
    pw_proxy_destroy(g->link);
    g->link = NULL;
}

/* The stream is linked to the node here, through the daemon's link factory,
   not left to a session manager: a session without a running one (or with
   one that ended) would never link it. Asked again while PipeWire refuses it,
   as 1.x does until our input port exists. */
static void on_link_tick(void* data, uint64_t expirations) {
    (void)expirations;
    struct grab* g = data;
    if (g->link_refused) {
        drop_link(g);
        g->link_refused = 0;
    }
    const uint32_t ours = pw_stream_get_node_id(g->stream);
    if (g->link || g->done || ours == SPA_ID_INVALID) return;
    char output[16], input[16];
    snprintf(output, sizeof output, "%u", g->node);
    snprintf(input, sizeof input, "%u", ours);
    struct pw_properties* props = pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, output, PW_KEY_LINK_INPUT_NODE, input,
                                                    PW_KEY_OBJECT_LINGER, "false", NULL);
    if (!props) return;
    g->link = pw_core_create_object(g->core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0);
    pw_properties_free(props);
    if (g->link) {
        spa_zero(g->link_listener);
        pw_proxy_add_listener(g->link, &g->link_listener, &link_events, g);
    }
}

static void on_timeout(void* data, uint64_t expirations) {
    (void)expirations;
    struct grab* g = data;
    if (g->link_error[0]) {
        char why[256];
        snprintf(why, sizeof why, "no picture came from the screen stream in time (the link was refused: %s)",
                 g->link_error);
        finish(g, why);
        return;
    }
    finish(g, "no picture came from the screen stream in time");
}

static const struct pw_stream_events stream_events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state_changed,
    .param_changed = on_param_changed,
    .process = on_process,
};

int velm_pipewire_frame(uint32_t node, int limit_ms, struct velm_frame* out, char* why, size_t why_size) {
    memset(out, 0, sizeof *out);
    snprintf(why, why_size, "%s", "");
    pw_init(NULL, NULL);
    struct grab g = {0};
    g.out = out;
    g.why = why;
    g.why_size = why_size;
    g.node = node;
    g.loop = pw_main_loop_new(NULL);
    struct pw_context* context = g.loop ? pw_context_new(pw_main_loop_get_loop(g.loop), NULL, 0) : NULL;
    struct pw_core* core = context ? pw_context_connect(context, NULL, 0) : NULL;
    if (!core) {
        snprintf(why, why_size, "cannot connect to PipeWire");
        if (context) pw_context_destroy(context);
        if (g.loop) pw_main_loop_destroy(g.loop);
        pw_deinit();
        return -1;
    }
    g.core = core;
    g.stream = pw_stream_new(core, "velm-screencapture",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", NULL));
    struct spa_hook listener;
    spa_zero(listener);
    pw_stream_add_listener(g.stream, &listener, &stream_events, &g);

    uint8_t buffer[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const struct spa_pod* params[1];
    params[0] = spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size,
        SPA_POD_CHOICE_RANGE_Rectangle(&SPA_RECTANGLE(1920, 1080), &SPA_RECTANGLE(1, 1), &SPA_RECTANGLE(16384, 16384)),
        SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&SPA_FRACTION(30, 1), &SPA_FRACTION(0, 1), &SPA_FRACTION(1000, 1)));

    struct spa_source* timer = pw_loop_add_timer(pw_main_loop_get_loop(g.loop), on_timeout, &g);
    struct timespec value = {limit_ms / 1000, (long)(limit_ms % 1000) * 1000000L};
    pw_loop_update_timer(pw_main_loop_get_loop(g.loop), timer, &value, NULL, false);

    struct spa_source* tick = pw_loop_add_timer(pw_main_loop_get_loop(g.loop), on_link_tick, &g);
    struct timespec every = {0, 10 * 1000000L};
    pw_loop_update_timer(pw_main_loop_get_loop(g.loop), tick, &every, &every, false);

    int r = pw_stream_connect(g.stream, PW_DIRECTION_INPUT, PW_ID_ANY, PW_STREAM_FLAG_MAP_BUFFERS, params, 1);
    if (r < 0) {
        snprintf(why, why_size, "cannot link to the screen stream: %s", strerror(-r));
    } else {
        pw_main_loop_run(g.loop);
    }

    pw_loop_destroy_source(pw_main_loop_get_loop(g.loop), tick);
    drop_link(&g);
    pw_stream_disconnect(g.stream);
    spa_hook_remove(&listener);
    pw_stream_destroy(g.stream);
    pw_loop_destroy_source(pw_main_loop_get_loop(g.loop), timer);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(g.loop);
    pw_deinit();
    return out->rgb ? 0 : -1;
}
