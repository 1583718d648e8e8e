/*
 * Connects C callers to a camera device through the platform's CoreMedia device interface. Opening
 * a sink looks up a device by its exact UID, picks one of its streams, takes that stream's buffer
 * queue, starts the stream and makes a BGRA pixel buffer pool of the requested size. Each push
 * copies one caller frame row by row into a pooled pixel buffer, wraps it in a ready sample
 * stamped with the host clock, and enqueues it. The extern "C" functions turn exceptions into
 * return codes, and close stops the stream and drains the queue before it deletes the record.
 */
#include "qlvc_sink.h"

#include <cstring>
#include <string_view>
#include <vector>

#include <vcam_core/device_contract.h>

#include "qlvc_sink_record.h"

namespace cm = platform::coremedia;

namespace {

// Every property read in this file goes through this address, with global scope and the main
// element.
cm::PropertyAddress global_address(std::uint32_t selector) { return { selector, cm::property_scope_global, cm::property_element_main }; }

// The device whose UID equals `uid` exactly, or 0.
cm::ObjectId find_device(std::string_view uid)
{
    auto const devices_address = global_address(cm::property_device_list);
    auto size = cm::property_data_size(cm::system_object_id, devices_address);
    if (!size)
        return 0;
    // The element count is the byte size divided by the id size, so a size of three ids gives
    // three slots and a trailing partial id is dropped.
    std::vector<cm::ObjectId> devices(*size / sizeof(cm::ObjectId), 0);
    auto read = cm::read_property_data(cm::system_object_id, devices_address, std::as_writable_bytes(std::span(devices)));
    // A reported size under one id means the list is empty, which counts as no match.
    if (!read || *size < sizeof(cm::ObjectId))
        return 0;
    for (auto device : devices) {
        // A device whose UID cannot be read is skipped rather than ending the search.
        auto device_uid = cm::read_string_property(device, global_address(cm::property_device_uid));
        if (device_uid && *device_uid == uid)
            return device;
    }
    return 0;
}

// Taking a stream's queue needs one; nothing here waits on the queue.
void queue_altered(cm::ObjectId, void*, void*) { }

// The first stream whose direction reads 0 (the client fills its queue), else the last.
cm::ObjectId choose_stream(std::vector<cm::ObjectId> const& streams)
{
    for (auto stream : streams) {
        // Direction starts at 1 so that a failed or short read never selects this stream.
        std::uint32_t direction = 1;
        auto read = cm::read_property_data(stream, global_address(cm::property_stream_direction), std::as_writable_bytes(std::span(&direction, 1)));
        if (read && *read == sizeof direction && direction == 0)
            return stream;
    }
    // back() needs a non-empty list, and open_sink only calls here after checking that the list
    // holds at least one id.
    return streams.back();
}

QlvcSink* open_sink(char const* device_uid, std::int32_t width, std::int32_t height, int* code)
{
    auto const device = find_device(device_uid);
    if (device == 0) {
        *code = QLVC_OPEN_NO_DEVICE;
        return nullptr;
    }

    auto const streams_address = global_address(cm::property_stream_list);
    auto size = cm::property_data_size(device, streams_address);
    // This size check also guarantees that choose_stream gets at least one stream.
    if (!size || *size < sizeof(cm::ObjectId)) {
        *code = QLVC_OPEN_NO_STREAM;
        return nullptr;
    }
    std::vector<cm::ObjectId> streams(*size / sizeof(cm::ObjectId), 0);
    if (!cm::read_property_data(device, streams_address, std::as_writable_bytes(std::span(streams)))) {
        *code = QLVC_OPEN_NO_STREAM;
        return nullptr;
    }
    auto const stream = choose_stream(streams);
    if (stream == 0) {
        *code = QLVC_OPEN_NO_STREAM;
        return nullptr;
    }

    // The queue is taken with a callback that does nothing and a null context.
    auto queue = cm::copy_buffer_queue(stream, queue_altered, nullptr);
    if (!queue || !*queue) {
        *code = QLVC_OPEN_NO_QUEUE;
        return nullptr;
    }
    if (!cm::start_stream(device, stream)) {
        // The queue is released on the way out.
        *code = QLVC_OPEN_START_FAILED;
        return nullptr;
    }

    // A pool that cannot be made is noticed at the first push.
    auto pool = cm::PixelBufferPool::create({ width, height, vcam_core::PIXEL_FORMAT_BGRA });

    auto* sink = new QlvcSink {};
    sink->device = device;
    sink->stream = stream;
    sink->queue = std::move(*queue);
    // A null pool is kept, and each later push then returns QLVC_PUSH_NO_PIXEL_BUFFER.
    sink->pool = pool ? std::move(*pool) : nullptr;
    sink->width = width;
    sink->height = height;
    *code = QLVC_OPEN_OK;
    return sink;
}

int push_frame(QlvcSink& sink, std::uint8_t const* frame, std::size_t stride)
{
    // If count or capacity cannot be read, the device is treated as gone.
    auto count = sink.queue->count();
    auto capacity = sink.queue->capacity();
    if (!count || !capacity)
        return QLVC_PUSH_DEVICE_GONE;
    // A full queue drops the frame before any pixel buffer is taken or any bytes are copied.
    if (*count >= *capacity)
        return QLVC_PUSH_DROPPED;

    if (!sink.pool)
        return QLVC_PUSH_NO_PIXEL_BUFFER;
    auto pixel_buffer = sink.pool->create_pixel_buffer();
    if (!pixel_buffer || !pixel_buffer->lock_base_address())
        return QLVC_PUSH_NO_PIXEL_BUFFER;
    auto* destination = pixel_buffer->base_address();
    std::size_t const destination_stride = pixel_buffer->bytes_per_row();
    // Each row copies width × 4 bytes, so a width of 1280 gives 5120. The source and destination
    // pointers then advance by their own strides, so padding beyond a row is never written.
    std::size_t const row_bytes = std::size_t(sink.width) * 4;
    auto const* source = frame;
    for (std::int32_t row = 0; row < sink.height; ++row) {
        std::memcpy(destination, source, row_bytes);
        source += stride;
        destination += destination_stride;
    }
    pixel_buffer->unlock_base_address();

    auto format = cm::format_description_for_image_buffer(*pixel_buffer);
    cm::SampleTiming const timing {
        .duration = cm::MediaTime::make(vcam_core::FRAME_DURATION_VALUE, vcam_core::FRAME_DURATION_TIMESCALE),
        .presentation_time = cm::host_clock_now(),
        .decode_time = cm::MediaTime::invalid(),
    };
    // A format error becomes a failed sample, so one check covers both steps.
    auto sample = format ? cm::make_ready_sample_buffer(std::move(*pixel_buffer), *format, timing) : std::unexpected(format.error());
    if (!sample)
        return QLVC_PUSH_NO_SAMPLE_BUFFER;

    if (!sink.queue->enqueue(std::move(*sample)))
        return QLVC_PUSH_DROPPED;
    return QLVC_PUSH_ENQUEUED;
}

}

