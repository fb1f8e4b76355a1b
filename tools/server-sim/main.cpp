// server-sim: the simulated central server as a program, for drivers that run
// it out of process (the demo, the benchmarks).
//
//   server-sim [--listen 127.0.0.1:0] [--admin 127.0.0.1:0]
//              [--cert PEM --key PEM --ca PEM [--ca-key PEM] | --pki-dir DIR]
//              [--client-id ID --client-secret SECRET] [--subnets a,b]
//              [--instances app1,app2] [--lb-cookie NAME]
//
// Without --cert, a CA and a server certificate are generated; with
// --pki-dir they are read from (or, when missing, generated and written to)
// ca.crt, ca.key, server.crt and server.key in that directory, so a settings
// file can embed the CA. An empty --lb-cookie ("") serves without cookies.
//
// When both ports listen, one line "READY port=<p> admin=<a>" goes to
// standard output. The admin API is described in admin.hpp. SIGINT or
// SIGTERM stops the program.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "logging/logging.hpp"
#include "misc/file.hpp"
#include "server-sim/admin.hpp"
#include "server-sim/serversim.hpp"

using namespace orv;
using namespace orv::serversim;

namespace {

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= s.size() && !s.empty()) {
    const size_t c = s.find(',', pos);
    const std::string item = s.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
    if (!item.empty()) out.push_back(item);
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  return out;
}

bool exists(const std::string& p) { return misc::Exists(p).first; }

[[noreturn]] void usage(const std::string& msg) {
  std::cerr << "server-sim: " << msg << "\n"
            << "usage: server-sim [--listen ADDR] [--admin ADDR] [--cert PEM --key PEM --ca PEM [--ca-key PEM]]\n"
               "                  [--pki-dir DIR] [--client-id ID] [--client-secret S] [--subnets a,b]\n"
               "                  [--instances app1,app2] [--lb-cookie NAME]\n";
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by sigwait below; block them before the runtime's
  // threads exist so that none of them gets one.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  std::map<std::string, std::string> a;
  const std::vector<std::string> known{"--listen",    "--admin",    "--cert",      "--key",           "--ca",
                                       "--ca-key",    "--pki-dir",  "--client-id", "--client-secret", "--subnets",
                                       "--instances", "--lb-cookie"};
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (std::find(known.begin(), known.end(), k) == known.end()) usage("unknown option " + k);
    if (i + 1 >= argc) usage("option " + k + " needs a value");
    a[k] = argv[++i];
  }

  Options o;
  o.listen = a.count("--listen") ? a["--listen"] : "127.0.0.1:0";
  if (a.count("--cert") || a.count("--key") || a.count("--ca")) {
    if (!a.count("--cert") || !a.count("--key") || !a.count("--ca")) usage("--cert, --key and --ca go together");
    auto p = LoadPKI(a["--cert"], a["--key"], a["--ca"], a.count("--ca-key") ? a["--ca-key"] : "");
    if (!p) usage(p.error().Text());
    o.pki = *p;
  } else if (a.count("--pki-dir")) {
    const std::string d = a["--pki-dir"];
    if (exists(d + "/server.crt") && exists(d + "/server.key") && exists(d + "/ca.crt")) {
      auto p = LoadPKI(d + "/server.crt", d + "/server.key", d + "/ca.crt", exists(d + "/ca.key") ? d + "/ca.key" : "");
      if (!p) usage(p.error().Text());
      o.pki = *p;
    } else {
      auto p = GeneratePKI();
      if (!p) usage(p.error().Text());
      if (Error e = WritePKI(*p, d)) usage(e.Text());
      o.pki = *p;
    }
  }

  auto srv = Server::Start(o);
  if (!srv) {
    std::cerr << "server-sim: " << srv.error().Text() << "\n";
    return 1;
  }
  RegistrationPolicy pol;
  pol.clientID = a["--client-id"];
  pol.clientSecret = a["--client-secret"];
  pol.subnets = splitList(a["--subnets"]);
  (*srv)->SetRegistrationPolicy(pol);
  if (a.count("--instances") || a.count("--lb-cookie")) {
    LoadBalancer lb;
    if (a.count("--lb-cookie")) lb.cookieName = a["--lb-cookie"];
    if (a.count("--instances")) {
      lb.instances.clear();
      for (const auto& id : splitList(a["--instances"])) lb.instances.push_back(Instance{id, ""});
      if (lb.instances.empty()) usage("--instances names no instance");
    }
    (*srv)->SetLoadBalancer(lb);
  }

  auto admin = Admin::Start(**srv, a.count("--admin") ? a["--admin"] : "127.0.0.1:0");
  if (!admin) {
    std::cerr << "server-sim: admin: " << admin.error().Text() << "\n";
    return 1;
  }
  std::printf("READY port=%d admin=%d\n", (*srv)->Port(), (*admin)->Port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&sigs, &sig);
  logging::Infof("server-sim: signal %d, stopping", sig);
  (*admin)->Stop();
  (*srv)->Stop();
  std::fflush(nullptr);
  (void)logging::Flush();
  // The runtime's threads are never joined; leave without running static
  // destructors under them.
  std::_Exit(0);
}
