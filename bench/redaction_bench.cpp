// What scrubbing credentials from the engine's texts costs by the text's size
// and kind, as a ratio of the same size of plain text measured in the same
// run: time grows with the size alone whatever the text holds.
//
//   build/bench/redaction_bench [largest MiB]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <platform/room/engine.h>

namespace {

std::string repeated(std::string const& piece, std::size_t size)
{
    std::string text;
    text.reserve(size + piece.size());
    while (text.size() < size)
        text += piece;
    return text;
}

// The fastest of a few runs, in milliseconds.
double milliseconds(std::string const& text)
{
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        auto const started = std::chrono::steady_clock::now();
        auto const redacted = platform::room::engine::redact_credentials(text);
        auto const took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (redacted.empty() && !text.empty())
            std::abort();
        best = std::min(best, took);
    }
    return best;
}

}

int main(int argc, char** argv)
{
    std::size_t const largest = std::size_t(argc > 1 ? std::atoi(argv[1]) : 16) << 20;
    std::string const jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ2In0.c2ln ";
    struct Kind {
        char const* name;
        std::string piece;
    };
    std::vector<Kind> const kinds {
        { "JWT starts (eyJ)", "eyJ" },
        { "starts with one dot (eyJa.)", "eyJa." },
        { "JWTs and blanks", jwt },
        { "bearer schemes", "Bearer " },
    };
    std::printf("%-30s %10s %12s %10s\n", "text", "KiB", "ms", "÷ plain");
    for (std::size_t size = 64 << 10; size <= largest; size *= 4) {
        auto const plain = milliseconds(std::string(size, 'x'));
        std::printf("%-30s %10zu %12.2f %10.2f\n", "plain (x)", size >> 10, plain, 1.0);
        for (auto const& kind : kinds) {
            auto const took = milliseconds(repeated(kind.piece, size));
            std::printf("%-30s %10zu %12.2f %10.2f\n", kind.name, size >> 10, took, took / plain);
        }
    }
    return 0;
}
