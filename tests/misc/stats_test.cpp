/*
 * Checks the memory, CPU, host and disk figures in two ways: against invented files with known
 * answers, and against the machine the tests run on. For the first, a test fills a FakeRoot with
 * files and passes its Root() to the call, which then reads below that directory and takes the
 * kernel identity from the fixture. The files must be written before the call, and the FakeRoot
 * must still be alive during it, because its destructor deletes the tree. Disk checks use real
 * paths such as "/" even beside a fixture. The RealHost tests compare results with libc calls and
 * shell commands, with some slack for figures that move between two readings.
 */
#include "misc/stats.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cctype>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace orv::misc {
namespace {

namespace fs = std::filesystem;

// A private directory tree standing in for /, filled with fixture files.
class FakeRoot {
 public:
  FakeRoot() {
    // mkdtemp replaces the six X in place with a unique suffix, so it needs a writable buffer that
    // ends in exactly those characters. Afterwards tmpl holds the real directory name.
    std::string tmpl = (fs::temp_directory_path() / "orv-stats-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~FakeRoot() {
    // The error_code overload reports a failed removal through ec. The throwing overload would end
    // the program if it threw here, since destructors are noexcept by default.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A copy would share dir_, and whichever object died first would delete the tree under the
  // other.
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;

  // Creates missing parent directories and replaces a file that already exists. An empty content
  // still creates the file, which the /.dockerenv case needs, as there only its presence counts.
  void Write(const std::string& abs, const std::string& content) const {
    // Joined as strings on purpose: abs starts with "/", and the path operator "/" would drop dir_
    // for an absolute right-hand side and so name the real file on this machine.
    const fs::path p = dir_ + abs;
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // on disk before a test makes its call.
    std::ofstream(p, std::ios::binary) << content;
  }

  StatsRoot Root() const {
    StatsRoot r;
    r.Prefix = dir_;
    // A fixed identity keeps the host name, kernel release and architecture of the test machine
    // out of the results. The host tests expect these same strings back.
    r.Kernel = KernelIdentity{"Linux", "fixture-host", "6.1.0-18-amd64", "x86_64"};
    return r;
  }

 private:
  // Absolute path of the tree, without a trailing slash. It is the prefix for each file written
  // and the one handed out by Root().
  std::string dir_;
};

// Figures are in kB of 1024 bytes. MemAvailable differs from MemFree so that mixing them up shows,
// and SwapCached, Active and SUnreclaim are there as lines that must not enter the used figure.
const char kMemInfo[] =
    "MemTotal:       16384000 kB\n"
    "MemFree:         2048000 kB\n"
    "MemAvailable:    9000000 kB\n"
    "Buffers:          100000 kB\n"
    "Cached:          3000000 kB\n"
    "SwapCached:            0 kB\n"
    "Active:          5000000 kB\n"
    "SReclaimable:     400000 kB\n"
    "SUnreclaim:       120000 kB\n"
    "HugePages_Total:       0\n";

// Two processor blocks, each closed by an empty line. The clocks differ, so a value carried over
// from the wrong block is noticed, and the second block has no stepping line. The hypervisor flag
// matters to the ResolveSystemStats test, which expects the guest role because of it.
const char kCPUInfoX86[] =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model\t\t: 85\n"
    "model name\t: Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz\n"
    "stepping\t: 7\n"
    "cpu MHz\t\t: 2095.078\n"
    "cache size\t: 28160 KB\n"
    "cpu cores\t: 2\n"
    "flags\t\t: fpu vme de pse hypervisor lahf_lm\n"
    "\n"
    "processor\t: 1\n"
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model\t\t: 85\n"
    "model name\t: Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz\n"
    "cpu MHz\t\t: 2100.5\n"
    "cache size\t: 28160 KB\n"
    "cpu cores\t: 2\n"
    "flags\t\t: fpu vme de pse hypervisor lahf_lm\n"
    "\n";

// ---- memory ---------------------------------------------------------------

TEST(Memory, FreeIsMemFreeAndUsedExcludesBuffersAndCache) {
  FakeRoot fr;
  fr.Write("/proc/meminfo", kMemInfo);
  auto m = Memory(fr.Root());
  // ASSERT leaves the test at once, so a failed result is never read through the arrow below. The
  // other tests guard their results in the same way.
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->Total, 16384000ull * 1024);
  EXPECT_EQ(m->Free, 2048000ull * 1024);  // not MemAvailable
  // SReclaimable counts as cache as well: 16384000 - 2048000 - 100000 - 3000000 - 400000 =
  // 10836000 kB, then times 1024 for bytes.
  EXPECT_EQ(m->Used, (16384000ull - 2048000 - 100000 - 3000000 - 400000) * 1024);
}

TEST(Memory, OlderKernelWithoutSReclaimable) {
  FakeRoot fr;
  fr.Write("/proc/meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  auto m = Memory(fr.Root());
  ASSERT_TRUE(m.ok()) << m.error().Text();
  // The absent SReclaimable counts as zero: 1000 - 100 - 50 - 250 = 600 kB.
  EXPECT_EQ(m->Used, 600u * 1024);
}

TEST(Memory, CacheLargerThanUsedFallsBackToTotalMinusFree) {
  FakeRoot fr;
  fr.Write("/proc/meminfo", "MemTotal: 1000 kB\nMemFree: 400 kB\nBuffers: 100 kB\nCached: 550 kB\n");
  auto m = Memory(fr.Root());
  ASSERT_TRUE(m.ok()) << m.error().Text();
  // Total minus free is 600 kB, but buffers and cache add up to 650 kB. Subtracting them too would
  // give -50, which wraps to a huge number in unsigned arithmetic, so they are left out and 600
  // stays.
  EXPECT_EQ(m->Used, 600u * 1024);
}

TEST(Memory, Errors) {
  FakeRoot fr;
  auto missing = Memory(fr.Root());
  ASSERT_FALSE(missing.ok());
  // Only the file name is looked for, which leaves the rest of the message free to change.
  EXPECT_NE(missing.error().Text().find("/proc/meminfo"), std::string::npos) << missing.error().Text();

  // The file is now readable but has no total. That must be an error naming the field, not a
  // result with a total of zero.
  fr.Write("/proc/meminfo", "MemFree: 100 kB\n");
  auto noTotal = Memory(fr.Root());
  ASSERT_FALSE(noTotal.ok());
  EXPECT_NE(noTotal.error().Text().find("MemTotal"), std::string::npos) << noTotal.error().Text();
}

// ---- CPU ------------------------------------------------------------------

TEST(CPUInfo, X86Processors) {
  FakeRoot fr;
  fr.Write("/proc/cpuinfo", kCPUInfoX86);
  auto c = CPUInfo(fr.Root());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // Must be an ASSERT, since the loop and the checks below index both entries.
  ASSERT_EQ(c->size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const CPUStat& p = (*c)[i];
    EXPECT_EQ(p.CPU, i);
    EXPECT_EQ(p.Family, "6");
    EXPECT_EQ(p.Model, "85");
    EXPECT_EQ(p.ModelName, "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz");
    EXPECT_EQ(p.Cores, 2);
    // The number from "28160 KB" is kept as it stands, in KB, unlike the memory figures, which
    // become bytes.
    EXPECT_EQ(p.CacheSize, 28160);
  }
  EXPECT_DOUBLE_EQ((*c)[0].Mhz, 2095.078);
  EXPECT_DOUBLE_EQ((*c)[1].Mhz, 2100.5);
}

TEST(CPUInfo, ArmWithFrequencyFromSysfs) {
  FakeRoot fr;
  fr.Write("/proc/cpuinfo",
           "processor\t: 0\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd\nCPU implementer\t: 0x41\n"
           "CPU architecture: 8\nCPU variant\t: 0x3\nCPU part\t: 0xd0c\nCPU revision\t: 1\n\n"
           "processor\t: 1\nBogoMIPS\t: 50.00\nCPU architecture: 8\nCPU part\t: 0xd0c\n\n");
  // The sysfs file gives kHz, so 2600000 becomes 2600.0 MHz. Only cpu0 gets one, which shows that
  // the lookup is made per processor.
  fr.Write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "2600000\n");
  auto c = CPUInfo(fr.Root());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_EQ(c->size(), 2u);
  // These blocks have no "cpu family" or "model" line: the family comes from "CPU architecture"
  // and the model from "CPU part". With no "cpu cores" line the count is 1.
  EXPECT_EQ((*c)[0].Family, "8");
  EXPECT_EQ((*c)[0].Model, "0xd0c");
  EXPECT_EQ((*c)[0].Cores, 1);
  EXPECT_DOUBLE_EQ((*c)[0].Mhz, 2600.0);
  EXPECT_DOUBLE_EQ((*c)[1].Mhz, 0.0);  // no frequency anywhere for cpu1
}

TEST(CPUInfo, OldArmNamesTheProcessorOnceAtTheTop) {
  FakeRoot fr;
  // "Processor" and "processor" differ only in case but mean different things: the first names the
  // model for all processors, the second starts an entry. The last block holds only a Hardware
  // line and must not become a third processor.
  fr.Write("/proc/cpuinfo",
           "Processor\t: ARMv7 Processor rev 10 (v7l)\nprocessor\t: 0\nBogoMIPS\t: 7.54\n\n"
           "processor\t: 1\nBogoMIPS\t: 7.54\n\nHardware\t: Freescale i.MX 6Quad\n");
  auto c = CPUInfo(fr.Root());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[0].ModelName, "ARMv7 Processor rev 10 (v7l)");
  EXPECT_EQ((*c)[1].ModelName, "ARMv7 Processor rev 10 (v7l)");
}

TEST(CPUInfo, MissingFileIsAnError) {
  FakeRoot fr;
  EXPECT_FALSE(CPUInfo(fr.Root()).ok());
}

// ---- host -------------------------------------------------------------------

TEST(PlatformFamilyOf, Table) {
  struct Case {
    const char* id;
    const char* like;
    const char* family;
  };
  // A known id decides before ID_LIKE is looked at: "ol" is like "fedora" and still belongs to
  // rhel. For an unknown id the ID_LIKE words are tried, and a word may itself map to a family, as
  // "ubuntu" maps to debian. If nothing is known the id is returned, so an empty id gives an empty
  // family.
  const Case cases[] = {
      {"debian", "", "debian"},
      {"ubuntu", "debian", "debian"},
      {"raspbian", "debian", "debian"},
      {"pop", "ubuntu debian", "debian"},
      {"rhel", "fedora", "rhel"},
      {"centos", "rhel fedora", "rhel"},
      {"rocky", "rhel centos fedora", "rhel"},
      {"almalinux", "rhel centos fedora", "rhel"},
      {"ol", "fedora", "rhel"},
      {"amzn", "centos rhel fedora", "rhel"},
      {"someclone", "rhel centos fedora", "rhel"},  // unknown id, first known ID_LIKE word
      {"fedora", "", "fedora"},
      {"nobara", "fedora", "fedora"},
      {"opensuse-leap", "suse opensuse", "suse"},
      {"sles", "", "suse"},
      {"arch", "", "arch"},
      {"manjaro", "arch", "arch"},
      {"alpine", "", "alpine"},
      {"zorblinux", "", "zorblinux"},  // unknown and alone: its own family
      {"zorblinux", "  unknownbase  ", "zorblinux"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlatformFamilyOf(c.id, c.like), c.family) << c.id << " / " << c.like;
  }
}

TEST(HostInfo, Distributions) {
  struct Case {
    const char* name;
    const char* osRelease;
    const char* debianVersion;  // nullptr: no such file
    const char* platform;
    const char* family;
    const char* version;
  };
  // For Debian, /etc/debian_version is more exact than VERSION_ID, so 12.11 wins over 12. Text
  // such as "trixie/sid" is no version, and without a VERSION_ID the result stays empty. The rows
  // also cover values in double quotes, in single quotes and without quotes.
  const Case cases[] = {
      {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n", "12.11\n", "debian",
       "debian", "12.11"},
      {"debian testing", "PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nID=debian\n", "trixie/sid\n", "debian", "debian",
       ""},
      // Ubuntu ships /etc/debian_version too; its own VERSION_ID counts.
      {"ubuntu",
       "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\nID_LIKE=debian\n# a comment\nVERSION_CODENAME=jammy\n",
       "bookworm/sid\n", "ubuntu", "debian", "22.04"},
      {"rhel", "NAME=\"Red Hat Enterprise Linux\"\nID=\"rhel\"\nID_LIKE=\"fedora\"\nVERSION_ID=\"9.4\"\n", nullptr,
       "rhel", "rhel", "9.4"},
      {"rocky", "ID='rocky'\nID_LIKE='rhel centos fedora'\nVERSION_ID='8.9'\n", nullptr, "rocky", "rhel", "8.9"},
      {"opensuse", "ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\nVERSION_ID=\"15.5\"\n", nullptr, "opensuse-leap",
       "suse", "15.5"},
      {"unknown", "NAME=\"Zorb\"\nID=zorblinux\nVERSION_ID=\"0.3\"\n", nullptr, "zorblinux", "zorblinux", "0.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot fr;
    fr.Write("/etc/os-release", c.osRelease);
    // The check is needed because Write takes a std::string, which must not be built from a null
    // pointer.
    if (c.debianVersion) fr.Write("/etc/debian_version", c.debianVersion);
    auto h = HostInfo(fr.Root());
    ASSERT_TRUE(h.ok()) << h.error().Text();
    EXPECT_EQ(h->Platform, c.platform);
    EXPECT_EQ(h->PlatformFamily, c.family);
    EXPECT_EQ(h->PlatformVersion, c.version);
    EXPECT_EQ(h->OS, "linux");
    EXPECT_EQ(h->Hostname, "fixture-host");
    EXPECT_EQ(h->KernelVersion, "6.1.0-18-amd64");
    EXPECT_EQ(h->KernelArch, "x86_64");
  }
}

TEST(HostInfo, OSReleaseFallbackAndAbsence) {
  FakeRoot fr;
  // Only the second location exists here, so the values must come from it. VERSION_ID has no
  // quotes and two dots and must arrive whole.
  fr.Write("/usr/lib/os-release", "ID=\"alpine\"\nVERSION_ID=3.19.1\n");
  auto h = HostInfo(fr.Root());
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_EQ(h->Platform, "alpine");
  EXPECT_EQ(h->PlatformFamily, "alpine");
  EXPECT_EQ(h->PlatformVersion, "3.19.1");

  FakeRoot empty;
  auto e = HostInfo(empty.Root());
  ASSERT_TRUE(e.ok()) << e.error().Text();  // a host without os-release still has a kernel
  EXPECT_EQ(e->Platform, "");
  EXPECT_EQ(e->PlatformFamily, "");
  EXPECT_EQ(e->KernelArch, "x86_64");
  EXPECT_EQ(e->HostID, "");
  EXPECT_EQ(e->VirtualizationSystem, "");
  EXPECT_EQ(e->VirtualizationRole, "");
}

TEST(HostInfo, HostIDSources) {
  // The sources end in a newline and the UUID is in upper case. The expected IDs have no newline,
  // and the UUID comes back in lower case.
  const std::string uuidUpper = "4C4C4544-0042-3510-8051-B7C04F4E3732\n";
  const std::string machineID = "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
  const std::string dbusID = "aaaabbbbccccddddeeeeffff00001111\n";
  {
    // All three sources are present and /etc/machine-id wins. Each block below takes away the
    // better source and expects the next one.
    FakeRoot fr;
    fr.Write("/etc/machine-id", machineID);
    fr.Write("/var/lib/dbus/machine-id", dbusID);
    fr.Write("/sys/class/dmi/id/product_uuid", uuidUpper);
    EXPECT_EQ(HostInfo(fr.Root())->HostID, "3d1219c7c4c5404aaa1f6d2a48adfda4");
  }
  {
    FakeRoot fr;
    fr.Write("/etc/machine-id", "uninitialized\n");  // first boot, not yet committed
    fr.Write("/var/lib/dbus/machine-id", dbusID);
    fr.Write("/sys/class/dmi/id/product_uuid", uuidUpper);
    EXPECT_EQ(HostInfo(fr.Root())->HostID, "aaaabbbbccccddddeeeeffff00001111");
  }
  {
    FakeRoot fr;
    // An empty file counts like a missing one. There is no dbus file either, so the product UUID
    // is the last resort.
    fr.Write("/etc/machine-id", "");
    fr.Write("/sys/class/dmi/id/product_uuid", uuidUpper);
    EXPECT_EQ(HostInfo(fr.Root())->HostID, "4c4c4544-0042-3510-8051-b7c04f4e3732");
  }
}

TEST(HostInfo, Virtualization) {
  struct File {
    const char* path;
    const char* content;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    const char* system;
    const char* role;
  };
  // The two texts differ only in the hypervisor flag, so pairs of cases show what that flag alone
  // decides.
  const char* flagged = "processor\t: 0\nflags\t\t: fpu vme hypervisor lahf_lm\n";
  const char* plain = "processor\t: 0\nflags\t\t: fpu vme lahf_lm\n";
  // Container marks win over the CPU flag: "docker file" has both and is reported as docker. Some
  // vendors need the flag as support while the VirtualBox one is enough alone. A flag without a
  // known vendor gives the guest role with an empty system. Several cases have no /proc/cpuinfo,
  // and HostInfo must still succeed for them.
  const Case cases[] = {
      {"docker file", {{"/.dockerenv", ""}, {"/proc/cpuinfo", flagged}}, "docker", "guest"},
      {"podman file", {{"/run/.containerenv", ""}}, "podman", "guest"},
      {"docker cgroup", {{"/proc/1/cgroup", "12:pids:/docker/0123abcd\n0::/docker/0123abcd\n"}}, "docker", "guest"},
      {"podman cgroup", {{"/proc/1/cgroup", "0::/machine.slice/libpod-0123.scope\n"}}, "podman", "guest"},
      {"lxc cgroup", {{"/proc/1/cgroup", "0::/lxc/web1\n"}}, "lxc", "guest"},
      {"kvm guest",
       {{"/proc/cpuinfo", flagged},
        {"/sys/class/dmi/id/sys_vendor", "QEMU\n"},
        {"/sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n"}},
       "kvm",
       "guest"},
      {"vmware guest",
       {{"/proc/cpuinfo", flagged}, {"/sys/class/dmi/id/sys_vendor", "VMware, Inc.\n"}},
       "vmware",
       "guest"},
      {"hyper-v guest",
       {{"/proc/cpuinfo", flagged},
        {"/sys/class/dmi/id/sys_vendor", "Microsoft Corporation\n"},
        {"/sys/class/dmi/id/product_name", "Virtual Machine\n"}},
       "hyperv",
       "guest"},
      // Microsoft also sells hardware: without the hypervisor flag it is no guest.
      {"microsoft laptop",
       {{"/proc/cpuinfo", plain}, {"/sys/class/dmi/id/sys_vendor", "Microsoft Corporation\n"}},
       "",
       ""},
      {"virtualbox without flag",
       {{"/proc/cpuinfo", plain}, {"/sys/class/dmi/id/sys_vendor", "innotek GmbH\n"}},
       "vbox",
       "guest"},
      {"unknown hypervisor", {{"/proc/cpuinfo", flagged}}, "", "guest"},
      {"xen pv guest", {{"/proc/cpuinfo", plain}, {"/sys/hypervisor/type", "xen\n"}}, "xen", "guest"},
      {"xen dom0", {{"/proc/cpuinfo", plain}, {"/proc/xen/capabilities", "control_d\n"}}, "xen", "host"},
      {"kvm host",
       {{"/proc/cpuinfo", plain},
        {"/proc/modules", "kvm_intel 380928 0 - Live 0x0\nkvm 1142784 1 kvm_intel, Live 0x0\n"}},
       "kvm",
       "host"},
      {"bare metal",
       {{"/proc/cpuinfo", plain},
        {"/proc/1/cgroup", "0::/init.scope\n"},
        {"/sys/class/dmi/id/sys_vendor", "Dell Inc.\n"},
        {"/proc/modules", "ext4 1 0 - Live 0x0\n"}},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so that files of an earlier case cannot influence a later one.
    FakeRoot fr;
    for (const auto& f : c.files) fr.Write(f.path, f.content);
    auto h = HostInfo(fr.Root());
    ASSERT_TRUE(h.ok()) << h.error().Text();
    EXPECT_EQ(h->VirtualizationSystem, c.system);
    EXPECT_EQ(h->VirtualizationRole, c.role);
  }
}

// ---- disks and the whole record --------------------------------------------

TEST(DiskUsage, MissingPathIsAnError) {
  auto d = DiskUsage("/does/not/exist");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(), "statvfs /does/not/exist: no such file or directory");
}

TEST(ResolveDiskUsage, EntriesAreTrimmedAndCutAtTheColon) {
  const std::string tmp = fs::temp_directory_path().string();
  // Only the whole entry is trimmed: a blank before the ":" stays in the path,
  // which then does not exist and is left out.
  const auto disks = ResolveDiskUsage({"/:5GB", "  " + tmp + ":3TB\t", "/does/not/exist:1GB", tmp + " :1GB", tmp});
  // Of five entries the third and fourth are dropped. The others keep their order, the same path
  // may appear twice, and an entry without a colon is taken whole.
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].Path, "/");
  EXPECT_EQ(disks[1].Path, tmp);
  EXPECT_EQ(disks[2].Path, tmp);

