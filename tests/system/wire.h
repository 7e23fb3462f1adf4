// The records of a run as bytes, to cross from the run's process back to
// the test. Both ends are the same binary: a plain value travels as its
// bytes, a container as its length and then its elements.
#pragma once

#include <string>

#include "harness.h"

namespace systest {

std::string encode(const RunResult& r);
// False when the bytes end early or run on past the records.
bool decode(const std::string& bytes, RunResult& r);

} // namespace systest
