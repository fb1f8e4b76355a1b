#include "tlsconfig/tlsconfig.hpp"

#include "logging/logging.hpp"
#include "misc/file.hpp"
#include "netx/tls.hpp"

namespace orv::tlsconfig {

Result<ClientConfig> Get(const ClientSettings& s) {
  const std::string& bundle = s.trustAnchorsFile;
  const bool append = s.appendToSystemTrustAnchors;
  const bool insecure = s.insecure;
  logging::Debugf("TLS: insecure=%v bundle=%s", insecure, bundle);

  auto system = netx::SystemStore();
  if (!system) return Error::New("failed to load system trust store");
  netx::X509StorePtr store = std::move(*system);
  if (!bundle.empty()) {
    auto data = misc::ReadFile(bundle);
    if (!data) {
      logging::Errorf("Cannot open tls.trust_anchors_file: %s", data.error());
    } else {
      int added = 0;
      if (append) {
        added = netx::AddPEMToStore(store.get(), *data);
      } else {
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

int64_t GetMaxConnsPerHost(const ClientSettings& s) {
  const int64_t n = s.maxConnsPerHost;
  logging::HalcorTrace(5, "Max conns per host: %d", n);
  return n;
}

}  // namespace orv::tlsconfig
