#pragma once
// What a queue's quality of service means for its thread on Linux.

#include <platform/dispatch/dispatch.h>

namespace platform::dispatch {

// Called on a serial queue's own thread before it runs any work.
//
// UserInteractive asks for the best scheduling the process may have, in this
// order: a real-time policy (with CAP_SYS_NICE or an RLIMIT_RTPRIO above zero),
// else the desktop's real-time broker over D-Bus where one runs, else a raised
// nice value where RLIMIT_NICE allows one, else nothing; and its timers wake
// with the least timer slack. Utility and Background lower the thread's nice
// value; the other classes leave the thread as it is. Each outcome is logged
// once per process at debug (target "platform::dispatch").
void apply_quality_of_service(QualityOfService, std::string_view queue_label);

}
