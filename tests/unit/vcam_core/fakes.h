#pragma once
// In-process stand-ins for the room client and the frame sink, fed by the
// test thread while the system's tasks run on the shared runtime.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <platform/log/log.h>
#include <platform/room/room.h>
#include <platform/runtime/runtime.h>
#include <platform/runtime/wait_queue.h>
#include <vcam_core/frame_sink.h>
#include <tests/support/eventually.h>

namespace fakes {

using namespace std::chrono_literals;
using platform::runtime::Task;

using test_support::eventually;

// A FIFO the test pushes into and one task reads from; next() gives nothing
// once the queue is closed and drained.
template<typename T>
class Queue {
public:
    void push(T item)
    {
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(item));
        }
        m_waiters.wake_all();
    }
    void close()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_waiters.wake_all();
    }
    // Several readers may wait; each item goes to one of them.
    Task<std::optional<T>> next()
    {
        for (;;) {
            co_await m_waiters.wait([this](bool) {
                std::lock_guard lock(m_mutex);
                return !m_items.empty() || m_closed;
            });
            std::lock_guard lock(m_mutex);
            if (!m_items.empty()) {
                auto item = std::move(m_items.front());
                m_items.pop_front();
                co_return item;
            }
            if (m_closed)
                co_return std::nullopt;
        }
    }

private:
    std::mutex m_mutex;
    std::deque<T> m_items;
    bool m_closed { false };
    platform::runtime::WaitQueue m_waiters;
};

// One uniformly coloured I420 picture. `owner` lets the test see when every
// copy of the frame has been released.
struct Picture {
    platform::room::I420Frame frame;
    std::weak_ptr<void const> owner;
};

inline Picture uniform_picture(std::uint32_t width, std::uint32_t height, std::uint8_t y, std::uint8_t u, std::uint8_t v)
{
    auto const chroma_w = (width + 1) / 2;
    auto const chroma_h = (height + 1) / 2;
    auto planes = std::make_shared<std::vector<std::uint8_t>>(std::size_t(width) * height + 2 * std::size_t(chroma_w) * chroma_h);
    auto* const y_data = planes->data();
    auto* const u_data = y_data + std::size_t(width) * height;
    auto* const v_data = u_data + std::size_t(chroma_w) * chroma_h;
    std::fill(y_data, u_data, y);
    std::fill(u_data, v_data, u);
    std::fill(v_data, planes->data() + planes->size(), v);
    std::weak_ptr<void const> owner = planes;
    return { platform::room::I420Frame(width, height, { y_data, int(width) }, { u_data, int(chroma_w) }, { v_data, int(chroma_w) }, planes),
        owner };
}

// What the test holds of one remote video track: it feeds frames and sees
// whether the track's frame stream is open.
struct VideoFeed {
    Queue<platform::room::I420Frame> frames;
    std::atomic<int> streams_opened { 0 };
    std::atomic<int> streams_released { 0 };

    // Pushes a picture and waits until the reader has taken and released it.
    bool deliver(Picture picture)
    {
        frames.push(std::move(picture.frame));
        return eventually([&] { return picture.owner.expired(); });
    }
};

class FrameStream final : public platform::room::VideoFrameStream {
public:
    explicit FrameStream(std::shared_ptr<VideoFeed> feed)
        : m_feed(std::move(feed))
    {
    }
    ~FrameStream() override { ++m_feed->streams_released; }
    Task<std::optional<platform::room::I420Frame>> next() override { return m_feed->frames.next(); }

private:
    std::shared_ptr<VideoFeed> m_feed;
};

class VideoTrack final : public platform::room::RemoteVideoTrack {
public:
    VideoTrack(std::string sid, std::shared_ptr<VideoFeed> feed)
        : m_sid(std::move(sid))
        , m_feed(std::move(feed))
    {
    }
    std::string sid() const override { return m_sid; }
    platform::Result<std::unique_ptr<platform::room::VideoFrameStream>> open_frame_stream() override
    {
        ++m_feed->streams_opened;
        return std::make_unique<FrameStream>(m_feed);
    }

private:
    std::string m_sid;
    std::shared_ptr<VideoFeed> m_feed;
};

inline platform::room::TrackSubscribed video_subscribed(std::string sid, std::string metadata, std::shared_ptr<VideoFeed> feed)
{
    return { { platform::room::TrackKind::Video, sid, std::make_unique<VideoTrack>(sid, std::move(feed)) }, { sid },
        { "participant", std::move(metadata) } };
}

