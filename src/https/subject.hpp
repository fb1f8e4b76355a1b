// The subject check of client certificates and its case-insensitive
// comparison.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "misc/error.hpp"
#include "secsh/x509.hpp"

namespace orv::https {

// Whether two UTF-8 texts are equal under simple Unicode case folding: code
// point by code point, each folded to the lower case of its upper case (so
// "K", "k" and the Kelvin sign match, as do "s", "S" and the long s, and the
// final sigma matches sigma). The mapping is the C library's full Unicode
// table of the C.UTF-8 locale; the dotted and dotless i (U+0130, U+0131) fold
// to themselves only, as they have no simple folding. Bytes that are not
// valid UTF-8 each count as U+FFFD. Should the locale be missing, ASCII and
// Latin-1 letters are still folded.
bool EqualFold(std::string_view a, std::string_view b);

// True when every value of `want` equals, ignoring case, one of `have`.
bool stringArrayContainsAll(const std::vector<std::string>& have, const std::vector<std::string>& want);

// Checks the verified chains of a client (each leaf first) against the
// expected subject: no chain passes; an empty first chain fails with
// "invalid certificate chain"; otherwise the first field that does not match
// fails with "<field> mismatch: certificate subject '<leaf subject>' not
// allowed". Common name and serial number must be equal, and the leaf must
// have exactly one of each that is checked (a subject with two common names
// is refused whichever is expected); for the list fields every expected value
// must be one of the leaf's values, ignoring case. Empty expected fields are
// not checked.
Error clientCertValidator(const std::vector<std::vector<X509*>>& verifiedChains, const secsh::PKIXName& expected);

}  // namespace orv::https
