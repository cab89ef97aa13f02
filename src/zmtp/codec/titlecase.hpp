// Property names arrive in any letter case; they are compared after Unicode
// title-casing without lowering, on default (UAX #29) word boundaries: the
// first letter of each word is title-cased and everything else is kept.
#pragma once

#include <string>
#include <string_view>

namespace zmtp {

// "socket-type" and "Socket-type" give "Socket-Type"; "SOCKET-TYPE" stays.
// Text that is not valid UTF-8 is returned unchanged.
std::string title_case(std::string_view name);

}  // namespace zmtp
