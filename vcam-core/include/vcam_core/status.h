#pragma once
// The camera session's published state and the channel that carries it.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include <platform/runtime/watch.h>

namespace vcam_core {

class VcamStatus {
public:
    struct Idle {
        bool operator==(Idle const&) const = default;
    };
    struct Connecting {
        bool operator==(Connecting const&) const = default;
    };
    struct WaitingForPersona {
        bool operator==(WaitingForPersona const&) const = default;
    };
    // Size in pixels of the persona's video frames.
    struct Streaming {
        std::uint32_t source_width { 0 };
        std::uint32_t source_height { 0 };
        bool operator==(Streaming const&) const = default;
    };
    struct Error {
        std::string message;
        bool operator==(Error const&) const = default;
    };
    using Variant = std::variant<Idle, Connecting, WaitingForPersona, Streaming, Error>;

    VcamStatus() = default;
    template<typename V>
        requires std::is_constructible_v<Variant, V&&>
    VcamStatus(V&& variant)
        : m_value(std::forward<V>(variant))
    {
    }

    Variant const& value() const { return m_value; }
    template<typename V>
    bool is() const { return std::holds_alternative<V>(m_value); }

    bool operator==(VcamStatus const&) const = default;

private:
    Variant m_value;
};

// {"state":"streaming","source_width":1920,"source_height":1080}: compact when
// dumped, "state" first, payload keys as the field names.
void to_json(nlohmann::ordered_json&, VcamStatus const&);

// Every write replaces the value and wakes every receiver, even when the value
// is unchanged.
using StatusSender = platform::runtime::watch::Sender<VcamStatus>;
using StatusReceiver = platform::runtime::watch::Receiver<VcamStatus>;

}
