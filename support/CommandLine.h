// The Windows command line split into arguments by rules that fit paths. Portable code, so
// that the rules are tested on every platform; the Windows platform layer applies it to
// the wide command line of the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tes {

// The arguments of CommandLine, without the program's name:
// - the program's name is taken as Windows takes it: from a leading double quote to the
//   next one, otherwise up to the first space or tab;
// - runs of spaces and tabs outside quotes separate arguments;
// - a double quote starts or ends a quoted part and is not part of the argument, so ""
//   is an empty argument and "a b"c is the argument a bc;
// - a backslash is an ordinary character, also before a double quote, so a quoted
//   directory that ends in a separator ("C:\Tessaly\") keeps it.
// A command line cannot give a double quote inside an argument: no file or directory name
// on Windows holds one.
std::vector<std::u16string> SplitCommandLine(std::u16string_view CommandLine);

} // namespace tes
