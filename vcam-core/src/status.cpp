/*
 * Turns a VcamStatus into ordered JSON that always starts with a "state" key; streaming adds the
 * source size and error adds its message.
 */
#include <vcam_core/status.h>

#include <nlohmann/json.hpp>

namespace vcam_core {

namespace {
// Overloaded merges several lambdas into one visitor, with all their call operators visible
// together.
template<typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
}

void to_json(nlohmann::ordered_json& json, VcamStatus const& status)
{
    // ordered_json keeps keys in insertion order, so "state" comes first in every variant, for
    // example {"state":"streaming","source_width":1920,"source_height":1080}.
    json = std::visit(Overloaded {
                          [](VcamStatus::Idle) { return nlohmann::ordered_json { { "state", "idle" } }; },
                          [](VcamStatus::Connecting) { return nlohmann::ordered_json { { "state", "connecting" } }; },
                          [](VcamStatus::WaitingForPersona) { return nlohmann::ordered_json { { "state", "waiting_for_persona" } }; },
                          [](VcamStatus::Streaming const& streaming) {
                              return nlohmann::ordered_json {
                                  { "state", "streaming" },
                                  { "source_width", streaming.source_width },
                                  { "source_height", streaming.source_height },
                              };
                          },
                          [](VcamStatus::Error const& error) {
                              return nlohmann::ordered_json { { "state", "error" }, { "message", error.message } };
                          },
                      },
        status.value());
}

}
