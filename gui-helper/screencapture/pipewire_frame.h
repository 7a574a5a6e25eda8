/* One video frame from a PipeWire node, as 8-bit RGB rows. In C, because the
 * stream's format description is built with PipeWire's C macros. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct velm_frame {
    int width;
    int height;
    uint8_t* rgb; /* width * 3 bytes per row, top row first; malloc'd */
};

/* Connects to the PipeWire daemon of this session, links a stream to `node`
 * and takes the first complete frame. 0 on success; otherwise -1 with `why`
 * filled in, after at most `limit_ms`. */
int velm_pipewire_frame(uint32_t node, int limit_ms, struct velm_frame* out, char* why, size_t why_size);

#ifdef __cplusplus
}
#endif
