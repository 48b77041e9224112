// The reader state as the control lines `get KEY` and `set KEY VALUE` show
// and change it (keys and notations in README.md).
#pragma once

#include <string>

#include "simulator/reader_state.h"

namespace tavoro::sim {

// "ok VALUE" ("ok" for an empty value) or "err ...".
std::string getStateKey(const ReaderState& state, const std::string& key);
// "ok" or "err ..."; a refused value changes nothing.
std::string setStateKey(ReaderState& state, const std::string& key, const std::string& value);

}  // namespace tavoro::sim
