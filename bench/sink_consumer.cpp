// Publishes the camera device and takes every frame from its input stream at
// once, touching no pixels: the far side of the push benchmark.

#include <chrono>
#include <cstdio>
#include <thread>

#include <platform/coremedia/testing.h>
#include <vcam_core/device_contract.h>

int main()
{
    using namespace std::chrono_literals;
    auto device = platform::coremedia::testing::ScriptedDevice::publish({ vcam_core::DEVICE_UID, { { 1 }, { 0 } } });
    if (!device)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        if (!(*device)->consume(1, 1s))
            std::this_thread::sleep_for(1ms);
    }
}
