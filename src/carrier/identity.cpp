#include "carrier/identity.hpp"

#include "logging/logging.hpp"
#include "misc/accounts.hpp"

namespace orv::carrier {

Error ValidateContainerSessionID(std::string_view id) {
  if (id.empty()) return Errorf("invalid container session ID: empty");
  if (id.size() > kMaxContainerSessionIDLength) {
    return Errorf("invalid container session ID: longer than %d bytes", kMaxContainerSessionIDLength);
  }
  if (id == "." || id == "..") return Errorf("invalid container session ID %q", std::string(id));
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok)
      return Errorf("invalid container session ID %q: only letters, digits, '.', '_' and '-' are allowed",
                    std::string(id));
  }
  return Error();
}

namespace {

// One of the two IDs: the configured value, or the named local account.
template <class Id>
Result<Id> resolveId(int64_t configured, const std::string& name, Result<Id> (*lookUp)(const std::string&),
                     const char* cannotText, const char* resolvedText, const char* configuredText) {
  if (configured != -1) {
    logging::Infof(configuredText, configured);
    return static_cast<Id>(configured);
  }
  auto id = lookUp(name);
  if (!id) {
    logging::Errorf(cannotText, id.error());
    return id.error();
  }
  logging::Infof(resolvedText, static_cast<int64_t>(*id));
  return *id;
}

}  // namespace

Result<std::pair<uid_t, gid_t>> ResolveUserAndGroupIDs(const HostIDs& configured) {
  auto uid = resolveId<uid_t>(configured.User, "orvane", misc::LookUpUserID, "Cannot resolve 'orvane' user ID: %s",
                              "Resolved orvane user ID: %d", "Using configured orvane user ID: %d");
  if (!uid) return uid.error();
  auto gid = resolveId<gid_t>(configured.Group, "docker", misc::LookUpGroupID, "Cannot resolve 'docker' group ID: %s",
                              "Resolved docker group ID: %d", "Using configured docker group ID: %d");
  if (!gid) return gid.error();
  return std::make_pair(*uid, *gid);
}

}  // namespace orv::carrier
