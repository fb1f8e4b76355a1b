#include "misc/accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orv::misc {
namespace {

// The id of the passwd or group entry `name`, looked up with the reentrant
// call `get` (the buffer grows while it is too small).
template <class Entry, class Id>
Result<Id> lookUpId(const std::string& name, const char* kind, int bufSizeKey,
                    int (*get)(const char*, Entry*, char*, size_t, Entry**), Id Entry::*id) {
  long size = ::sysconf(bufSizeKey);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  Entry entry{};
  Entry* res = nullptr;
  int rc;
  while ((rc = get(name.c_str(), &entry, buf.data(), buf.size(), &res)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (res) return res->*id;
  // "Not found" is reported as 0 or as one of several errno values, depending
  // on the name service.
  if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
    return Errorf("unknown %s %s", kind, name);
  }
  return Errorf("look up %s %s: %s", kind, name, std::strerror(rc));
}

}  // namespace

Result<uid_t> LookUpUserID(const std::string& name) {
  return lookUpId(name, "user", _SC_GETPW_R_SIZE_MAX, ::getpwnam_r, &passwd::pw_uid);
}

Result<gid_t> LookUpGroupID(const std::string& name) {
  return lookUpId(name, "group", _SC_GETGR_R_SIZE_MAX, ::getgrnam_r, &group::gr_gid);
}

}  // namespace orv::misc
