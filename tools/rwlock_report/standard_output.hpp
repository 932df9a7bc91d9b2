// What rwlock_report writes on its standard output and standard error.
// Standard output is checked once at the end, as coreutils do.
#pragma once

#include "verdict.hpp"

#include <string>

void print(const std::string &text);

// Throws tool_error when anything written to standard output was lost.
void check_standard_output();

// The verdict on standard error: "rwlock_report: NAME: MESSAGE", and with
// details, each of them on a line of its own below.
void print_verdict(const std::string &name, const report::verdict &v, bool with_details);

// A warning on standard error: "rwlock_report: WARNING".
void print_warning(const std::string &warning);
