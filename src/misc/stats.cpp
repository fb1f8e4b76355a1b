#include "misc/stats.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/strings.hpp"

namespace orv::misc {

namespace {

bool containsFold(std::string_view hay, std::string_view needle) {
  return ToLowerASCII(hay).find(ToLowerASCII(needle)) != std::string::npos;
}

// Calls fn(line) for each line of text, without the line break.
template <class F>
void forEachLine(std::string_view text, F&& fn) {
  // The text "a\nb\n" gives two calls, with no extra empty line at the end, while blank lines in
  // between are passed on. A return inside fn skips just the current line; the walk goes on.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Leading unsigned integer of s (after blanks); nullopt when there is none.
std::optional<uint64_t> leadingUint(std::string_view s) {
  s = TrimSpace(s);
  uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text is ignored, so "16384 kB" gives 16384. A sign or a value beyond 64 bits gives
  // nullopt.
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

// Leading decimal number of s (after blanks), 0 when there is none.
double leadingDouble(std::string_view s) {
  // from_chars reads a decimal point whatever the locale, and a unit stuck to the number does no
  // harm: "1000.5MHz" gives 1000.5.
  s = TrimSpace(s);
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return 0;
  return v;
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Contents of a file, or empty when it cannot be read.
std::string readOrEmpty(const std::string& path) {
  // Callers cannot tell a missing file from an empty one. Memory and CPUInfo use ReadFile for
  // their main input because there a failure has to be reported.
  auto r = ReadFile(path);
  return r ? std::move(r).value() : std::string();
}

// ---- os-release ----------------------------------------------------------

// KEY=VALUE lines; values may be in single or double quotes (the latter with
// backslash escapes); comments and blank lines are skipped.
std::map<std::string, std::string> parseOSRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  forEachLine(text, [&](std::string_view line) {
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') return;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    const std::string key(TrimSpace(line.substr(0, eq)));
    std::string_view raw = TrimSpace(line.substr(eq + 1));
    std::string val;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      const char q = raw.front();
      for (size_t i = 1; i < raw.size() && raw[i] != q; ++i) {
        // Inside double quotes a backslash is skipped and the next character taken as it is, so an
        // escaped quote does not end the value. Text after the closing quote is ignored, and
        // without a closing quote the rest of the line is the value.
        if (q == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        val.push_back(raw[i]);
      }
    } else {
      val = std::string(raw);
    }
    // A repeated key keeps its last value.
    out[key] = std::move(val);
  });
  return out;
}

struct FamilyEntry {
  std::string_view id;
  std::string_view family;
};

constexpr FamilyEntry kFamilies[] = {
    {"debian", "debian"},
    {"ubuntu", "debian"},
    {"raspbian", "debian"},
    {"linuxmint", "debian"},
    {"pop", "debian"},
    {"elementary", "debian"},
    {"kali", "debian"},
    {"neon", "debian"},
    {"zorin", "debian"},
    {"devuan", "debian"},
    {"deepin", "debian"},
    {"rhel", "rhel"},
    {"centos", "rhel"},
    {"rocky", "rhel"},
    {"almalinux", "rhel"},
    {"ol", "rhel"},
    {"amzn", "rhel"},
    {"cloudlinux", "rhel"},
    {"scientific", "rhel"},
    {"eurolinux", "rhel"},
    {"virtuozzo", "rhel"},
    {"xenserver", "rhel"},
    {"navy", "rhel"},
    {"circle", "rhel"},
    {"fedora", "fedora"},
    {"suse", "suse"},
    {"opensuse", "suse"},
    {"opensuse-leap", "suse"},
    {"opensuse-tumbleweed", "suse"},
    {"sles", "suse"},
    {"sled", "suse"},
    {"sles_sap", "suse"},
    {"arch", "arch"},
    {"manjaro", "arch"},
    {"endeavouros", "arch"},
    {"alpine", "alpine"},
    {"gentoo", "gentoo"},
    {"slackware", "slackware"},
};

std::string_view knownFamily(std::string_view id) {
  for (const auto& e : kFamilies) {
    if (e.id == id) return e.family;
  }
  return {};
}

// ---- virtualization ------------------------------------------------------

struct Virt {
  std::string system;
  std::string role;
};

// Name of the hypervisor a DMI vendor or product text stands for; `sure` is
// set when the text can only mean a virtual machine.
std::string hypervisorFromDMI(std::string_view text, bool& sure) {
  struct V {
    std::string_view needle;
    std::string_view name;
    bool sure;
  };
  static constexpr V kVendors[] = {
      {"KVM", "kvm", true},           {"QEMU", "kvm", true},           {"VMware", "vmware", true},
      {"VirtualBox", "vbox", true},   {"innotek", "vbox", true},       {"Xen", "xen", true},
      {"Bochs", "bochs", true},       {"BHYVE", "bhyve", true},        {"Parallels", "parallels", true},
      {"Microsoft", "hyperv", false}, {"Amazon EC2", "amazon", false}, {"Google", "google", false},
  };
  sure = false;
  if (TrimSpace(text).empty()) return {};
  for (const auto& v : kVendors) {
    if (containsFold(text, v.needle)) {
      sure = v.sure;
      return std::string(v.name);
    }
  }
  return {};
}

bool cpuinfoHasHypervisorFlag(std::string_view cpuinfo) {
  bool found = false;
  forEachLine(cpuinfo, [&](std::string_view line) {
    if (found) return;
    const size_t colon = line.find(':');
    // The key must be exactly "flags"; a line such as "vmx flags" lists other things.
    if (colon == std::string_view::npos || TrimSpace(line.substr(0, colon)) != "flags") return;
    std::string_view flags = line.substr(colon + 1);
    while (!flags.empty()) {
      flags = TrimSpace(flags);
      const size_t sp = flags.find_first_of(" \t");
      // Comparing whole words keeps a longer flag that contains the word from matching. For the
      // last word sp is npos, and substr then takes the rest.
      if (flags.substr(0, sp) == "hypervisor") {
        found = true;
        return;
      }
      if (sp == std::string_view::npos) break;
      flags.remove_prefix(sp);
    }
  });
  return found;
}

Virt detectVirtualization(const StatsRoot& root) {
  // Containers.
  if (fileExists(root.Path("/.dockerenv"))) return {"docker", "guest"};
  if (fileExists(root.Path("/run/.containerenv"))) return {"podman", "guest"};
  const std::string cgroup = readOrEmpty(root.Path("/proc/1/cgroup"));
  if (cgroup.find("libpod") != std::string::npos) return {"podman", "guest"};
  if (cgroup.find("docker") != std::string::npos) return {"docker", "guest"};
  if (cgroup.find("lxc") != std::string::npos) return {"lxc", "guest"};

  // Hypervisor guest.
  const bool flag = cpuinfoHasHypervisorFlag(readOrEmpty(root.Path("/proc/cpuinfo")));
  bool sureVendor = false, sureProduct = false;
  std::string system = hypervisorFromDMI(readOrEmpty(root.Path("/sys/class/dmi/id/sys_vendor")), sureVendor);
  const std::string fromProduct = hypervisorFromDMI(readOrEmpty(root.Path("/sys/class/dmi/id/product_name")),
                                                    sureProduct);
  // A product name that can only be virtual is more telling than a vendor
  // that also sells hardware (Microsoft's Hyper-V VMs say "Virtual Machine").
  if (system.empty() || (!sureVendor && sureProduct)) system = fromProduct;
  const std::string xenType = std::string(TrimSpace(readOrEmpty(root.Path("/sys/hypervisor/type"))));
  if (system.empty() && xenType == "xen") system = "xen";
  if (flag || sureVendor || sureProduct || xenType == "xen") return {system, "guest"};

  // Hypervisor host.
  if (readOrEmpty(root.Path("/proc/xen/capabilities")).find("control_d") != std::string::npos) {
    return {"xen", "host"};
  }
  bool kvm = false;
  forEachLine(readOrEmpty(root.Path("/proc/modules")), [&](std::string_view line) {
    const std::string_view name = line.substr(0, line.find(' '));
    if (name == "kvm") kvm = true;
  });
  if (kvm) return {"kvm", "host"};
  return {};
}

std::string hostID(const StatsRoot& root) {
  // Tried in this order until one gives a usable id. systemd writes "uninitialized" to machine-id
  // before the first boot is complete, and product_uuid is normally readable by root alone, in
  // which case it counts as empty.
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id", "/sys/class/dmi/id/product_uuid"}) {
    const std::string id = ToLowerASCII(TrimSpace(readOrEmpty(root.Path(p))));
    if (!id.empty() && id != "uninitialized") return id;
  }
  return {};
}

Result<KernelIdentity> kernelIdentity(const StatsRoot& root) {
  // An identity supplied with the root takes the place of uname, which can describe just the
  // running kernel.
  if (root.Kernel) return *root.Kernel;
  struct utsname u {};
  if (::uname(&u) != 0) return Error::New("uname: " + ErrnoText(errno));
  return KernelIdentity{u.sysname, u.nodename, u.release, u.machine};
}

}  // namespace

std::string PlatformFamilyOf(std::string_view id, std::string_view idLike) {
  if (id.empty()) return {};
  // The distribution's own id goes before ID_LIKE, whose words are tried from left to right: for
  // an unlisted id with "foo ubuntu", foo is unknown and ubuntu gives debian. If nothing matches,
  // the id is its own family. Both arguments are expected in lower case.
  if (auto f = knownFamily(id); !f.empty()) return std::string(f);
  while (!idLike.empty()) {
    idLike = TrimSpace(idLike);
    const size_t sp = idLike.find_first_of(" \t");
    if (auto f = knownFamily(idLike.substr(0, sp)); !f.empty()) return std::string(f);
    if (sp == std::string_view::npos) break;
    idLike.remove_prefix(sp);
  }
  return std::string(id);
}

Result<Disk> DiskUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return PathError("statvfs", path, errno);
  Disk d;
  d.Path = path;
  // The block counts are in units of f_frsize; f_bsize stands in when that is zero.
  const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  d.Total = static_cast<uint64_t>(st.f_blocks) * unit;
  d.Free = static_cast<uint64_t>(st.f_bavail) * unit;
  d.Used = (st.f_blocks >= st.f_bfree ? static_cast<uint64_t>(st.f_blocks - st.f_bfree) : 0) * unit;
  // Free counts blocks open to ordinary users, so blocks reserved for root are in neither Used nor
  // Free. With 1000 blocks, 300 free and 250 of them available, Used is 700 and the percentage is
  // 700 * 100 / 950, rounded to 74. A file system without blocks has base 0 and skips the
  // division.
  const long double base = static_cast<long double>(d.Used) + static_cast<long double>(d.Free);
  if (base > 0) {
    d.UsedPercent = static_cast<uint32_t>(std::llround(static_cast<long double>(d.Used) * 100 / base));
  }
  return d;
}

std::vector<Disk> ResolveDiskUsage(const std::vector<std::string>& mounts) {
  std::vector<std::string> paths;
  if (mounts.empty()) {
    paths.emplace_back("/");
  } else {
    for (const auto& entry : mounts) {
      const std::string_view t = TrimSpace(entry);
      // Cuts the entry at its first colon: "/data:ro" becomes "/data". An entry without a colon is
      // used whole.
      paths.emplace_back(t.substr(0, t.find(':')));
    }
  }
  std::vector<Disk> out;
  for (const auto& p : paths) {
    if (auto d = DiskUsage(p)) out.push_back(std::move(d).value());
  }
  return out;
}

Result<MemoryStat> Memory(const StatsRoot& root) {
  const std::string path = root.Path("/proc/meminfo");
  auto text = ReadFile(path);
  if (!text) return text.error();
  std::map<std::string, uint64_t, std::less<>> kb;
  forEachLine(*text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // Lines without a number after the colon are dropped and so count as not found below.
    if (auto v = leadingUint(line.substr(colon + 1))) kb[std::string(TrimSpace(line.substr(0, colon)))] = *v;
  });
  auto get = [&](std::string_view key) -> uint64_t {
    auto it = kb.find(key);
    return it == kb.end() ? 0 : it->second * 1024;
  };
  for (const char* key : {"MemTotal", "MemFree"}) {
    // Without these two no usage can be worked out. The cache fields used below may be absent and
    // then count as zero.
    if (kb.find(std::string_view(key)) == kb.end()) return Errorf("parse %s: %s not found", path, key);
  }
  MemoryStat m;
  m.Total = get("MemTotal");
  m.Free = get("MemFree");
  const uint64_t cached = get("Buffers") + get("Cached") + get("SReclaimable");
  // The values are unsigned, so the comparisons come before the subtractions to prevent wrapping.
  // Total 1000, free 200 and cached 300 give 500 used. With free 900 and cached 200 the sum
  // exceeds the total, so the cache is disregarded and 100 is used.
  if (m.Free > m.Total) {
    m.Used = 0;
  } else if (m.Free + cached > m.Total) {
    m.Used = m.Total - m.Free;
  } else {
    m.Used = m.Total - m.Free - cached;
  }
  return m;
}

