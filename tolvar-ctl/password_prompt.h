#pragma once

// The password of `tolvar-ctl up`: from a prompt with echo off on a
// terminal, else the first line of standard input.

#include <string>

namespace tolvar::ctl {

// On a terminal, echo is back on however the prompt ends: a line, the end
// of input, or Ctrl+C and the other signals that end the program.
std::string readPassword();

}  // namespace tolvar::ctl
