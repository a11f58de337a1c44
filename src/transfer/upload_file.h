// The file an upload reads, found and judged. DOS names are case-blind and hosts name files in
// upper case, so where the host's name gives no file, the one file of that directory whose name
// matches it without regard to case is taken (compared in the DOS form, code page 932, folding
// only the letters of one-byte characters, as DOS does). What the TI says of the file is judged
// from its bytes: text only when every byte is, since a host that converts a text file's line
// ends would change any other file's data.
#pragma once

#include <cstdint>

struct TransferContext;

enum class NameMatch : int16_t {
    as_given,  // the name names a file, or no file matches it otherwise either
    one,       // LocalPath is now the one file that matches without regard to case
    several,   // two or more files match: none is taken
};

[[nodiscard]] NameMatch match_case_blind(TransferContext& t);
// True when the file has no NUL or other control byte but TAB, LF, FF, CR and SUB (the DOS end
// of file); false too when it cannot be read.
[[nodiscard]] bool file_is_text(const char* path);
