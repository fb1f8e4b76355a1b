// Host statistics: file-system usage, memory, CPU and host identity, read
// directly from /proc, /sys, /etc, statvfs(3) and uname(2).
//
// Every file is read below a StatsRoot so that tests can point the readers at
// a directory of fixture files; the default root is the real file system.
// Disk usage always asks the real file system (the paths come from settings).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "misc/error.hpp"

namespace orv::misc {

// Usage of the file system that holds Path, in bytes.
//   Total = f_blocks * f_frsize
//   Free  = f_bavail * f_frsize   (space available to unprivileged users, the
//                                  "available" figure df reports)
//   Used  = (f_blocks - f_bfree) * f_frsize
//   UsedPercent = Used / (Used + Free) * 100, rounded to the nearest whole
//                 number (0 when Used + Free is 0); like df, blocks reserved
//                 for the super-user count neither as used nor as free.
struct Disk {
  std::string Path;
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  uint32_t UsedPercent = 0;
};

// Memory figures from /proc/meminfo, in bytes.
//   Total = MemTotal
//   Free  = MemFree (memory nobody uses; not the larger MemAvailable)
//   Used  = MemTotal - MemFree - Buffers - Cached - SReclaimable, i.e. without
//           buffers and page cache, as free(1) counts it; should that come out
//           negative, Used = MemTotal - MemFree.
struct MemoryStat {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
};

// Identity of the host.
//   OS              kernel name in lower case ("linux")
//   Platform        distribution id: ID of os-release ("debian", "ubuntu", "rhel", ...)
//   PlatformFamily  the family the distribution belongs to, see PlatformFamilyOf
//   PlatformVersion VERSION_ID of os-release; on Debian the full point release
//                   from /etc/debian_version ("12.11") when that file holds one
//   KernelVersion   uname release; KernelArch uname machine ("x86_64")
//   VirtualizationSystem/Role  best effort, see HostInfo; both empty when
//                   nothing is recognised
//   HostID          see HostInfo
struct HostStat {
  std::string Hostname;
  std::string OS;
  std::string Platform;
  std::string PlatformFamily;
  std::string PlatformVersion;
  std::string KernelVersion;
  std::string KernelArch;
  std::string VirtualizationSystem;
  std::string VirtualizationRole;
  std::string HostID;
};

// One logical processor of /proc/cpuinfo.
//   CPU        the "processor" number
//   Family     "cpu family" (x86) or "CPU architecture" (ARM)
//   Model      "model" (x86) or "CPU part" (ARM)
//   Cores      "cpu cores" (cores of the physical package), 1 when not given
//   ModelName  "model name", else "Processor" or "cpu" (other architectures)
//   Mhz        "cpu MHz" (or a "clock" line in MHz), else the maximum frequency
//              from /sys/devices/system/cpu/cpuN/cpufreq/cpuinfo_max_freq
//   CacheSize  "cache size" in KB
struct CPUStat {
  int32_t CPU = 0;
  std::string Family;
  std::string Model;
  int32_t Cores = 0;
  std::string ModelName;
  double Mhz = 0;
  int32_t CacheSize = 0;
};

struct SystemStats {
  std::vector<Disk> HardDisks;   // one per path whose usage could be read
  std::optional<Disk> HardDisk;  // single-disk field; never filled
  MemoryStat VirtualMemory;
  HostStat Host;
  std::vector<CPUStat> CPU;  // collected, not reported
};

// What uname(2) reports; tests set it to make host information repeatable.
struct KernelIdentity {
  std::string Sysname;   // "Linux"
  std::string Nodename;  // host name
  std::string Release;   // "6.1.0-18-amd64"
  std::string Machine;   // "x86_64"
};

// Where the readers look. Prefix is put before every absolute path read
// ("/proc/meminfo" becomes Prefix + "/proc/meminfo"); empty means the real
// file system. Kernel replaces the uname(2) call when set.
struct StatsRoot {
  std::string Prefix;
  std::optional<KernelIdentity> Kernel;

  std::string Path(std::string_view absolute) const { return Prefix + std::string(absolute); }
};

// Host statistics for the given mount-point entries ("path" or
// "path:threshold"). Disks come first (see ResolveDiskUsage); then memory,
// CPU and host information are read in that order and the first of them that
// fails is returned as the error.
Result<SystemStats> ResolveSystemStats(const std::vector<std::string>& mounts, const StatsRoot& root = {});

// Usage of each entry's path: the entry is trimmed and cut at the first ":".
// An empty list means the single path "/". Paths whose usage cannot be read
// are left out.
std::vector<Disk> ResolveDiskUsage(const std::vector<std::string>& mounts);

// Usage of the file system holding `path` (statvfs); error "statvfs <path>: <reason>".
Result<Disk> DiskUsage(const std::string& path);

// Memory figures from <root>/proc/meminfo.
Result<MemoryStat> Memory(const StatsRoot& root = {});

// One record per logical processor of <root>/proc/cpuinfo.
Result<std::vector<CPUStat>> CPUInfo(const StatsRoot& root = {});

// Host identity. Only a failing uname(2) is an error; missing files leave
// their fields empty.
//   Distribution: <root>/etc/os-release, else <root>/usr/lib/os-release.
//   HostID: the first non-empty of <root>/etc/machine-id,
//     <root>/var/lib/dbus/machine-id, <root>/sys/class/dmi/id/product_uuid,
//     trimmed and in lower case.
//   Virtualization, first match wins:
//     container: /.dockerenv -> docker, /run/.containerenv -> podman, else
//       /proc/1/cgroup naming docker, libpod (podman) or lxc; role "guest";
//     hypervisor guest: the "hypervisor" flag of /proc/cpuinfo or a known
//       vendor in /sys/class/dmi/id/sys_vendor or product_name; the system
//       is named from the vendor (kvm, vmware, hyperv, xen, vbox, ...), or
//       from /sys/hypervisor/type, else left empty; role "guest";
//     hypervisor host: /proc/xen/capabilities with control_d -> xen, or the
//       kvm module in /proc/modules -> kvm; role "host".
Result<HostStat> HostInfo(const StatsRoot& root = {});

// Family of a distribution from its os-release ID and ID_LIKE (blank
// separated): debian (debian, ubuntu, raspbian, linuxmint, ...), rhel (rhel,
// centos, rocky, almalinux, ol, amzn, ...), fedora, suse, arch, alpine,
// gentoo, slackware. The ID is looked up first, then each ID_LIKE word in
// order; a distribution that matches none is its own family (its ID).
std::string PlatformFamilyOf(std::string_view id, std::string_view idLike);

}  // namespace orv::misc
