#pragma once

namespace tessaro::testsupport {

// Whether the tests run under AddressSanitizer: its shadow memory and allocator make a peak memory
// another figure, and leave no room under an address-space limit.
inline constexpr bool underAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

}  // namespace tessaro::testsupport
