/*
 * Turns the TLS settings into a client configuration. Get starts from the system trust store, lets
 * a configured PEM bundle extend or replace it, and moves the resulting store into the returned
 * value.
 */
#include "tlsconfig/tlsconfig.hpp"

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "misc/file.hpp"
#include "netx/tls.hpp"

namespace orv::tlsconfig {

Result<ClientConfig> Get() {
  const std::string bundle = config::GetStringWithDefault("tls.trust_anchors_file", "");
  const bool append = config::GetBoolWithDefault("tls.append_to_system_trust_anchors", false);
  const bool insecure = config::GetBoolWithDefault("tls.insecure", false);
  logging::Debugf("TLS: insecure=%v bundle=%s", insecure, bundle);

  auto system = netx::SystemStore();
  if (!system) return Error::New("failed to load system trust store");
  netx::X509StorePtr store = std::move(*system);
  if (!bundle.empty()) {
    auto data = misc::ReadFile(bundle);
    // A bundle that cannot be read is logged and the system roots stay in use, whereas one that
    // yields no certificate fails the call.
    if (!data) {
      logging::Errorf("Cannot open tls.trust_anchors_file: %s", data.error());
    } else {
      int added = 0;
      if (append) {
        added = netx::AddPEMToStore(store.get(), *data);
      } else {
        // The assignment releases the system store, leaving the bundle's certificates as the
        // roots.
        store = netx::StoreFromPEM(*data, &added);
      }
      if (added == 0) return Error::New("failed to parse cert");
    }
  }
  ClientConfig c;
  c.Roots = std::move(store);
  c.InsecureSkipVerify = insecure;
  return c;
}

int64_t GetMaxConnsPerHost() {
  const int64_t n = config::GetIntWithDefault("tls.max_conns_per_host", 64);
  logging::HalcorTrace(5, "Max conns per host: %d", n);
  return n;
}

}  // namespace orv::tlsconfig
