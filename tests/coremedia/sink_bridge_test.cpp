/*
 * Drives the sink bridge's C functions directly against scripted devices published into a private
 * runtime directory. Opening picks a stream by the rules each case lists, takes its buffer queue
 * and starts it; pushing copies a frame into a pooled pixel buffer and enqueues a sample; closing
 * stops the stream and releases what the sink held. Tests also break the open sink's pool or queue
 * through its public fields, watch a full queue and a vanished device, and count descriptors and
 * mappings across many open and close cycles.
 */
#include <chrono>
#include <functional>
#include <new>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <platform/coremedia/testing.h>
#include <vcam_core/device_contract.h>
#include <vcam_core/platform_sink.h>
#include <tests/support/eventually.h>
#include <tests/support/temp_dir.h>
#include <vcam_core/sink/testing.h>

#include "frames.h"

namespace cm = platform::coremedia;
using cm::testing::DeviceScript;
using cm::testing::ScriptedDevice;
using cm::testing::StreamScript;
using namespace std::chrono_literals;

namespace {

// Returns nullptr on failure after recording the error message, so a test can go on without
// dereferencing an empty result.
std::unique_ptr<ScriptedDevice> publish(DeviceScript script)
{
    auto device = ScriptedDevice::publish(std::move(script));
    EXPECT_TRUE(device) << (device ? "" : device.error().message());
    return device ? std::move(*device) : nullptr;
}

// Input stream answers: direction 0, queue of 2.
DeviceScript contract_device() { return { vcam_core::DEVICE_UID, { StreamScript { 1 }, StreamScript { 0 } } }; }

// Opens with the contract's device UID at 1280 by 720; the result code is written into code.
QlvcSink* open(int& code) { return qlvc_sink_open(vcam_core::DEVICE_UID, 1280, 720, &code); }

// Counts every entry, used on /proc/self/fd to count the process's open descriptors.
std::size_t count_entries(char const* directory)
{
    std::size_t count = 0;
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator(directory))
        ++count;
    return count;
}

// Counts lines, used on /proc/self/maps where each line is one memory mapping.
std::size_t count_lines(char const* path)
{
    std::ifstream file(path);
    std::string line;
    std::size_t count = 0;
    while (std::getline(file, line))
        ++count;
    return count;
}

}

