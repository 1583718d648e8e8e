/*
 * Turns the page's session report from JSON into SessionState and PersonaItem, and keeps the
 * latest report for the tray. Each struct is read either from an object keyed by field name or
 * from an array holding the fields in declaration order. Errors use fixed phrasings such as
 * "invalid type: ..., expected ...". The small read helpers check one JSON type each, and Elements
 * walks the array form. TrayModel guards its optional report with a mutex, so replace, copy and
 * status can run on different threads.
 */
#include <quillane_desktop/session_state.h>

#include <nlohmann/json.hpp>

namespace quillane_desktop {

namespace {

using platform::Result;
using Json = nlohmann::json;

// How the reader names the value it did not expect.
std::string describe(Json const& value)
{
    // Strings are shown with their JSON quotes, so "a" becomes string "a". Integers and floats use
    // dump's decimal text.
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
        return fmt::format("string {}", value.dump());
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        // Reached by the JSON kinds not listed above, such as binary values.
        return "value";
    }
}

std::unexpected<platform::Error> invalid_type(Json const& value, std::string_view expected)
{
    return platform::fail("invalid type: {}, expected {}", describe(value), expected);
}

std::unexpected<platform::Error> invalid_length(std::size_t length, std::string_view expected)
{
    return platform::fail("invalid length {}, expected {}", length, expected);
}

std::unexpected<platform::Error> missing_field(std::string_view key)
{
    return platform::fail("missing field `{}`", key);
}

Result<std::string> read_string(Json const& value)
{
    if (!value.is_string())
        return invalid_type(value, "a string");
    return value.get<std::string>();
}

// JSON null gives an empty optional, while any other non-string fails. An absent key never reaches
// this function, because callers leave the field unset.
Result<std::optional<std::string>> read_optional_string(Json const& value)
{
    if (value.is_null())
        return std::optional<std::string> {};
    return TRY(read_string(value));
}

Result<bool> read_bool(Json const& value)
{
    if (!value.is_boolean())
        return invalid_type(value, "a boolean");
    return value.get<bool>();
}

// Stops at the first element that fails, returning that element's error.
Result<std::vector<PersonaItem>> read_personas(Json const& value)
{
    if (!value.is_array())
        return invalid_type(value, "a sequence");
    std::vector<PersonaItem> personas;
    personas.reserve(value.size());
    for (auto const& element : value)
        personas.push_back(TRY(PersonaItem::from_json(element)));
    return personas;
}

// Reads an array form element by element, failing at the first short read.
class Elements {
public:
    // Keeps references only, so the array and the expected text must outlive this reader. Callers
    // pass string literals.
    Elements(Json const& array, std::string_view expected)
        : m_array(array)
        , m_expected(expected)
    {
    }
    // On a short array, reports how many elements were read. For example, a one-element
    // PersonaItem array gives "invalid length 1, expected struct PersonaItem with 2 elements".
    Result<Json const*> next()
    {
        if (m_index >= m_array.size())
            return invalid_length(m_index, m_expected);
        return &m_array[m_index++];
    }
    // Extra trailing elements are an error, reported with the array's full size.
    Result<> finish() const
    {
        if (m_array.size() > m_index)
            return invalid_length(m_array.size(), "fewer elements in array");
        return {};
    }

private:
    Json const& m_array;
    std::string_view m_expected;
    std::size_t m_index { 0 };
};

}

// In the object form, unknown keys are ignored. id is checked before name, so an object missing
// both reports "id".
Result<PersonaItem> PersonaItem::from_json(Json const& value)
{
    if (value.is_array()) {
        Elements elements(value, "struct PersonaItem with 2 elements");
        PersonaItem item;
        item.id = TRY(read_string(*TRY(elements.next())));
        item.name = TRY(read_string(*TRY(elements.next())));
        TRY(elements.finish());
        return item;
    }
    if (!value.is_object())
        return invalid_type(value, "struct PersonaItem");

    std::optional<std::string> id;
    std::optional<std::string> name;
    for (auto const& [key, member] : value.items()) {
        if (key == "id")
            id = TRY(read_string(member));
        else if (key == "name")
            name = TRY(read_string(member));
    }
    if (!id)
        return missing_field("id");
    if (!name)
        return missing_field("name");
    return PersonaItem { std::move(*id), std::move(*name) };
}

// status and activePersonaId may be absent or null and then stay empty. busy and personas must be
// present.
Result<SessionState> SessionState::from_json(Json const& value)
{
    if (value.is_array()) {
        Elements elements(value, "struct SessionState with 4 elements");
        SessionState state;
        state.status = TRY(read_optional_string(*TRY(elements.next())));
        state.busy = TRY(read_bool(*TRY(elements.next())));
        state.active_persona_id = TRY(read_optional_string(*TRY(elements.next())));
        state.personas = TRY(read_personas(*TRY(elements.next())));
        TRY(elements.finish());
        return state;
    }
    if (!value.is_object())
        return invalid_type(value, "struct SessionState");

    SessionState state;
    std::optional<bool> busy;
    std::optional<std::vector<PersonaItem>> personas;
    for (auto const& [key, member] : value.items()) {
        if (key == "status")
            state.status = TRY(read_optional_string(member));
        else if (key == "busy")
            busy = TRY(read_bool(member));
        else if (key == "activePersonaId")
            state.active_persona_id = TRY(read_optional_string(member));
        else if (key == "personas")
            personas = TRY(read_personas(member));
    }
    if (!busy)
        return missing_field("busy");
    if (!personas)
        return missing_field("personas");
    state.busy = *busy;
    state.personas = std::move(*personas);
    return state;
}

// "idle" counts as running, as do "live" and "backstage". Any other text or no status does not.
bool is_running_status(std::optional<std::string> const& status)
{
    return status && (*status == "idle" || *status == "live" || *status == "backstage");
}

void TrayModel::replace(SessionState state)
{
    std::lock_guard lock(m_lock);
    m_state = std::move(state);
}

std::optional<SessionState> TrayModel::copy() const
{
    std::lock_guard lock(m_lock);
    return m_state;
}

// Gives nothing both when no report has arrived and when the report's status is null.
std::optional<std::string> TrayModel::status() const
{
    std::lock_guard lock(m_lock);
    if (!m_state)
        return std::nullopt;
    return m_state->status;
}

}