  // An empty list does not mean no disks: it stands for the root file system.
  const auto def = ResolveDiskUsage({});
  ASSERT_EQ(def.size(), 1u);
  EXPECT_EQ(def[0].Path, "/");
}

TEST(ResolveSystemStats, FixtureHost) {
  FakeRoot fr;
  fr.Write("/proc/meminfo", kMemInfo);
  fr.Write("/proc/cpuinfo", kCPUInfoX86);
  fr.Write("/etc/os-release", "ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n");
  fr.Write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  auto s = ResolveSystemStats({"/does/not/exist:5GB", "/:5GB"}, fr.Root());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_EQ(s->HardDisks.size(), 1u);  // the missing path is left out, the call succeeds
  EXPECT_EQ(s->HardDisks[0].Path, "/");
  // The single HardDisk field stays unset even though a disk was found; the disks are in
  // HardDisks.
  EXPECT_FALSE(s->HardDisk.has_value());
  EXPECT_EQ(s->VirtualMemory.Free, 2048000ull * 1024);
  EXPECT_EQ(s->CPU.size(), 2u);
  EXPECT_EQ(s->Host.Platform, "ubuntu");
  EXPECT_EQ(s->Host.PlatformFamily, "debian");
  EXPECT_EQ(s->Host.HostID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(s->Host.VirtualizationRole, "guest");  // the fixture's CPUs carry the hypervisor flag
}

TEST(ResolveSystemStats, FirstFailureIsTheError) {
  {
    FakeRoot fr;  // nothing at all: memory is read first
    auto s = ResolveSystemStats({}, fr.Root());
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().Text().find("/proc/meminfo"), std::string::npos) << s.error().Text();
  }
  {
    FakeRoot fr;
    // With memory readable, the next failure is the CPU list. Together with the block above this
    // fixes the order: memory before CPU.
    fr.Write("/proc/meminfo", kMemInfo);
    auto s = ResolveSystemStats({}, fr.Root());
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().Text().find("/proc/cpuinfo"), std::string::npos) << s.error().Text();
  }
}

