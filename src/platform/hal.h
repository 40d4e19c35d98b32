// Stand-in for the maker's hardware library, for supply-loss detection only.
// A development machine has no detector unless a test (or the setting
// VANTOR_POWER_DETECT=1) says it has one; the supply state is then settable.
#pragma once

#include <cstdint>

inline constexpr uint32_t TQXHAL_FEATURE_POWER_DETECT = 0x55AA0001u;

struct tqxhal_powerd_t;

// The board type (an opaque number).
int tqxhal_hw_gettype(void);
// Non-zero when the board has the feature.
int tqxhal_hw_has(uint32_t feature);
// The supply-loss detector of the board type, or NULL when it has none.
tqxhal_powerd_t *tqxhal_powerd_get(int hw_type);
// Waits up to timeout_ms for the supply state to be known and sets
// *power_down to 1 when the supply is lost, else 0. 0, or -1 on failure.
int tqxhal_powerd_poll(tqxhal_powerd_t *pd, int timeout_ms, int *power_down);

namespace vb {

// Test controls.
void hal_set_power_detect(bool present);
void hal_set_power_down(bool lost);
// The next poll fails (-1) once.
void hal_fail_next_poll();

}  // namespace vb