// Each case publishes its own device, opens, checks the code, which stream started and whether the
// device counts as present, then closes and checks the chosen stream was stopped.
TEST(SinkBridge, opens_the_stream_the_rules_choose_or_reports_why_not)
{
    test_support::PrivateRundir rundir { "coremedia-test" };
    struct Case {
        DeviceScript script;
        int code;
        int chosen; // index of the stream started, or -1
        char const* why;
    };
    // Lowercasing the whole UID produces a string that matches only under a case-insensitive
    // comparison.
    std::string lower_case_uid = vcam_core::DEVICE_UID;
    for (auto& c : lower_case_uid)
        c = char(std::tolower(c));
    // The first field is the direction each stream answers; output reads 1 and unreadable has
    // none.
    StreamScript const input { 0 };
    StreamScript const output { 1 };
    StreamScript const unreadable { std::nullopt };
    // The rules traced: the first stream reading 0 wins; with none reading 0, the last stream
    // wins; an unreadable direction counts as not 0.
    Case const cases[] = {
        { { "another-device", { input } }, QLVC_OPEN_NO_DEVICE, -1, "no device with the UID" },
        { { lower_case_uid, { input } }, QLVC_OPEN_NO_DEVICE, -1, "a UID that differs only in letter case is another device" },
        { { vcam_core::DEVICE_UID, {} }, QLVC_OPEN_NO_STREAM, -1, "empty stream list" },
        { { vcam_core::DEVICE_UID, { input }, true }, QLVC_OPEN_NO_STREAM, -1, "unreadable stream list" },
        { { vcam_core::DEVICE_UID, { output, input } }, QLVC_OPEN_OK, 1, "only the second reads 0: the second" },
        { { vcam_core::DEVICE_UID, { output, output, output } }, QLVC_OPEN_OK, 2, "none reads 0: the last" },
        { { vcam_core::DEVICE_UID, { input, input } }, QLVC_OPEN_OK, 0, "both read 0: the first" },
        { { vcam_core::DEVICE_UID, { unreadable, input } }, QLVC_OPEN_OK, 1, "an unreadable direction is not 0" },
        { { vcam_core::DEVICE_UID, { input, unreadable } }, QLVC_OPEN_OK, 0, "the first that reads 0, before an unreadable one" },
        { { vcam_core::DEVICE_UID, { StreamScript { 0, false, true } } }, QLVC_OPEN_NO_QUEUE, -1, "the queue is refused" },
        { { vcam_core::DEVICE_UID, { StreamScript { 0, true } } }, QLVC_OPEN_START_FAILED, -1, "the start fails" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        auto device = publish(c.script);
        // Taken before open, so a failed open can be shown to leave the number of live queues
        // unchanged.
        auto const queues_before = cm::testing::live_stream_queues();
        // A value open never returns, so a code left unwritten fails the check.
        int code = -100;
        QlvcSink* sink = open(code);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(sink != nullptr, c.code == QLVC_OPEN_OK);
        // Present means a device with the exact UID exists, so only the no-device cases read 0.
        EXPECT_EQ(qlvc_device_present(vcam_core::DEVICE_UID), c.code == QLVC_OPEN_NO_DEVICE ? 0 : 1);
        for (std::size_t i = 0; i < c.script.streams.size(); ++i)
            EXPECT_EQ(device->start_count(i), int(i) == c.chosen ? 1 : 0) << "stream " << i;
        if (!sink) { // a queue taken before a failure is released
            EXPECT_EQ(cm::testing::live_stream_queues(), queues_before);
        }
        // Called on the null result of failed opens as well, which close accepts.
        qlvc_sink_close(sink);
        if (c.chosen >= 0) {
            EXPECT_EQ(device->stop_count(std::size_t(c.chosen)), 1);
        }
    }
}

// Presence is reread on each call: before publishing, while published, and after the device object
// is destroyed.
TEST(SinkBridge, device_present_follows_the_device)
{
    test_support::PrivateRundir rundir { "coremedia-test" };
    EXPECT_FALSE(vcam_core::sink::macos::device_present());
    auto device = publish(contract_device());
    EXPECT_TRUE(vcam_core::sink::macos::device_present());
    device.reset();
    EXPECT_FALSE(vcam_core::sink::macos::device_present());
}

// The contract's input queue holds 2, so the third push is dropped; the pool stays at 2 buffers,
// showing a drop takes no pixel buffer.
TEST(SinkBridge, full_queue_drops_the_frame_without_taking_a_buffer_and_resumes_once_one_is_consumed)
{
    test_support::PrivateRundir rundir { "coremedia-test" };
    auto device = publish(contract_device());
    int code = -1;
    QlvcSink* sink = open(code);
    ASSERT_NE(sink, nullptr);
    auto frame = make_frame(1);

    EXPECT_EQ(qlvc_sink_push(sink, frame.data(), frame_row_bytes), QLVC_PUSH_ENQUEUED);
    EXPECT_EQ(qlvc_sink_push(sink, frame.data(), frame_row_bytes), QLVC_PUSH_ENQUEUED);
    EXPECT_EQ(sink->queue->count().value(), 2);
    EXPECT_EQ(sink->queue->capacity().value(), 2);
    EXPECT_EQ(sink->pool->buffer_count(), 2u);
    EXPECT_EQ(qlvc_sink_push(sink, frame.data(), frame_row_bytes), QLVC_PUSH_DROPPED);
    EXPECT_EQ(sink->pool->buffer_count(), 2u);

    // Consuming on the device side is asynchronous to the client, so the count is polled until it
    // falls to 1 before pushing again.
    ASSERT_TRUE(device->consume(1, 10s));
    EXPECT_TRUE(test_support::eventually([&] { return sink->queue->count().value_or(-1) == 1; }));
    EXPECT_EQ(qlvc_sink_push(sink, frame.data(), frame_row_bytes), QLVC_PUSH_ENQUEUED);
    qlvc_sink_close(sink);
}

namespace {
// Room for every sample, and a sample it cannot take whole: as when making
// the sample buffer runs out of memory.
class ThrowingQueue final : public cm::SimpleQueue {
public:
    // Claims room for two and holds none, so a push always gets past the full-queue check and
    // reaches enqueue.
    platform::Result<std::int32_t> capacity() const override { return 2; }
    platform::Result<std::int32_t> count() const override { return 0; }
    // Throwing std::bad_alloc stands for the sample buffer failing to be made; the test expects a
    // return code, so the bridge must turn the exception into one.
    platform::Result<> enqueue(cm::SampleBuffer) override { throw std::bad_alloc(); }
    std::optional<cm::SampleBuffer> dequeue() override { return std::nullopt; }
};
}

// Each case opens a fresh sink, breaks one part of it, pushes, and checks that the expected code
// comes back and that the real queue stayed empty.
TEST(SinkBridge, a_frame_without_a_pixel_buffer_or_a_sample_buffer_is_refused_with_its_code)
{
    struct Case {
        char const* why;
        std::function<void(QlvcSink&)> break_sink;
        int expected;
    };
    Case const cases[] = {
        { "no pixel buffer pool", [](QlvcSink& sink) { sink.pool.reset(); }, QLVC_PUSH_NO_PIXEL_BUFFER },
        { "the sample cannot be made", [](QlvcSink& sink) { sink.queue = std::make_shared<ThrowingQueue>(); }, QLVC_PUSH_NO_SAMPLE_BUFFER },
    };
    test_support::PrivateRundir rundir { "coremedia-test" };
    auto device = publish(contract_device());
    auto const frame = make_frame(7);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        int code = -1;
        QlvcSink* sink = open(code);
        ASSERT_NE(sink, nullptr);
        // Kept so the real queue can be checked after the push and put back before close.
        auto const queue = sink->queue;
        c.break_sink(*sink);
        EXPECT_EQ(qlvc_sink_push(sink, frame.data(), frame_row_bytes), c.expected);
        EXPECT_EQ(queue->count().value(), 0) << "nothing reached the device's queue";
        sink->queue = queue;
        qlvc_sink_close(sink);
    }
}

