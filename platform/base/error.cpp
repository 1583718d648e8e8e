/*
 * Builds error messages by putting a label in front of `strerror` text or of an existing message.
 */
#include <platform/base/error.h>

#include <cstring>

namespace platform {

Error Error::from_errno(std::string_view what, int error_number)
{
    return Error(fmt::format("{}: {}", what, std::strerror(error_number)));
}

Error Error::context(std::string_view context) const
{
    return Error(fmt::format("{}: {}", context, m_message));
}

}
