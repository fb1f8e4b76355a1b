/*
 * Supplies the one shared mismatch error, so that callers can compare by identity.
 */
#include "extenderutil/resolver.hpp"

namespace orv::extenderutil {

const Error& ErrMismatchingAppID() {
  static const Error e = Error::New("mismatching appID");
  return e;
}

}  // namespace orv::extenderutil
