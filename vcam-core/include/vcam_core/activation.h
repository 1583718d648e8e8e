#pragma once
// Activation of the camera extension: asks the system to activate it and hands
// each answer to the shell's callback on the main thread.

#include <cstdint>
#include <functional>
#include <string>

namespace vcam_core {

enum class Activation : std::uint8_t {
    Activated = 0,
    NeedsUserApproval = 1,
    WillCompleteAfterReboot = 2,
    FailedWithError = 3,
};

// Called on the main thread, once or several times per request (typically
// NeedsUserApproval, later Activated). Must be safe to share between threads.
// An exception escaping it ends the process.
using ActivationCallback = std::function<void(Activation, std::string message)>;

}

namespace vcam_core::sink::macos {

// Submits an activation request for the camera extension on a later turn of
// the main queue and returns at once. The callback is kept for the rest of the
// process: a request may report long after it was made. Any thread.
void activate_extension(ActivationCallback);

}
