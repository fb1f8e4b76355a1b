// Checking an upgrade package and unpacking its payload.
//
// Everything here blocks (file reading, the rpm program, decompression): the
// upgrade handler calls it through platform::RunBlocking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "misc/error.hpp"
#include "rpm/reader.hpp"

namespace orv::rpm {

// The only package an upgrade accepts.
inline constexpr std::string_view kPackageName = "Orvane-Extender-FIPS";
// The lowest accepted first version component.
inline constexpr int kMinimumVersion = 37;
// The directory the upgrade package is received in and its payload unpacked
// beneath.
inline constexpr std::string_view kIncomingDir = "/opt/orvane/extender/upgrades/incoming";

// Checks the package file at `path` and unpacks its payload beneath `destDir`,
// in this order (the first failure ends it; its text is the status text):
//  1. read the lead and the two headers (the payload stays on disk and is
//     read in pieces at step 10);
//  2. parse them and read name, epoch, version, release and architecture;
//  3. log description, encoding and payload compressor at DEBUG;
//  4. refuse a package without signature entries when a signature is
//     required;
//  5. digests and signature (VerifyDigestsAndSignature with `signature`);
//  6.-9. name "Orvane-Extender-FIPS", architecture equal to `hostArch`, first
//     version component (when it is a decimal number) at least 37;
//  10. unpack the payload (ExtractPayload).
Error ExtractRPM(const std::string& path, const std::string& hostArch, const SignaturePolicy& signature,
                 const std::string& destDir);

// Logs at DEBUG the label and then each string of tag `tag` of the package's
// main header, one line each; a tag that is missing or not a string is
// skipped silently.
void PrintHeader(const RpmReader& reader, std::string_view label, int tag);

// The version rule of step 9: a first dot-separated component that reads as a
// decimal integer (optional sign, digits only, in range) must be at least 37;
// any other first component is accepted. The error is the status text.
Error checkPackageVersion(const std::string& version);

// Unpacks the cpio payload (compressed with gzip, bzip2, xz, lzma or zstd, or
// not at all) beneath `destDir`, keeping the entries' paths. Nothing can be
// written outside `destDir`: every entry is checked before anything is
// written, and the package is refused when an entry
//  - has a ".." path component (a leading "/" or "./" is dropped),
//  - lies beneath a symbolic link (of the payload or already on disk),
//  - is a symbolic link whose target is absolute or resolves outside `destDir`,
//    when it is read and again in the tree that unpacking leaves behind (the
//    payload's entries beneath its top-level names, the disk elsewhere),
//    following the links it passes through, at most 40,
//  - is a hard link to anything but an earlier regular file of the payload,
//  - is a device, FIFO or socket;
// and also when a symbolic link already in `destDir` beside the payload's
// top-level names would resolve outside it in that tree.
// Permission bits are kept without set-user-ID, set-group-ID and sticky bits;
// owners are not restored. The extraction itself also refuses ".." and any
// path through a symbolic link (libarchive's secure modes). The payload is
// unpacked into a new directory inside `destDir` first and its top-level
// entries are then moved into `destDir`, replacing what was there under the
// same names: a failure on the way leaves nothing of the payload behind.
Error ExtractPayload(std::string_view payload, const std::string& destDir);
// The same for the payload that starts at `offset` of the file `path`, read
// in pieces rather than whole.
Error ExtractPayloadFile(const std::string& path, uint64_t offset, const std::string& destDir);

// Makes sure the incoming directory exists: when `path` is missing, logs
// "Directory missing, creating %s" at DEBUG, creates it and its missing
// parents with mode 0770 (exactly, whatever the umask) and gives it to
// `user` and `group`. A failed change of owner is logged at ERROR ("chown
// <path>: <reason>"); a failed creation or look-up ends silently.
void createIncomingDir(const std::string& path, const std::string& user = "orvane",
                       const std::string& group = "orvane");

}  // namespace orv::rpm
