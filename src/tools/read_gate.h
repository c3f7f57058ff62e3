#pragma once
// What a listing or search answer says of the paths an operator rule kept it from reading.
#include <cstdint>
#include <string>

namespace corvane::tools::read_gate {

// Appended to Grep's and Glob's answers: "\n\n(N path[ was|s were] withheld by an operator rule and not
// read.)" for denied paths, then "\n\n(M path[ needs approval to read and was|s need approval to read
// and were] withheld; read [it|one] directly to request approval.)" for paths awaiting approval; ""
// when both counts are 0.
std::string withheld_paths_note(std::uint64_t denied, std::uint64_t needs_approval);

}  // namespace corvane::tools::read_gate
