#pragma once
// What the camera session's tests record: a sink that journals every call
// (pushes by the colour they show, idles with the status at that moment) and
// every `vcam_core` log line, and the status values a receiver sees.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <libyuv.h>
#include <nlohmann/json.hpp>

#include <fake_livekit.h>
#include <platform/runtime/runtime.h>
#include <vcam_core/frame_sink.h>
#include <vcam_core/vcam.h>
#include <platform/log/log.h>
#include <platform/room/diagnostics.h>
#include <tests/support/eventually.h>
#include <tests/support/log_recorder.h>
#include <tests/support/run_task.h>

namespace vcam_recording {

using namespace std::chrono_literals;
using platform::runtime::Task;
using test_support::eventually;
using vcam_core::Vcam;
using vcam_core::VcamStatus;

inline constexpr std::size_t canvas_width = 1280;
inline constexpr std::size_t canvas_height = 720;
inline constexpr std::size_t canvas_stride = canvas_width * 4;

inline std::string json(VcamStatus const& status) { return nlohmann::ordered_json(status).dump(); }

inline std::string const idle = json(VcamStatus::Idle {});
inline std::string const connecting = json(VcamStatus::Connecting {});
inline std::string const waiting = json(VcamStatus::WaitingForPersona {});
inline std::string streaming(std::uint32_t width, std::uint32_t height) { return json(VcamStatus::Streaming { width, height }); }

using Bgra = std::array<std::uint8_t, 4>;

// What libyuv's I420-to-ARGB makes of one of the server's solid colours.
inline Bgra converted(fake_livekit::Yuv colour)
{
    std::array<std::uint8_t, 4> const y { std::uint8_t(colour.y), std::uint8_t(colour.y), std::uint8_t(colour.y), std::uint8_t(colour.y) };
    std::uint8_t const u = std::uint8_t(colour.u);
    std::uint8_t const v = std::uint8_t(colour.v);
    std::array<std::uint8_t, 16> argb {};
    libyuv::I420ToARGB(y.data(), 2, &u, 1, &v, 1, argb.data(), 8, 2, 2);
    return { argb[0], argb[1], argb[2], argb[3] };
}

inline int distance(Bgra a, Bgra b)
{
    int worst = 0;
    for (int i = 0; i < 4; ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// Decoded video is near, not equal to, what was sent.
inline constexpr int codec_tolerance = 32;

// The name of the server colour (or of black) a canvas pixel shows.
inline std::string colour_name(Bgra pixel)
{
    struct Named {
        char const* name;
        Bgra value;
    };
    Named const known[] = {
        { "red", converted(fake_livekit::red) },
        { "green", converted(fake_livekit::green) },
        { "blue", converted(fake_livekit::blue) },
        { "black", { 0, 0, 0, 0xFF } },
    };
    for (auto const& colour : known)
        if (distance(pixel, colour.value) <= codec_tolerance)
            return colour.name;
    return "other";
}

inline Bgra pixel_at(std::vector<std::uint8_t> const& canvas, std::size_t x, std::size_t y)
{
    auto const at = y * canvas_stride + x * 4;
    return { canvas[at], canvas[at + 1], canvas[at + 2], canvas[at + 3] };
}

// Below the source's counter band for every source the tests send.
inline constexpr std::size_t probe_row = 600;

// Every sink call and every `vcam_core` log line, in order. A run of pushes
// that show one colour (at the canvas's probe point) is one entry.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    int pushes { 0 };
    int pushes_in_last_run { 0 };
    int misshapen_pushes { 0 };
    std::vector<std::uint8_t> last_frame;
    // The status when the sink was idled, for each idle.
    std::vector<std::string> status_at_idle;
    std::function<VcamStatus()> status_now;

    void add(std::string entry)
    {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    void clear()
    {
        std::lock_guard lock(mutex);
        entries.clear();
        status_at_idle.clear();
    }
    std::vector<std::string> all()
    {
        std::lock_guard lock(mutex);
        return entries;
    }
    // Sink idles and log lines, pushes left out: a cancelled pump may still
    // push the frame it holds, so pushes can fall anywhere around them.
    std::vector<std::string> without_pushes()
    {
        std::vector<std::string> kept;
        for (auto& entry : all())
            if (!entry.starts_with("push "))
                kept.push_back(std::move(entry));
        return kept;
    }
    std::vector<std::string> push_colours()
    {
        std::vector<std::string> colours;
        for (auto const& entry : all())
            if (entry.starts_with("push "))
                colours.push_back(entry.substr(5));
        return colours;
    }
    int push_count()
    {
        std::lock_guard lock(mutex);
        return pushes;
    }
    std::vector<std::uint8_t> frame()
    {
        std::lock_guard lock(mutex);
        return last_frame;
    }
};

class RecordingSink final : public vcam_core::sink::FrameSink {
public:
    explicit RecordingSink(std::shared_ptr<Journal> journal)
        : m_journal(std::move(journal))
    {
    }
    platform::Result<> push_bgra(std::span<std::uint8_t const> data, std::size_t stride) override
    {
        std::lock_guard lock(m_journal->mutex);
        ++m_journal->pushes;
        if (data.size() != canvas_stride * canvas_height || stride != canvas_stride) {
            ++m_journal->misshapen_pushes;
            return {};
        }
        m_journal->last_frame.assign(data.begin(), data.end());
        auto entry = "push " + colour_name(pixel_at(m_journal->last_frame, canvas_width / 2, probe_row));
        auto& entries = m_journal->entries;
        if (!entries.empty() && entries.back() == entry) {
            ++m_journal->pushes_in_last_run;
        } else {
            entries.push_back(std::move(entry));
            m_journal->pushes_in_last_run = 1;
        }
        return {};
    }
    void idle() override
    {
        auto const status = json(m_journal->status_now());
        std::lock_guard lock(m_journal->mutex);
        m_journal->entries.push_back("idle");
        m_journal->status_at_idle.push_back(status);
    }

private:
    std::shared_ptr<Journal> m_journal;
};

// The status values a receiver sees, as JSON, repeats of the same value
// folded. Writes that follow each other closely reach a receiver as their last
// value, so this is the written sequence with some values possibly left out.
class StatusRecorder {
public:
    explicit StatusRecorder(Vcam const& vcam)
        : m_state(std::make_shared<State>())
    {
        m_task = platform::runtime::spawn(watch(vcam.subscribe_status(), m_state), "status recorder");
    }
    ~StatusRecorder()
    {
        m_task.abort();
        eventually([&] { return m_task.is_finished(); });
    }

    std::vector<std::string> seen() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->seen;
    }
    void clear()
    {
        std::lock_guard lock(m_state->mutex);
        m_state->seen.clear();
    }
    // Waits until the recorder has seen `status` as the latest value.
    bool saw_last(std::string const& status, std::chrono::seconds limit = 60s) const
    {
        return eventually([&] {
            std::lock_guard lock(m_state->mutex);
            return !m_state->seen.empty() && m_state->seen.back() == status;
        }, limit);
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::string> seen;
    };
    static Task<void> watch(vcam_core::StatusReceiver receiver, std::shared_ptr<State> state)
    {
        // The await stays out of the loop's condition: g++ 12 frees its result twice there.
        for (;;) {
            auto changed = co_await receiver.changed();
            if (!changed)
                co_return;
            auto const status = json(receiver.borrow());
            std::lock_guard lock(state->mutex);
            if (state->seen.empty() || state->seen.back() != status)
                state->seen.push_back(status);
        }
    }
    std::shared_ptr<State> m_state;
    platform::runtime::JoinHandle m_task;
};

// Whether `seen` is `written` with some values left out, order kept.
inline ::testing::AssertionResult written_in_order(std::vector<std::string> const& seen, std::vector<std::string> const& written)
{
    auto next = written.begin();
    for (auto const& status : seen) {
        next = std::find(next, written.end(), status);
        if (next == written.end()) {
            auto failure = ::testing::AssertionFailure() << "seen:";
            for (auto const& each : seen)
                failure << " " << each;
            failure << "\nnot in this order within:";
            for (auto const& each : written)
                failure << " " << each;
            return failure;
        }
        ++next;
    }
    return ::testing::AssertionSuccess();
}

inline Task<bool> finished(Task<void> task)
{
    co_await std::move(task);
    co_return true;
}

// A production Vcam with a recording sink; every `vcam_core` log line goes to
// the journal. At the end it stops the session and checks that no engine
// handle and no misshapen frame was left.
class RecordedSession : public ::testing::Test {
protected:
    std::size_t const engine_handles_before = platform::room::live_engine_handle_count();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    Vcam vcam { std::make_unique<RecordingSink>(journal) };
    StatusRecorder statuses { vcam };

    test_support::LogRecorder log { "vcam_core", [journal = journal](test_support::LogRecorder::Line const& line) {
                                       journal->add(std::string(platform::log::level_name(line.level)) + " " + line.message);
                                   } };

    RecordedSession()
    {
        journal->status_now = [receiver = vcam.subscribe_status()] { return receiver.borrow(); };
    }

    ~RecordedSession() override
    {
        // No room loop or frame pump outlives the test: each holds engine handles.
        EXPECT_TRUE(test_support::run(finished(vcam.stop()))) << "stop did not finish in time";
        EXPECT_TRUE(eventually([&] { return platform::room::live_engine_handle_count() == engine_handles_before; }))
            << platform::room::live_engine_handle_count() << " engine handles left, " << engine_handles_before << " before";
        std::lock_guard lock(journal->mutex);
        EXPECT_EQ(journal->misshapen_pushes, 0) << "every frame is 1280 x 720 BGRA, 5120 bytes a row";
    }

    std::optional<platform::Result<>> start(std::string url, std::string token)
    {
        return test_support::run(vcam.start(std::move(url), std::move(token)));
    }
    // Starts the session; fails the test when it does not start.
    bool join(std::string const& url, std::string const& token)
    {
        auto started = start(url, token);
        if (!started) {
            ADD_FAILURE() << "start did not finish in time";
            return false;
        }
        if (!*started) {
            ADD_FAILURE() << started->error().message();
            return false;
        }
        return true;
    }
    bool stop() { return test_support::run(finished(vcam.stop())).has_value(); }

    // Waits for `count` more pushes from now.
    bool more_pushes(int count)
    {
        auto const target = journal->push_count() + count;
        return eventually([&] { return journal->push_count() >= target; });
    }
    // Waits until the latest pushes, `count` in a row, all show `colour`.
    bool pushes_settle_on(std::string const& colour, int count)
    {
        return eventually([&] {
            std::lock_guard lock(journal->mutex);
            return !journal->entries.empty() && journal->entries.back() == "push " + colour && journal->pushes_in_last_run >= count;
        });
    }
};


}
