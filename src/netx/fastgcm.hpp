// AES-GCM for TLS records with the vector AES and carry-less multiply
// instructions of recent x86 processors (512-bit registers), about four times
// the speed of the library's own code on such machines.
//
// It is a small OpenSSL provider built into the program, offering
// "AES-128-GCM" and "AES-256-GCM". TLS contexts made by MakeClientContext and
// MakeServerContext prefer it through a property query; once registered,
// OpenSSL may also pick it for other AES-GCM users of the process, so it is a
// complete AES-GCM: what its fast path does not cover (TLS 1.2's record mode
// with explicit nonces, IVs other than 12 bytes, more than 64 bytes of AAD)
// it hands to the default provider. Every other algorithm stays there too.
// It is not used in FIPS mode, on processors without those instructions, in
// builds without the multi-buffer crypto library, or with ORV_TLS_FAST_GCM=0
// in the environment.
#pragma once

namespace orv::netx {

// The property query that prefers the built-in AES-GCM ("?provider=orvgcm"),
// registering it on first use; nullptr when it is not in use.
const char* FastGcmPropertyQuery();

}  // namespace orv::netx