TEST(SinkBridge, copies_each_row_to_the_start_of_a_wider_destination_row)
{
    test_support::PrivateRundir rundir { "coremedia-test" };
    // Makes pixel buffers 100 bytes wider per row than the frame, so a copy that used one stride
    // for both sides would misplace every row after the first.
    cm::testing::set_extra_row_bytes(100);
    auto device = publish(contract_device());
    int code = -1;
    QlvcSink* sink = open(code);
    ASSERT_NE(sink, nullptr);
    auto const frame = make_frame(42);
    ASSERT_EQ(qlvc_sink_push(sink, frame.data(), frame_row_bytes), QLVC_PUSH_ENQUEUED);

    auto sample = device->consume(1, 10s);
    ASSERT_TRUE(sample) << sample.error().message();
    auto image = *sample->image_buffer();
    ASSERT_GT(image.bytes_per_row(), frame_row_bytes);
    auto const* pixels = reinterpret_cast<std::uint8_t const*>(image.base_address());
    for (std::size_t row = 0; row < frame_height; ++row) {
        auto const* destination = pixels + row * image.bytes_per_row();
        ASSERT_EQ(std::memcmp(destination, frame.data() + row * frame_row_bytes, frame_row_bytes), 0) << "row " << row;
        // The padding past 5120 bytes must stay zero, so the copy writes each row's bytes and
        // nothing more.
        for (std::size_t i = frame_row_bytes; i < image.bytes_per_row(); ++i)
            ASSERT_EQ(destination[i], 0) << "row " << row << " is written beyond its 5120 bytes";
    }
    // Each sample lasts 1/30 s, carries a presentation time and marks its decode time invalid.
    EXPECT_EQ(sample->timing().duration, cm::MediaTime::make(1, 30));
    EXPECT_FALSE(sample->timing().decode_time.valid);
    EXPECT_TRUE(sample->timing().presentation_time.valid);
    qlvc_sink_close(sink);
    // Returns row padding to none for the tests that follow in this process.
    cm::testing::set_extra_row_bytes(0);
}

