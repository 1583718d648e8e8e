#pragma once
// The bookkeeping shared by both kinds of queue: ready work in posting order and
// delayed work by deadline. Not thread-safe; the queue guards it.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include <platform/dispatch/dispatch.h>

namespace platform::dispatch {

// Runs one item of `queue` on the calling thread; is_current() is true meanwhile.
void run_on(Queue const& queue, Work& work);

class Scheduler {
public:
    void post(Work);
    void post_at(TimePoint deadline, Work);

    // Moves the delayed work whose deadline has come behind the ready work,
    // earliest deadline first (posting order among equal deadlines).
    void promote_due(TimePoint now);
    std::optional<Work> take_ready();

    bool has_ready() const { return !m_ready.empty(); }
    std::optional<TimePoint> earliest() const;

private:
    struct Delayed {
        TimePoint deadline;
        std::uint64_t order;
        Work work;
    };
    static bool later(Delayed const&, Delayed const&);

    std::deque<Work> m_ready;
    std::vector<Delayed> m_delayed; // a heap, earliest on top
    std::uint64_t m_next_order { 0 };
};

}
