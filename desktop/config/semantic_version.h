/*
 * Holds one semantic version as three unsigned numbers plus pre-release and build labels. parse
 * builds it from text, to_string writes it back, and equality compares all five fields.
 */
#pragma once
// Semantic versions ("1.1.0", "2.0.0-rc.1+build.5"), parsed strictly.

#include <platform/base/error.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace desktop::config {

struct SemanticVersion {
    uint64_t major { 0 };
    uint64_t minor { 0 };
    uint64_t patch { 0 };
    std::string pre_release; // without the "-"
    std::string build;       // without the "+"

    static platform::Result<SemanticVersion> parse(std::string_view text);
    std::string to_string() const;

    bool operator==(SemanticVersion const&) const = default;
};

}
