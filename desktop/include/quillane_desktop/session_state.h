#pragma once
// The web session as the page reports it with tray_update, and the shell's
// record of the last report. The shell only reads these; the page owns them.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <platform/base/error.h>

namespace quillane_desktop {

struct PersonaItem {
    std::string id;
    std::string name;

    // An object {"id","name"} or an array [id, name]; the error texts are the
    // reader's ("missing field `id`", "invalid type: ..., expected a string").
    static platform::Result<PersonaItem> from_json(nlohmann::json const&);

    bool operator==(PersonaItem const&) const = default;
};

struct SessionState {
    std::optional<std::string> status;
    bool busy { false };
    std::optional<std::string> active_persona_id;
    std::vector<PersonaItem> personas;

    // An object (unknown keys skipped) or a four-element array in field order.
    static platform::Result<SessionState> from_json(nlohmann::json const&);

    bool operator==(SessionState const&) const = default;
};

// The running-session rule: exactly "idle", "live" or "backstage", byte for byte.
bool is_running_status(std::optional<std::string> const& status);

// The last report, empty until the page's first one; never emptied again.
// The lock is held only to replace or copy the value.
class TrayModel {
public:
    void replace(SessionState);
    std::optional<SessionState> copy() const;
    std::optional<std::string> status() const;

private:
    mutable std::mutex m_lock;
    std::optional<SessionState> m_state;
};

}
