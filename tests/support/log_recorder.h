#pragma once
// Collects what the log facade writes while it lives (one recorder at a time:
// it takes the facade's only observer).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <platform/log/log.h>

namespace test_support {

class LogRecorder {
public:
    struct Line {
        platform::log::Level level;
        std::string target;
        std::string message;
    };

    // Lines of `target` only, or of every target when it is empty. `also`, if
    // set, sees each recorded line as it comes, on the writing thread (tests
    // that keep one journal of logs and other calls).
    explicit LogRecorder(std::string target = {}, std::function<void(Line const&)> also = {})
        : m_state(std::make_shared<State>())
    {
        platform::log::set_observer([state = m_state, target = std::move(target), also = std::move(also)](
                                        platform::log::Level level, std::string_view line_target, std::string_view message) {
            if (!target.empty() && line_target != target)
                return;
            Line line { level, std::string(line_target), std::string(message) };
            if (also)
                also(line);
            std::lock_guard lock(state->mutex);
            state->lines.push_back(std::move(line));
        });
    }
    ~LogRecorder() { platform::log::set_observer({}); }
    LogRecorder(LogRecorder const&) = delete;
    LogRecorder& operator=(LogRecorder const&) = delete;

    std::vector<Line> entries() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->lines;
    }
    // "<level> <message>", for example "info vcam: left room".
    std::vector<std::string> lines() const
    {
        std::vector<std::string> lines;
        for (auto const& line : entries())
            lines.push_back(std::string(platform::log::level_name(line.level)) + " " + line.message);
        return lines;
    }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> messages;
        for (auto const& line : entries())
            messages.push_back(line.message);
        return messages;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<Line> lines;
    };
    std::shared_ptr<State> m_state;
};

}