// ---- the real host ------------------------------------------------------------

// Output of a shell command, or nullopt when it cannot be run or fails.
std::optional<std::string> run(const std::string& cmd) {
  // Only standard output is captured. It is read to the end before pclose, so a command with much
  // output is not cut off by a closed pipe.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the wait status, which is non-zero for a failing exit code, a signal or an error
  // of its own. Output read so far is then thrown away.
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// The larger value comes first because unsigned subtraction would wrap: for 3 and 5 the result is
// 2, not a number near the top of the range.
uint64_t absDiff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

TEST(RealHost, DiskUsageMatchesStatvfsAndDf) {
  auto d = DiskUsage("/");
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_GT(d->Total, 0u);
  EXPECT_GT(d->Free, 0u);
  EXPECT_GT(d->Used, 0u);
  // Not an equality: Free counts the blocks open to ordinary users, and blocks reserved for root
  // belong to neither figure.
  EXPECT_LE(d->Used + d->Free, d->Total);
  EXPECT_LE(d->UsedPercent, 100u);

  // Other processes write while we look; allow some drift in the moving figures.
  constexpr uint64_t kDrift = uint64_t{256} << 20;
  // The word struct is required, because the function statvfs hides the type of the same name.
  struct statvfs st {};
  ASSERT_EQ(::statvfs("/", &st), 0);
  EXPECT_EQ(d->Total, static_cast<uint64_t>(st.f_blocks) * st.f_frsize);
  EXPECT_LE(absDiff(d->Free, static_cast<uint64_t>(st.f_bavail) * st.f_frsize), kDrift);

  // The percentage is taken of Used + Free, not of Total. With 30 used, 60 free and 10 reserved it
  // is 33.3, not 30. Rounding to a whole number may move it by up to 0.5, and the tiny extra
  // absorbs floating-point error.
  const double pct = 100.0 * static_cast<double>(d->Used) / static_cast<double>(d->Used + d->Free);
  EXPECT_LE(std::fabs(pct - d->UsedPercent), 0.5 + 1e-9);

  // -B1 asks for plain bytes, and the column order must match the order in which the values are
  // read below.
  auto df = run("df -B1 --output=size,avail,used / 2>/dev/null");
  if (!df) GTEST_SKIP() << "df not available";
  std::istringstream in(*df);
  std::string header;
  std::getline(in, header);
  uint64_t size = 0, avail = 0, used = 0;
  ASSERT_TRUE(in >> size >> avail >> used) << *df;
  EXPECT_EQ(d->Total, size);
  EXPECT_LE(absDiff(d->Free, avail), kDrift);
  EXPECT_LE(absDiff(d->Used, used), kDrift);
}

TEST(RealHost, MemoryMatchesSysinfo) {
  auto m = Memory();
  ASSERT_TRUE(m.ok()) << m.error().Text();
  struct sysinfo si {};
  ASSERT_EQ(::sysinfo(&si), 0);
  // sysinfo counts in units of mem_unit bytes, so the product is needed to get bytes. The total
  // must match exactly, while free memory may drift by 512 MiB.
  EXPECT_EQ(m->Total, static_cast<uint64_t>(si.totalram) * si.mem_unit);
  EXPECT_GT(m->Free, 0u);
  EXPECT_GT(m->Used, 0u);
  EXPECT_LT(m->Free, m->Total);
  EXPECT_LE(m->Used + m->Free, m->Total);
  EXPECT_LE(absDiff(m->Free, static_cast<uint64_t>(si.freeram) * si.mem_unit), uint64_t{512} << 20);
}

TEST(RealHost, CPUInfoListsTheOnlineProcessors) {
  auto c = CPUInfo();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_EQ(c->size(), static_cast<size_t>(::get_nprocs()));
  std::set<int32_t> numbers;
  for (const auto& p : *c) {
    numbers.insert(p.CPU);
    EXPECT_GE(p.Cores, 1);
  }
  // Equal sizes mean that no processor number occurs twice. The numbers need not be consecutive,
  // since a processor that is offline leaves a gap.
  EXPECT_EQ(numbers.size(), c->size());
#if defined(__x86_64__)
  // Checked on x86 only. As the ARM fixtures show, other processors may list no model name, and
  // the clock is 0.0 when no frequency is found.
  EXPECT_FALSE((*c)[0].ModelName.empty());
  EXPECT_FALSE((*c)[0].Family.empty());
  EXPECT_GT((*c)[0].Mhz, 0.0);
#endif
}

TEST(RealHost, HostInfoMatchesUnameAndOSRelease) {
  auto h = HostInfo();
  ASSERT_TRUE(h.ok()) << h.error().Text();
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(h->OS, "linux");
  EXPECT_EQ(h->KernelVersion, u.release);
  EXPECT_EQ(h->KernelArch, u.machine);
  char name[256] = {};
  // One byte less than the buffer is offered, so the last zero stays in place and ends the string
  // even if the name is cut short.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(h->Hostname, name);

  if (fs::exists("/etc/os-release")) {
    // The shell reads the file itself and so removes quotes on its own, which gives an independent
    // answer. printf adds no newline that would have to be cut off.
    auto id = run(". /etc/os-release && printf %s \"$ID\"");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(h->Platform, *id);
    EXPECT_FALSE(h->PlatformFamily.empty());
    if (*id == "debian" && fs::exists("/etc/debian_version")) {
      auto dv = run("cat /etc/debian_version");
      ASSERT_TRUE(dv.has_value());
      while (!dv->empty() && dv->back() == '\n') dv->pop_back();
      // Only a version that starts with a digit is compared, since testing releases have text
      // there. The cast is needed because isdigit is undefined for negative char values.
      if (!dv->empty() && std::isdigit(static_cast<unsigned char>((*dv)[0]))) {
        EXPECT_EQ(h->PlatformVersion, *dv);
      }
    }
  }
  // A size above 1 skips an empty file or a lone newline, where the ID has to come from another
  // source. pop_back then drops the final newline.
  if (auto mid = run("cat /etc/machine-id 2>/dev/null"); mid && mid->size() > 1) {
    mid->pop_back();
    EXPECT_EQ(h->HostID, *mid);
  }
  if (fs::exists("/.dockerenv")) {
    EXPECT_EQ(h->VirtualizationSystem, "docker");
    EXPECT_EQ(h->VirtualizationRole, "guest");
  }
}

TEST(RealHost, ResolveSystemStatsLeavesOutMissingPaths) {
  // The blank before "/" must be trimmed, or this entry would be left out like the missing one and
  // the list would be empty.
  auto s = ResolveSystemStats({"/does/not/exist:5GB", " /:5GB"});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_EQ(s->HardDisks.size(), 1u);
  EXPECT_EQ(s->HardDisks[0].Path, "/");
  EXPECT_GT(s->HardDisks[0].Total, 0u);
  EXPECT_GT(s->VirtualMemory.Total, 0u);
  EXPECT_FALSE(s->CPU.empty());
  EXPECT_FALSE(s->Host.KernelArch.empty());
}

}  // namespace
}  // namespace orv::misc
