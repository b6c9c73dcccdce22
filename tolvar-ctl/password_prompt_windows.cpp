/*
 * Reads the password as one line of standard input; end of input gives an empty string.
 */
#include "tolvar-ctl/password_prompt.h"

#include <iostream>

namespace tolvar::ctl {

std::string readPassword() {
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace tolvar::ctl
