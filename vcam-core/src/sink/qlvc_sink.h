/* The sink bridge: finds the camera extension's device, opens its sink stream,
 * enqueues BGRA frames on it and closes it. Plain C values only; nothing is
 * thrown across it. One open record is used by one caller at a time;
 * qlvc_device_present may run on any thread meanwhile. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#    define QLVC_NOEXCEPT noexcept
extern "C" {
#else
#    define QLVC_NOEXCEPT
#endif

typedef struct QlvcSink QlvcSink;

/* Open codes. */
enum {
    QLVC_OPEN_OK = 0,
    QLVC_OPEN_NO_DEVICE = 1,
    QLVC_OPEN_NO_STREAM = 2, /* stream list unreadable or empty, or the chosen id is 0 */
    QLVC_OPEN_NO_QUEUE = 3,
    QLVC_OPEN_START_FAILED = 4,
};

/* Push results. */
enum {
    QLVC_PUSH_ENQUEUED = 0, /* the queue owns the sample */
    QLVC_PUSH_DROPPED = 1, /* the queue was full or refused the sample */
    QLVC_PUSH_NO_PIXEL_BUFFER = -1,
    QLVC_PUSH_NO_SAMPLE_BUFFER = -2,
    QLVC_PUSH_DEVICE_GONE = -3, /* the extension went away: the queue no longer answers */
};

/* 1 when a device with this UID exists, else 0. */
int qlvc_device_present(char const* device_uid) QLVC_NOEXCEPT;

/* A new record (code 0), or null with the code in *code (1 to 4). Close it with qlvc_sink_close. */
QlvcSink* qlvc_sink_open(char const* device_uid, int32_t width, int32_t height, int* code) QLVC_NOEXCEPT;

/* Copies `height` rows of `width` x 4 bytes, `stride` bytes apart, into a new
 * sample and enqueues it. Returns one of the push results. */
int qlvc_sink_push(QlvcSink* sink, uint8_t const* frame, size_t stride) QLVC_NOEXCEPT;

/* Stops the stream and releases the samples still queued, the queue and the pool. Null does nothing. */
void qlvc_sink_close(QlvcSink* sink) QLVC_NOEXCEPT;

#ifdef __cplusplus
}
#endif
