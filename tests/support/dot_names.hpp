#pragma once
// The cases of the receivers' tests for names beginning with a dot: refused into the home folder
// on either peer protocol, received as any other name everywhere else.

namespace tavirin::test_support {

struct DotNameCase {
    const char* name;
    bool downloads_is_home;
    bool arrives;
};

inline constexpr DotNameCase dot_name_cases[] = {
    {".bash_aliases", true, false},
    {"notes.txt", true, true},
    {".profile", false, true},
};

inline constexpr const char* dot_name_refusal =
    "a name beginning with a dot is not received into the home folder";

}  // namespace tavirin::test_support
