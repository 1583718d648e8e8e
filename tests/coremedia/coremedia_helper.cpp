// A second process for the camera tests.
//   coremedia_helper publish   publishes the camera device (output stream, then
//                              input stream) and prints "ready", then one line
//                              per consumed frame: "frame <number> <hash>", and
//                              "started <n>" / "stopped <n>" as its input stream is.
//   coremedia_helper push      pushes numbered frames through the platform's
//                              sink every 5 ms, from 1000000 up; prints "pushing"
//                              after the first one that went through.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <platform/coremedia/testing.h>
#include <vcam_core/device_contract.h>
#include <vcam_core/platform_sink.h>

#include "frames.h"

using namespace std::chrono_literals;

namespace {

int publish()
{
    namespace cm = platform::coremedia;
    auto device = cm::testing::ScriptedDevice::publish({ vcam_core::DEVICE_UID, { { 1 }, { 0 } } });
    if (!device) {
        std::fprintf(stderr, "publish: %s\n", device.error().message().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int starts = 0;
    int stops = 0;
    for (;;) {
        if ((*device)->start_count(1) != starts) {
            starts = (*device)->start_count(1);
            std::printf("started %d\n", starts);
        }
        if ((*device)->stop_count(1) != stops) {
            stops = (*device)->stop_count(1);
            std::printf("stopped %d\n", stops);
        }
        std::fflush(stdout);
        auto sample = (*device)->consume(1, 200ms);
        if (!sample) {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        auto const& image = *sample->image_buffer();
        auto const* pixels = reinterpret_cast<std::uint8_t const*>(image.base_address());
        std::printf("frame %llu %llu\n", static_cast<unsigned long long>(frame_number(pixels)),
            static_cast<unsigned long long>(frame_hash(pixels, image.bytes_per_row())));
        std::fflush(stdout);
    }
}

int push()
{
    auto sink = vcam_core::sink::platform_sink();
    if (!sink)
        return 1;
    bool announced = false;
    for (std::uint64_t number = 1'000'000;; ++number) {
        auto frame = make_frame(number);
        if ((*sink)->push_bgra(frame, frame_row_bytes) && !announced) {
            std::printf("pushing\n");
            std::fflush(stdout);
            announced = true;
        }
        std::this_thread::sleep_for(5ms);
    }
}

}

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "publish") == 0)
        return publish();
    if (argc == 2 && std::strcmp(argv[1], "push") == 0)
        return push();
    std::fprintf(stderr, "usage: coremedia_helper publish|push\n");
    return 2;
}
