#include <platform/shell/internal.h>

#include <platform/dispatch/dispatch.h>
#include <platform/dispatch/scheduler.h>

#include <cmath>
#include <mutex>

namespace platform::shell {

namespace {

// The dispatch main queue served by the toolkit's loop on the main thread, as
// the main run loop serves it where the application's own loop is the system's.
// Work posted after the loop has ended never runs.
class ToolkitMainQueue final : public dispatch::Queue {
public:
    std::string const& label() const override { return m_label; }
    dispatch::TimePoint now() const override { return dispatch::Clock::now(); }

    void async(dispatch::Work work) override
    {
        g_idle_add_full(G_PRIORITY_DEFAULT, run, new Item { shared_from_this(), std::move(work) }, forget);
    }

    void at(dispatch::TimePoint deadline, dispatch::Work work) override
    {
        auto const wait = std::chrono::duration<double, std::milli>(deadline - now()).count();
        if (wait <= 0) {
            async(std::move(work));
            return;
        }
        // Rounded up: the work must not run before its deadline.
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::ceil(wait)), run, new Item { shared_from_this(), std::move(work) }, forget);
    }

private:
    struct Item {
        std::shared_ptr<dispatch::Queue> queue;
        dispatch::Work work;
    };

    static gboolean run(gpointer data)
    {
        auto& item = *static_cast<Item*>(data);
        dispatch::run_on(*item.queue, item.work);
        return G_SOURCE_REMOVE;
    }
    static void forget(gpointer data) { delete static_cast<Item*>(data); }

    std::string m_label { "main" };
};

}

void serve_dispatch_main_queue()
{
    static std::once_flag installed;
    std::call_once(installed, [] { dispatch::install_main_queue(std::make_shared<ToolkitMainQueue>()); });
}

}
