// Plays the desktop application's part in activation tests: run from inside an
// application bundle, it asks for the camera extension's activation and, once
// activated, waits for the camera device as the shell does. One line per event:
//   outcome <code> <message>
//   device present | no device
// It ends after the device check or a failure; while approval is pending it waits.

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include <platform/dispatch/dispatch.h>
#include <vcam_core/activation.h>
#include <vcam_core/platform_sink.h>

int main()
{
    using vcam_core::Activation;
    vcam_core::sink::macos::activate_extension([](Activation kind, std::string message) {
        fmt::print("outcome {} {}\n", int(kind), message);
        std::fflush(stdout);
        if (kind == Activation::NeedsUserApproval)
            return;
        if (kind != Activation::Activated) {
            platform::dispatch::stop_main_loop();
            return;
        }
        std::thread([] {
            bool present = false;
            for (int check = 0; check < 20 && !present; ++check) {
                present = vcam_core::sink::macos::device_present();
                if (!present)
                    std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            fmt::print("{}\n", present ? "device present" : "no device");
            std::fflush(stdout);
            platform::dispatch::stop_main_loop();
        }).detach();
    });
    platform::dispatch::run_main_loop();
    return 0;
}
