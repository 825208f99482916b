/*
 * Builds a fake machine in a temporary directory (proc and sys files, a mounts table, mount-point
 * folders) and gives that directory to platform::SystemSources as its root, so CollectSystemInfo
 * and CollectDisplayInfo read the fakes rather than the host. Collected fields are checked one by
 * one, then through SystemInfoJson and DisplayInfoJson, whose output is compared as exact strings,
 * so key order and number formatting are tested too. The expected strings list keys
 * alphabetically, with "dirve_info" spelled as it stands. One test reads the real machine and
 * checks only the shape.
 */
#include "launcher_web/diagnostics/system_info.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace diagnostics {
namespace {

using testing_support::TempDir;

// A fake machine with two fixed file systems, a removable stick, a network share, an Ethernet
// card, an InfiniBand port (20-byte address) and the loopback interface.
void WriteMachine(const TempDir& dir) {
  // Only the first processor entry carries details, yet the three bare "processor" lines still
  // count, giving processorCount 4; "cpu MHz 3800.000" gives processorSpeed 3800.
  dir.Write("proc/cpuinfo",
            "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 33\n"
            "model name\t: AMD Ryzen 7 5800X 8-Core Processor\nstepping\t: 0\ncpu MHz\t\t: 3800.000\n\n"
            "processor\t: 1\n\nprocessor\t: 2\n\nprocessor\t: 3\n");
  // MemTotal is in kB: 16318412 × 1024 = 16710053888 bytes, the total_memory expected in the JSON
  // below.
  dir.Write("proc/meminfo", "MemTotal:       16318412 kB\n");
  // Release 6.1 is expected as 0x0106, which is 262 in the JSON: major 6 in the low byte, minor 1
  // in the high byte.
  dir.Write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  // "/data" is listed before "/" so that "/" becoming C does not merely follow file order; the nfs
  // and tmpfs mounts and the vfat stick on sdb are expected to be left out.
  dir.Write("proc/self/mounts",
            "/dev/sda2 /data ext4 rw 0 0\n"
            "/dev/sda1 / ext4 rw 0 0\n"
            "/dev/sdb1 /media/stick vfat rw 0 0\n"
            "nas:/share /net nfs rw 0 0\n"
            "tmpfs /run tmpfs rw 0 0\n");
  // Each listed mount point must exist under the fake root; "/" is the root directory itself.
  for (const char* folder : {"data", "media/stick", "net", "run"}) {
    std::filesystem::create_directories(dir.path() / folder);
  }
  dir.Write("sys/class/block/sda/removable", "0\n");
  dir.Write("sys/class/block/sdb/removable", "1\n");
  // Expected as "A85E4501020F": colons dropped, hex digits upper-cased.
  dir.Write("sys/class/net/enp3s0/address", "a8:5e:45:01:02:0f\n");
  dir.Write("sys/class/net/ib0/address",
            "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:bc:de\n");
  // The loopback interface does not appear in the expected address list.
  dir.Write("sys/class/net/lo/address", "00:00:00:00:00:00\n");
}

TEST(SystemInfo, CollectedFromAFakeMachine) {
  TempDir dir;
  WriteMachine(dir);
  SystemInfo info = CollectSystemInfo(platform::SystemSources(dir.path().string()));
  EXPECT_EQ(info.processorName, "AMD Ryzen 7 5800X 8-Core Processor");
  EXPECT_EQ(info.processorVendor, "AuthenticAMD");
  EXPECT_EQ(info.processorSpeed, 3800u);
  EXPECT_EQ(info.processorCount, 4u);
  EXPECT_EQ(info.totalMemory, 16318412ull * 1024);
  EXPECT_EQ(info.osVersion, 0x0106u);
  // Only the fixed file systems, "/" as C.
  ASSERT_EQ(info.drives.size(), 2u);
  EXPECT_EQ(info.drives[0].letter, 'C');
  EXPECT_EQ(info.drives[1].letter, 'D');
  // Free space comes from the real file system under the temporary directory, so only a positive
  // value is checked, and the JSON expectation below splices in the collected numbers.
  EXPECT_GT(info.drives[0].free_bytes, 0u);
  // The 20-byte address is cut to its first 8 bytes: 16 digits.
  EXPECT_EQ(info.macAddresses, (std::vector<std::string>{"A85E4501020F", "80000208FE800000"}));

  std::string json = SystemInfoJson(info, true);
  std::string drives = "[{\"drive\":\"C\",\"free_size\":" + std::to_string(info.drives[0].free_bytes) +
                       "},{\"drive\":\"D\",\"free_size\":" + std::to_string(info.drives[1].free_bytes) + "}]";
  EXPECT_EQ(json,
            "{\"dirve_info\":" + drives +
                ",\"mac_address\":[\"A85E4501020F\",\"80000208FE800000\"],\"num_of_processors\":4,"
                "\"os_version\":262,\"processor_name\":\"AMD Ryzen 7 5800X 8-Core Processor\","
                "\"processor_speed\":3800,\"processor_vendor\":\"AuthenticAMD\",\"result\":true,"
                "\"total_memory\":16710053888}");
}

// With false as the second argument only the result flag is written, whatever the fields hold.
TEST(SystemInfo, FailedCollectionIsResultFalseAlone) {
  SystemInfo info;
  info.processorName = "kept but not sent";
  EXPECT_EQ(SystemInfoJson(info, false), "{\"result\":false}");
  DisplayInfo display;
  display.description = "kept but not sent";
  EXPECT_EQ(DisplayInfoJson(display, false), "{\"result\":false}");
}

// Non-ASCII UTF-8 bytes pass through unchanged while quote and backslash are escaped; empty drive
// and address lists still appear as [].
TEST(SystemInfo, TextsStayUtf8AndAreEscaped) {
  SystemInfo info;
  info.processorName = "Proz\xC3\xA9ssor \"X\"\\";
  std::string json = SystemInfoJson(info, true);
  EXPECT_NE(json.find("\"processor_name\":\"Proz\xC3\xA9ssor \\\"X\\\"\\\\\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"dirve_info\":[]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"mac_address\":[]"), std::string::npos) << json;
}

TEST(DisplayInfo, FromDrmAndThePciIdDatabase) {
  TempDir dir;
  platform::SystemSources sources(dir.path().string());
  // With no drm card present the description is empty.
  EXPECT_EQ(CollectDisplayInfo(sources).description, "");

  std::string device = "sys/class/drm/card0/device/";
  dir.Write(device + "vendor", "0x1002\n");
  dir.Write(device + "device", "0x73bf\n");
  // 17163091968 bytes is exactly 16368 × 1048576, which the JSON shows as "16368 MB".
  dir.Write(device + "mem_info_vram_total", "17163091968\n");
  dir.Write("sys/module/amdgpu/version", "");  // in-tree: no version of its own
  dir.Write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  // The expected driver_name "amdgpu" is the last component of this link's target; because that
  // module's version file is empty, driver_version is expected to be the kernel release.
  std::filesystem::create_directory_symlink(dir.path() / "sys/module/amdgpu",
                                            dir.path() / device / "driver");
  // Vendor lines start at column 0 and device lines under them start with a tab; the description
  // joins the manufacturer and the chip with a space.
  dir.Write("usr/share/misc/pci.ids",
            "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
            "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n");
  DisplayInfo info = CollectDisplayInfo(sources);
  EXPECT_EQ(DisplayInfoJson(info, true),
            "{\"chip_type\":\"Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\",\"ddi_version\":\"\","
            "\"description\":\"Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / "
            "6900 XT]\",\"display_memory\":\"16368 MB\",\"driver_name\":\"amdgpu\","
            "\"driver_version\":\"6.1.0-18-amd64\",\"manufacturer\":\"Advanced Micro Devices, Inc. "
            "[AMD/ATI]\",\"result\":true}");

  // Unknown to the database: the numbers name it.
  dir.Write(device + "device", "0x0001\n");
  // For an unknown device, description becomes vendor and device in hex without "0x", joined by a
  // colon, while the vendor line still supplies the manufacturer.
  info = CollectDisplayInfo(sources);
  EXPECT_EQ(info.description, "1002:0001");
  EXPECT_EQ(info.manufacturer, "Advanced Micro Devices, Inc. [AMD/ATI]");
}

// Reads the host's own files, so only the shape is checked: at least one drive, the first JSON
// entry is drive C, and result is true.
TEST(SystemInfo, RealMachine) {
  platform::SystemSources sources;
  SystemInfo info = CollectSystemInfo(sources);
  EXPECT_FALSE(info.processorName.empty());
  EXPECT_FALSE(info.drives.empty());
  std::string json = SystemInfoJson(info, !info.processorName.empty());
  EXPECT_EQ(json.rfind("{\"dirve_info\":[{\"drive\":\"C\"", 0), 0u) << json;
  EXPECT_NE(json.find("\"result\":true"), std::string::npos) << json;
  // Prints both reports for a person to read; display collection runs twice here.
  std::printf("%s\n%s\n", json.c_str(),
              DisplayInfoJson(CollectDisplayInfo(sources), !CollectDisplayInfo(sources).description.empty()).c_str());
}

}  // namespace
}  // namespace diagnostics
