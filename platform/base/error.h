#pragma once
// Errors are values: every fallible call returns Result<T>, whose error carries
// a message that names what failed ("room: connect: <engine text>").

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace platform {

class Error {
public:
    explicit Error(std::string message)
        : m_message(std::move(message))
    {
    }

    template<typename... Args>
    static Error format(fmt::format_string<Args...> format, Args&&... args)
    {
        return Error(fmt::format(format, std::forward<Args>(args)...));
    }

    // "open /run/x: No such file or directory"
    static Error from_errno(std::string_view what, int error_number);

    std::string const& message() const { return m_message; }

    // A new error whose message is "<context>: <this message>".
    Error context(std::string_view context) const;

private:
    std::string m_message;
};

// std::expected that must not be dropped: ignoring a failure has to be said
// in the code (`(void)` with a reason), never happen by accident.
template<typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result() = default;
    Result(std::expected<T, Error> other)
        : std::expected<T, Error>(std::move(other))
    {
    }
};

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

template<typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args)
{
    return std::unexpected(Error::format(format, std::forward<Args>(args)...));
}

}

// Propagate an error or yield the value, in one token. CO_TRY is the coroutine twin.
#define TRY(expr)                                                  \
    ({                                                             \
        auto&& try_result_ = (expr);                               \
        if (!try_result_)                                          \
            return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                            \
    })

#define CO_TRY(expr)                                                  \
    ({                                                                \
        auto&& try_result_ = (expr);                                  \
        if (!try_result_)                                             \
            co_return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                               \
    })

template<>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
    auto format(platform::Error const& error, fmt::format_context& ctx) const
    {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};
