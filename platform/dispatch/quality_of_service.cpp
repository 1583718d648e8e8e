#include <platform/dispatch/quality_of_service.h>

#include <platform/log/log.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform::dispatch {

namespace {

constexpr std::string_view log_target = "platform::dispatch";

// Low among real-time priorities: above every normal thread, below audio
// servers and the kernel's own real-time threads.
constexpr int realtime_priority = 1;
// The broker lends real-time only to processes that bound their CPU time at
// that priority; 200 ms without blocking is its own default limit.
constexpr rlim_t broker_rttime_us = 200'000;
constexpr int raised_nice = -10;

enum class Outcome {
    RealTime,
    Broker,
    RaisedNice,
    Nothing,
    Lowered,
};

void log_once(Outcome outcome, std::string_view label, std::string_view what)
{
    static std::array<std::atomic<bool>, 5> logged {};
    if (!logged[size_t(outcome)].exchange(true))
        log::debug(log_target, "queue {}: {}", label, what);
}

bool set_realtime_policy()
{
    sched_param param {};
    param.sched_priority = realtime_priority;
    // Children forked from this thread start with the normal policy.
    return sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
}

struct ObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

// The broker's MakeThreadRealtime for the calling thread; an error text when it refuses or is not there.
std::optional<std::string> ask_broker_for_realtime()
{
    GError* raw_error = nullptr;
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw_error));
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (!bus)
        return std::string(error->message);

    rlimit rttime {};
    getrlimit(RLIMIT_RTTIME, &rttime);
    if (rttime.rlim_max == RLIM_INFINITY || rttime.rlim_max > broker_rttime_us) {
        rttime.rlim_cur = rttime.rlim_max = broker_rttime_us;
        if (setrlimit(RLIMIT_RTTIME, &rttime) != 0)
            return fmt::format("setrlimit RLIMIT_RTTIME: {}", std::strerror(errno));
    }
    std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.RealtimeKit1",
        "/org/freedesktop/RealtimeKit1", "org.freedesktop.RealtimeKit1", "MakeThreadRealtime",
        g_variant_new("(tu)", guint64(gettid()), guint32(realtime_priority)), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr,
        &raw_error));
    error.reset(raw_error);
    if (!reply)
        return std::string(error->message);
    return std::nullopt;
}

// The lowest nice value RLIMIT_NICE lets this thread take, no lower than raised_nice.
std::optional<int> permitted_raised_nice()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == 0)
        return std::nullopt;
    int const lowest = 20 - int(std::min<rlim_t>(limit.rlim_cur, 40));
    if (lowest >= 0)
        return std::nullopt;
    return std::max(lowest, raised_nice);
}

bool set_nice(int nice)
{
    return setpriority(PRIO_PROCESS, id_t(gettid()), nice) == 0;
}

void raise_priority(std::string_view label)
{
    if (set_realtime_policy()) {
        log_once(Outcome::RealTime, label, fmt::format("real-time scheduling, SCHED_RR priority {}", realtime_priority));
        return;
    }
    auto const refused = ask_broker_for_realtime();
    if (!refused) {
        log_once(Outcome::Broker, label, fmt::format("real-time scheduling through the real-time broker, priority {}", realtime_priority));
        return;
    }
    if (auto const nice = permitted_raised_nice(); nice && set_nice(*nice)) {
        log_once(Outcome::RaisedNice, label, fmt::format("no real-time scheduling (broker: {}); nice {}", *refused, *nice));
        return;
    }
    log_once(Outcome::Nothing, label, fmt::format("normal priority: no real-time scheduling (broker: {}) and no raised nice value allowed", *refused));
}

}

void apply_quality_of_service(QualityOfService quality, std::string_view label)
{
    switch (quality) {
    case QualityOfService::UserInteractive:
        // Its timers are strict: a wait must not end later than asked to save power.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        raise_priority(label);
        return;
    case QualityOfService::Utility:
    case QualityOfService::Background: {
        errno = 0;
        int const process_nice = getpriority(PRIO_PROCESS, 0);
        if (errno != 0)
            return;
        int const nice = std::min(19, process_nice + (quality == QualityOfService::Utility ? 5 : 10));
        if (set_nice(nice))
            log_once(Outcome::Lowered, label, fmt::format("nice {}", nice));
        return;
    }
    case QualityOfService::Unspecified:
    case QualityOfService::Default:
    case QualityOfService::UserInitiated:
        return;
    }
}

}
