// The command-line scanners' cases, shared by the decompressor's scanners
// (vorix-cmdline-test.cpp) and the 16-bit setup code's readers
// (vorix-setup-cmdline-test.cpp): both must give the same answers.
#pragma once

namespace cmdline_cases {

struct value_case {
  const char* cmdline;
  const char* option;
  int size;
  int result;
  const char* buffer;
};
inline constexpr value_case value_cases[] = {
    {"a=1 a=22", "a", 32, 2, "22"},
    {"a=1 a=22", "a", 2, 2, "2"},  // cut to size - 1 bytes, the length still whole
    {"a=1 a=22", "a", 1, 2, ""},
    {"a= b", "a", 32, 0, ""},
    {"a", "a", 32, -1, ""},
    {"ab", "a", 32, -1, ""},
    {"ba=1", "a", 32, -1, ""},
    {"ab=1 a=2", "a", 32, 1, "2"},
    {"a=1 ab=2", "a", 32, 1, "1"},
    {"a=1 a", "a", 32, 1, "1"},  // a bare word does not undo the value
    {"a=1 a=", "a", 32, 0, ""},  // but a later empty value does
    {"x a=1", "a", 32, 1, "1"},
    {"  a=1  ", "a", 32, 1, "1"},
    {"a=1\tb=2\nc=3", "b", 32, 1, "2"},
    {"a=\x01z", "a", 32, 0, ""},  // control bytes are white space here
    {"a=x=y", "a", 32, 3, "x=y"},
    {"a==1", "a", 32, 2, "=1"},
    {"a=\xc3\xa9t\xc3\xa9", "a", 32, 5, "\xc3\xa9t\xc3\xa9"},
    {"console=ttyS0,115200 quiet", "console", 32, 12, "ttyS0,115200"},
    {"console=ttyS0,115200", "console", 6, 12, "ttyS0"},
    {"", "a", 32, -1, ""},
};

struct flag_case {
  const char* cmdline;
  const char* option;
  int result;
};
inline constexpr flag_case flag_cases[] = {
    {"x nokaslr", "nokaslr", 3},
    {"nokaslr=1", "nokaslr", 0},
    {"nokaslrx nokaslr", "nokaslr", 10},
    {"mem_encrypt=off mem_encrypt=on", "mem_encrypt=on", 17},
    {"mem_encrypt=off mem_encrypt=on", "mem_encrypt=off", 1},
    {"nokaslr", "nokaslr", 1},
    {"nokaslr nokaslr", "nokaslr", 1},
    {"xnokaslr", "nokaslr", 0},
    {"nokasl", "nokaslr", 0},
    {"  nokaslr\t", "nokaslr", 3},
    {"a\nnokaslr\x01", "nokaslr", 3},
    {"no nokaslr", "nokaslr", 4},  // a word that starts the option ends at its white space
    {"nokas\tnokaslr", "nokaslr", 7},
    {"quie quiet", "quiet", 6},
    {"a b", "", 0},  // an empty option never matches
    {"", "nokaslr", 0},
};

}  // namespace cmdline_cases