Result<std::vector<CPUStat>> CPUInfo(const StatsRoot& root) {
  auto text = ReadFile(root.Path("/proc/cpuinfo"));
  if (!text) return text.error();
  std::vector<CPUStat> out;
  // Runs parallel to `out`: an entry is added for each processor and tells whether cpuinfo gave
  // its clock.
  std::vector<bool> haveMhz;
  std::string sharedModelName;  // older ARM kernels name the processor once, above the list
  forEachLine(*text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = TrimSpace(line.substr(0, colon));
    const std::string_view val = TrimSpace(line.substr(colon + 1));
    if (key == "processor") {
      CPUStat c;
      // A processor line without a readable number takes its position in the list, counted from 0.
      c.CPU = static_cast<int32_t>(leadingUint(val).value_or(out.size()));
      c.Cores = 1;
      out.push_back(std::move(c));
      haveMhz.push_back(false);
      return;
    }
    // Keys are case-sensitive: "processor" starts an entry, while "Processor" above the list
    // carries a name shared by the entries. Other lines before the first entry are ignored.
    if (out.empty()) {
      if (key == "Processor") sharedModelName = std::string(val);
      return;
    }
    CPUStat& c = out.back();
    if (key == "cpu family" || key == "CPU architecture") {
      c.Family = std::string(val);
    } else if (key == "model" || key == "CPU part") {
      c.Model = std::string(val);
    } else if (key == "model name") {
      c.ModelName = std::string(val);
    } else if ((key == "Processor" || key == "cpu") && c.ModelName.empty()) {
      // Fills a gap and does not replace a name already found, whereas "model name" overwrites
      // whatever is there.
      c.ModelName = std::string(val);
    } else if (key == "cpu cores") {
      if (auto v = leadingUint(val)) c.Cores = static_cast<int32_t>(*v);
    } else if (key == "cpu MHz" || key == "clock") {
      c.Mhz = leadingDouble(val);
      haveMhz.back() = true;
    } else if (key == "cache size") {
      if (auto v = leadingUint(val)) c.CacheSize = static_cast<int32_t>(*v);
    }
  });
  for (size_t i = 0; i < out.size(); ++i) {
    CPUStat& c = out[i];
    if (c.ModelName.empty()) c.ModelName = sharedModelName;
    if (!haveMhz[i]) {
      // The path uses the processor's own number, not its index in the list, as the two differ
      // when numbers are skipped. The file is in kHz: 3400000 gives 3400 MHz.
      const std::string f = readOrEmpty(
          root.Path(Sprintf("/sys/devices/system/cpu/cpu%d/cpufreq/cpuinfo_max_freq", c.CPU)));
      if (auto khz = leadingUint(f)) c.Mhz = static_cast<double>(*khz) / 1000.0;
    }
  }
  return out;
}

