// Whether the cryptographic provider runs in FIPS mode; evaluated once per
// process on first use.
#pragma once

namespace orv::fips {
bool Enabled();
}
