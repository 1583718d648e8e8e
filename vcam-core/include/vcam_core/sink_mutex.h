#pragma once
// The blocking mutex that owns the session's one FrameSink. It is held around
// exactly one sink call. A holder that throws while holding it marks it broken;
// from then on every holder skips its sink call, silently.

#include <memory>
#include <mutex>

#include <vcam_core/frame_sink.h>

namespace vcam_core {

class SinkMutex {
public:
    explicit SinkMutex(std::unique_ptr<sink::FrameSink> sink)
        : m_sink(std::move(sink))
    {
    }
    SinkMutex(SinkMutex const&) = delete;
    SinkMutex& operator=(SinkMutex const&) = delete;

    // Runs `use(sink)` under the mutex, unless the mutex is marked broken: then
    // `use` is skipped and the answer is false. An exception escaping `use`
    // marks the mutex broken and goes on to the caller.
    template<typename Use>
    bool with_sink(Use&& use)
    {
        std::lock_guard lock(m_mutex);
        if (m_broken)
            return false;
        try {
            use(*m_sink);
        } catch (...) {
            m_broken = true;
            throw;
        }
        return true;
    }

private:
    std::mutex m_mutex;
    bool m_broken { false };
    std::unique_ptr<sink::FrameSink> m_sink;
};

}
