#pragma once

// Where the local development stack (scripts/devstack) answers, and the
// anonymous key its backend accepts: the defaults of the GUI and of
// tolvar-ctl, so that both reach a local stack with no settings. The key is
// what `tolvar-devserver --print-anon-key` gives for its public development
// secret: public by nature (a hosted service's anonymous keys are too);
// real deployments set their own.

namespace tolvar {

inline constexpr const char* kDevStackUrl = "http://127.0.0.1:8780";
// The GUI's Help, Console and Terms links under kDevStackUrl; the devserver
// answers each with a small stand-in page, so a demo user never meets a 404.
inline constexpr const char* kDevStackHelpPath = "/";
inline constexpr const char* kDevStackConsolePath = "/console";
inline constexpr const char* kDevStackTermsPath = "/terms";
inline constexpr const char* kDevStackAnonKey =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJleHAiOjIwODEzNzYwMDAsImlhdCI6MTc2NTgwMDAwMCwiaXNzIjoic3VwYWJhc2UiLCJyZWYiOiJ0b2x2YXItZGV2c3RhY2stbG9jYWwi"
    "LCJyb2xlIjoiYW5vbiJ9."
    "Ey6NLDHjPqsSsjWYvPc0AZ5IUYn02jcjxGITKvxmCC8";

}  // namespace tolvar
