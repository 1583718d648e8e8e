#pragma once
// What the camera tests read from their helper processes: camera-view's frame
// lines and the "key=value" words of every helper's lines, and the placeholder
// as camera-view's hash names it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <time.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <camera-extension/CameraProvider.h>
#include <tests/support/child_process.h>
#include <tests/support/row_hash.h>

namespace camera_view_output {

// The host clock's time, as the helpers print it.
inline std::int64_t host_now_ns()
{
    timespec now { };
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// "key=value" from a line of words.
inline std::string field(std::string const& line, std::string const& key)
{
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        if (word.starts_with(key + "="))
            return word.substr(key.size() + 1);
    }
    return {};
}

struct Frame {
    std::int64_t pts;
    std::string hash;
};

inline Frame frame_of(std::string const& line) { return { std::stoll(field(line, "pts_ns")), field(line, "hash") }; }

// Reads frames until one matches, for at most `within` in all (frames keep
// coming at 30 fps, so a per-line deadline would never end the wait); all
// frames read are kept in `frames`.
inline std::optional<Frame> frame_where(test_support::ChildProcess& view, std::vector<Frame>& frames, auto predicate, std::chrono::steady_clock::duration within)
{
    auto const deadline = std::chrono::steady_clock::now() + within;
    while (auto line = view.expect("frame ", deadline - std::chrono::steady_clock::now())) {
        frames.push_back(frame_of(*line));
        if (predicate(frames.back()))
            return frames.back();
    }
    return std::nullopt;
}

// The placeholder as this machine draws it, by the hash camera-view prints.
inline std::string const& placeholder_hash()
{
    static std::string const hash = [] {
        std::vector<unsigned char> pixels(5120 * 720);
        EXPECT_TRUE(io_quillane_desktop_camera::draw_placeholder(pixels.data(), 5120, 1280, 720));
        return fmt::format("{:016x}", test_support::row_hash(pixels.data(), 5120, 1280, 720));
    }();
    return hash;
}

inline bool is_placeholder(Frame const& frame) { return frame.hash == placeholder_hash(); }

}
