// Builds the application context the way start-up does, then says so. Built
// once from the real configuration and once from each broken one.
#include <desktop/config/app_context.h>

#include <cstdio>

int main()
{
    auto context = desktop::config::build_app_context_on_thread();
    std::printf("context built: %s\n", context.package_info.version.to_string().c_str());
    return 0;
}
