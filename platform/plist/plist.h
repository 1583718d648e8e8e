#pragma once
// Reads XML property lists (Info.plist and entitlements files): a tree of
// dictionaries, arrays, strings, integers and booleans. Other value kinds
// (data, date, real) are kept as their text. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <platform/base/error.h>

namespace platform::plist {

struct Value;
using Dictionary = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;

struct Value {
    std::variant<std::string, std::int64_t, bool, Array, Dictionary> data;

    std::string const* string() const { return std::get_if<std::string>(&data); }
    Dictionary const* dictionary() const { return std::get_if<Dictionary>(&data); }
    Array const* array() const { return std::get_if<Array>(&data); }
    bool const* boolean() const { return std::get_if<bool>(&data); }
};

// Larger lists, and lists that declare entities, are refused.
inline constexpr std::size_t max_size = 1024 * 1024;

Result<Value> parse(std::string_view xml);
// Errors name the file: "<path>: <what is wrong>".
Result<Value> read_file(std::filesystem::path const&);

// The string at a path of keys from the top-level dictionary ({ "CMIOExtension",
// "CMIOExtensionMachServiceName" }); nothing when a step is missing or not a string.
std::optional<std::string> string_at(Value const& root, std::initializer_list<std::string_view> keys);

}
