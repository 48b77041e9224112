// The stand-in component object and the state it reports to.
#pragma once

#include "fake_driver_control.h"

namespace fake_driver {

State& state();
void record(const Call& call);

// A new component object, asked for iid. E_OUTOFMEMORY or the QueryInterface failure.
HRESULT createFakeDriver(REFIID iid, void** out);

}  // namespace fake_driver
