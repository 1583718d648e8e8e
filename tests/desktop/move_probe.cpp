// Stands in for the desktop application in relocation tests: copied into a
// bundle in a test system root, it runs the relocation check once and appends
// where it ran from, its log lines and the outcome to $MOVE_PROBE_JOURNAL.

#include <platform/log/log.h>
#include <platform/system/system.h>
#include <quillane_desktop/move_to_apps.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace move_to_apps = quillane_desktop::move_to_apps;

int main()
{
    char const* journal_path = std::getenv("MOVE_PROBE_JOURNAL");
    if (!journal_path)
        return 2;
    std::mutex lock;
    auto note = [&](std::string const& line) {
        std::scoped_lock guard(lock);
        std::ofstream(journal_path, std::ios::app) << line << '\n';
    };
    platform::log::set_observer([&](platform::log::Level level, std::string_view target, std::string_view message) {
        note(fmt::format("log {} {}: {}", platform::log::level_name(level), target, message));
    });

    auto exe = platform::system::current_exe();
    note(fmt::format("started {}", exe ? exe->string() : exe.error().message()));
    auto outcome = move_to_apps::ensure_in_applications();
    std::visit(
        [&](auto const& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, move_to_apps::MoveOutcome::Relaunching>)
                note("outcome Relaunching");
            else if constexpr (std::is_same_v<T, move_to_apps::MoveOutcome::ManualMove>)
                note("outcome ManualMove: " + value.reason);
            else
                note("outcome NoChange");
        },
        outcome.value);
    platform::log::set_observer({});
    return 0;
}