extern "C" int qlvc_device_present(char const* device_uid) noexcept
{
    try {
        if (!device_uid)
            return 0;
        return find_device(device_uid) != 0 ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

extern "C" QlvcSink* qlvc_sink_open(char const* device_uid, std::int32_t width, std::int32_t height, int* code) noexcept
{
    // A null code is pointed at a local, so the writes below never dereference null.
    int ignored = 0;
    if (!code)
        code = &ignored;
    try {
        if (!device_uid) {
            *code = QLVC_OPEN_NO_DEVICE;
            return nullptr;
        }
        return open_sink(device_uid, width, height, code);
    } catch (...) {
        // Only allocation can throw here: the stream cannot be used.
        *code = QLVC_OPEN_NO_STREAM;
        return nullptr;
    }
}

extern "C" int qlvc_sink_push(QlvcSink* sink, std::uint8_t const* frame, std::size_t stride) noexcept
{
    try {
        return push_frame(*sink, frame, stride);
    } catch (...) {
        // Any exception during a push is reported as a sample-buffer failure.
        return QLVC_PUSH_NO_SAMPLE_BUFFER;
    }
}

extern "C" void qlvc_sink_close(QlvcSink* sink) noexcept
{
    if (!sink)
        return;
    try {
        (void)cm::stop_stream(sink->device, sink->stream);
        while (sink->queue->dequeue()) { }
    } catch (...) {
    }
    delete sink;
}