TEST(SinkBridge, close_stops_the_stream_and_releases_what_the_extension_did_not_take)
{
    test_support::PrivateRundir rundir { "coremedia-test" };
    // Closing nullptr must return without effect.
    qlvc_sink_close(nullptr);

    auto device = publish(contract_device());
    int code = -1;
    QlvcSink* sink = open(code);
    ASSERT_NE(sink, nullptr);
    auto frame = make_frame(7);
    ASSERT_EQ(qlvc_sink_push(sink, frame.data(), frame_row_bytes), QLVC_PUSH_ENQUEUED);
    ASSERT_EQ(qlvc_sink_push(sink, frame.data(), frame_row_bytes), QLVC_PUSH_ENQUEUED);
    // Two pushed samples still wait in the extension's queue, holding pixel buffers.
    EXPECT_GT(cm::testing::live_surfaces(), 0);

    qlvc_sink_close(sink);
    EXPECT_EQ(device->stop_count(1), 1);
    // Both sides let go of every pixel buffer: the client's pool and queue, the extension's waiting samples.
    EXPECT_EQ(cm::testing::live_surfaces(), 0);
    EXPECT_EQ(cm::testing::live_stream_queues(), 0);
    // With the stream stopped and its queue gone, nothing arrives within 50 ms.
    EXPECT_FALSE(device->consume(1, 50ms));
}

TEST(SinkBridge, leaves_no_descriptor_or_mapping_behind_across_many_opens)
{
    test_support::PrivateRundir rundir { "coremedia-test" };
    auto device = publish(contract_device());
    auto cycle = [&](std::uint64_t number) {
        int code = -1;
        QlvcSink* sink = open(code);
        ASSERT_NE(sink, nullptr);
        auto frame = make_frame(number);
        ASSERT_EQ(qlvc_sink_push(sink, frame.data(), frame_row_bytes), QLVC_PUSH_ENQUEUED);
        auto sample = device->consume(1, 10s);
        ASSERT_TRUE(sample);
        ASSERT_EQ(qlvc_sink_push(sink, frame.data(), frame_row_bytes), QLVC_PUSH_ENQUEUED);
        qlvc_sink_close(sink);
    };
    // The first cycle connects to the device for good.
    cycle(0);
    // The baseline is taken after the first cycle, since that cycle opens the lasting connection
    // to the device.
    auto const fds = count_entries("/proc/self/fd");
    auto const mappings = count_lines("/proc/self/maps");
    // Each of 200 cycles leaves one sample waiting in the queue at close, so any per-cycle leak
    // would show as hundreds of descriptors or mappings.
    for (std::uint64_t i = 1; i <= 200; ++i)
        cycle(i);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
    // The allocator may map an arena or two on its own; a leak would be hundreds.
    EXPECT_LE(count_lines("/proc/self/maps"), mappings + 8);
    EXPECT_EQ(cm::testing::live_surfaces(), 0);
}

TEST(SinkBridge, queue_operations_fail_once_the_device_has_gone)
{
    test_support::PrivateRundir rundir { "coremedia-test" };
    auto device = publish(contract_device());
    int code = -1;
    QlvcSink* sink = open(code);
    ASSERT_NE(sink, nullptr);
    // Destroying the device is seen by the client asynchronously, so count is polled until it
    // reports an error.
    device.reset();
    EXPECT_TRUE(test_support::eventually([&] { return !sink->queue->count(); }));
    auto frame = make_frame(3);
    // A push on a queue whose device is gone returns its own code rather than a rejection code.
    EXPECT_EQ(qlvc_sink_push(sink, frame.data(), frame_row_bytes), QLVC_PUSH_DEVICE_GONE);
    qlvc_sink_close(sink);
}
