// A build without the test control path: the variable that would open it
// does nothing.

#include <platform/shell/internal.h>
#include <platform/shell/unix_listener.h>

namespace platform::shell {

Result<std::unique_ptr<TestControl>> start_test_control(std::weak_ptr<AppCore>)
{
    return nullptr;
}

TestControl::~TestControl() = default;

}