inline constexpr auto persona_metadata = R"({"role":"persona"})";

// What a room's events are read from; closing the room ends them and every
// frame stream the room gave out.
struct RoomScript {
    Queue<platform::room::RoomEvent> events;
    std::vector<std::shared_ptr<VideoFeed>> feeds;
    std::atomic<int> closes { 0 };
    // When set, close() waits for an item here before it finishes (a slow leave).
    std::shared_ptr<Queue<bool>> close_gate;
    std::optional<std::string> close_error; // what close fails with, after closing all the same
    std::atomic<int> readers_made { 0 };
    std::atomic<int> readers_released { 0 };

    // Whether every pump that read this room's video has let go of it.
    bool streams_released() const
    {
        return std::ranges::all_of(feeds, [](auto const& feed) { return feed->streams_released == feed->streams_opened; });
    }
    // ... and the room loop too.
    bool released() const { return streams_released() && readers_released == readers_made; }

    std::shared_ptr<VideoFeed> new_feed()
    {
        feeds.push_back(std::make_shared<VideoFeed>());
        return feeds.back();
    }
};

class Events final : public platform::room::RoomEvents {
public:
    explicit Events(std::shared_ptr<RoomScript> script)
        : m_script(std::move(script))
    {
        ++m_script->readers_made;
    }
    ~Events() override { ++m_script->readers_released; }
    Task<std::optional<platform::room::RoomEvent>> next() override { return m_script->events.next(); }

private:
    std::shared_ptr<RoomScript> m_script;
};

class Room final : public platform::room::Room {
public:
    Room(std::string name, std::shared_ptr<RoomScript> script)
        : m_name(std::move(name))
        , m_script(std::move(script))
    {
    }
    std::string name() const override { return m_name; }
    Task<platform::Result<>> close() override
    {
        ++m_script->closes;
        m_script->events.close();
        for (auto& feed : m_script->feeds)
            feed->frames.close();
        if (m_script->close_gate)
            co_await m_script->close_gate->next();
        if (m_script->close_error)
            co_return platform::fail(*m_script->close_error);
        co_return platform::Result<> {};
    }

private:
    std::string m_name;
    std::shared_ptr<RoomScript> m_script;
};

inline platform::room::Connection connection(std::string name, std::shared_ptr<RoomScript> script)
{
    return { std::make_shared<Room>(std::move(name), script), std::make_unique<Events>(script) };
}

// Every call into the sink, in order, with a copy of the last frame pushed.
// Push results follow `script` (success once it runs out); `throw_on_push`
// and `throw_on_idle` make those calls throw instead.
struct SinkRecord {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::uint8_t> last_frame;
    std::size_t last_stride { 0 };
    std::deque<platform::Result<>> script;
    bool throw_on_push { false };
    bool throw_on_idle { false };
    // When set, called at each idle (under the record's mutex); its answers
    // are kept in order, to see what else had happened by then.
    std::function<std::string()> observe_at_idle;
    std::vector<std::string> observed_at_idle;

    int count(std::string const& call)
    {
        std::lock_guard lock(mutex);
        return int(std::count(calls.begin(), calls.end(), call));
    }
};

class RecordingSink final : public vcam_core::sink::FrameSink {
public:
    explicit RecordingSink(std::shared_ptr<SinkRecord> record)
        : m_record(std::move(record))
    {
    }
    platform::Result<> push_bgra(std::span<std::uint8_t const> data, std::size_t stride) override
    {
        std::lock_guard lock(m_record->mutex);
        m_record->calls.push_back("push");
        if (m_record->throw_on_push)
            throw std::runtime_error("sink exploded");
        m_record->last_frame.assign(data.begin(), data.end());
        m_record->last_stride = stride;
        if (m_record->script.empty())
            return {};
        auto result = std::move(m_record->script.front());
        m_record->script.pop_front();
        return result;
    }
    void idle() override
    {
        std::lock_guard lock(m_record->mutex);
        m_record->calls.push_back("idle");
        if (m_record->observe_at_idle)
            m_record->observed_at_idle.push_back(m_record->observe_at_idle());
        if (m_record->throw_on_idle)
            throw std::runtime_error("sink exploded");
    }

private:
    std::shared_ptr<SinkRecord> m_record;
};

}