Result<HostStat> HostInfo(const StatsRoot& root) {
  auto k = kernelIdentity(root);
  if (!k) return k.error();
  HostStat h;
  h.Hostname = k->Nodename;
  h.OS = ToLowerASCII(k->Sysname);
  h.KernelVersion = k->Release;
  h.KernelArch = k->Machine;

  auto rel = ReadFile(root.Path("/etc/os-release"));
  // The copy under /usr/lib is the standard fallback. With neither file the platform fields stay
  // empty and the call still succeeds.
  if (!rel) rel = ReadFile(root.Path("/usr/lib/os-release"));
  if (rel) {
    auto kv = parseOSRelease(*rel);
    h.Platform = ToLowerASCII(TrimSpace(kv["ID"]));
    h.PlatformFamily = PlatformFamilyOf(h.Platform, ToLowerASCII(kv["ID_LIKE"]));
    h.PlatformVersion = std::string(TrimSpace(kv["VERSION_ID"]));
    if (h.Platform == "debian") {
      // os-release only carries the major release; the point release is here.
      const std::string dv(TrimSpace(readOrEmpty(root.Path("/etc/debian_version"))));
      // Takes a point release such as "12.5" in place of "12". Testing systems have a code name in
      // this file, which begins with a letter, so VERSION_ID is kept.
      if (!dv.empty() && dv.front() >= '0' && dv.front() <= '9') h.PlatformVersion = dv;
    }
  }

  // Neither detection nor hostID reports errors; what they cannot find out is left as empty
  // strings.
  const Virt v = detectVirtualization(root);
  h.VirtualizationSystem = v.system;
  h.VirtualizationRole = v.role;
  h.HostID = hostID(root);
  return h;
}

Result<SystemStats> ResolveSystemStats(const std::vector<std::string>& mounts, const StatsRoot& root) {
  SystemStats s;
  s.HardDisks = ResolveDiskUsage(mounts);
  auto mem = Memory(root);
  if (!mem) return mem.error();
  s.VirtualMemory = *mem;
  auto cpu = CPUInfo(root);
  if (!cpu) return cpu.error();
  s.CPU = std::move(cpu).value();
  auto host = HostInfo(root);
  if (!host) return host.error();
  s.Host = std::move(host).value();
  return s;
}

}  // namespace orv::misc
