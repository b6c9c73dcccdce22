#pragma once

// --help and --version, answered alike by every program of the project: on
// standard output, exit code 0, before anything else starts.

#include <cstdio>
#include <optional>
#include <string_view>

namespace tolvar {

// The project's version, from project() in the top CMakeLists.txt.
inline constexpr std::string_view kVersion = TOLVAR_VERSION;

// The exit code when the arguments ask for help or the version (answered
// here), none otherwise. Arguments after "--" are not options.
inline std::optional<int> answerHelpOrVersion(int argc, char** argv, std::string_view program,
                                              std::string_view usage) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") {
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      if (!usage.empty() && usage.back() != '\n') std::fputc('\n', stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%.*s %.*s\n", static_cast<int>(program.size()), program.data(), static_cast<int>(kVersion.size()),
                  kVersion.data());
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace tolvar
