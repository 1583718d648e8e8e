#pragma once
// Assertions about time (latency, pacing, how soon something happens) hold in
// the normal build only: under ASan and UBSan everything runs several times
// slower. There a test still checks behaviour, and says which timing checks it
// left out rather than skipping them silently.
//
//   if (test_support::checks_timing("median push-to-tick latency"))
//       EXPECT_LT(median, limit);

#include <cstdio>
#include <string_view>

namespace test_support {

inline bool checks_timing([[maybe_unused]] std::string_view what)
{
#ifdef QUILLANE_SANITIZED_BUILD
    std::printf("not checked under the sanitizers: %.*s\n", int(what.size()), what.data());
    return false;
#else
    return true;
#endif
}

}
