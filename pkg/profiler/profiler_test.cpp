/*
 * Checks the readers of tool output with tables of input and expected value, then runs the whole
 * macOS and Linux profiles against shell scripts that stand in for the real tools. TempDir holds
 * the files, FakeTools makes a folder of scripts the only PATH, and testOptions points the file
 * lookups into the temporary root and fixes the processor count, so expected scores are exact.
 * Both platforms' steps are exercised in one build. The last test alone uses the real machine, and
 * therefore checks only ranges and the form of the text.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>

#include "pkg/profiler/profiler.hpp"
#include "pkg/profiler/profiler_internal.hpp"
#include "tests/support/support.hpp"

namespace zelvorant::profiler {
namespace {

namespace fs = std::filesystem;

// A temporary folder with small files written into it.
class TempDir : public testsupport::TempDir {
 public:
  std::string file(std::string_view rel) const { return path() + "/" + std::string(rel); }
  // Writes a file, creating its folders.
  void write(std::string_view rel, std::string_view text, unsigned mode = 0644) const {
    // An output stream does not create missing parent folders, so nested paths such as
    // sys/class/drm/card0/device need this first.
    fs::create_directories(fs::path(file(rel)).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before the mode changes and before a script is run.
    std::ofstream(file(rel), std::ios::binary) << text;
    ::chmod(file(rel).c_str(), mode);
  }
};

// Fake tools in a folder that is the whole PATH while the object lives. The scripts use shell
// built-ins and absolute paths only.
class FakeTools {
 public:
  // Replaces PATH rather than extending it: a tool the test did not add cannot be found, even if
  // the host has it installed.
  FakeTools() { env_.Set("PATH", dir_.path()); }
  // Mode 0755 and the shebang line let the script be started directly as a program.
  void add(const std::string& name, const std::string& body) const { dir_.write(name, "#!/bin/sh\n" + body + "\n", 0755); }

 private:
  TempDir dir_;
  // Declared after dir_, so it is destroyed first, while the folder that PATH names still exists.
  testsupport::EnvGuard env_;
};

// A tool that prints `text` and succeeds.
std::string printing(const std::string& text) { return "/bin/cat <<'EOF'\n" + text + "\nEOF"; }

// Keeps the host's own os-release and sysfs out of the results. Files a test does not write are
// simply missing, which is how the fallbacks are reached.
options testOptions(const TempDir& root) {
  options o;
  o.osReleasePath = root.file("etc/os-release");
  o.sysfsRoot = root.file("sys");
  // Eight processors are worth 80 points. With no GPU the score on either platform is 80 * 105 /
  // 100 = 84, the figure that recurs in the fallback tables.
  o.logicalCPUs = 8;
  return o;
}

// Versions without a known name, 26.0 and 16.0, end after the number. "Usag" is kept as ordinary
// extra text because only the full "Usage:" prefix is dropped, and an extra without a version is
// ignored.
TEST(FormatMacOSString, BuildsTheOSText) {
  struct Case {
    std::string version, extra, want;
  } cases[] = {
      {"14.5", "", "macOS 14.5 Sonoma"},
      {"13.4.1", "(a)", "macOS 13.4.1 (a) Ventura"},
      {"26.0", "", "macOS 26.0"},
      {"10.14.6", "", "macOS 10.14.6 Catalina"},
      {"", "(a)", "macOS"},
      {"  ", "", "macOS"},
      {"14.5", "Usage: sw_vers [-productName|-productVersion]", "macOS 14.5 Sonoma"},
      {"12.1", "Usag", "macOS 12.1 Usag Monterey"},
      {" 15.1 ", " (b) ", "macOS 15.1 (b) Sequoia"},
      {"11", "", "macOS 11 Big Sur"},
      {"16.0", "", "macOS 16.0"},
  };
  for (const auto& c : cases) {
    // Joins both inputs, so a failing row can be told apart from others with the same version.
    SCOPED_TRACE(c.version + "|" + c.extra);
    EXPECT_EQ(formatMacOSString(c.version, c.extra), c.want);
  }
}

// Covers the edges of the number reader: blanks around the major (" 14 .2") and a leading plus are
// accepted, while "14a.1" is refused as a whole instead of being read as 14.
TEST(MacVersionToName, UsesTheMajorNumberOnly) {
  struct Case {
    std::string version, want;
  } cases[] = {
      {"15.0", "Sequoia"}, {"14", "Sonoma"},  {"13.6.7", "Ventura"}, {"12.0.1", "Monterey"}, {"11.7", "Big Sur"},
      {"10.9", "Catalina"}, {"10.15.7", "Catalina"}, {"16.0", ""},  {"9.3", ""},            {"abc", ""},
      {"", ""},            {" 14 .2", "Sonoma"}, {"+13.1", "Ventura"}, {"14a.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(macVersionToName(c.version), c.want);
  }
}

// The prefix is removed only in capitals and only when a name follows, so "NVIDIA" and "nvidia
// quadro" stay as they are. The line is split at the first comma, which makes "81920, extra" an
// unreadable number.
TEST(ParseNvidiaSMIQueryLine, ReadsNameAndMemory) {
  struct Case {
    std::string line;
    bool ok;
    std::string name;
    double gib;
  } cases[] = {
      {"NVIDIA GeForce RTX 4070, 12282", true, "GeForce RTX 4070", 11.994140625},
      {" NVIDIA T1000 , 4096 ", true, "T1000", 4},
      {"Tesla T4, 15360", true, "Tesla T4", 15},
      {"NVIDIA, 1024", true, "NVIDIA", 1},
      {"nvidia quadro, 512", true, "nvidia quadro", 0.5},
      {"NVIDIA  T4, 1024", true, "T4", 1},
      {"NVIDIA A100, 81920, extra", false, "", 0},
      {"NVIDIA A100, [N/A]", false, "", 0},
      {"NVIDIA A100 81920", false, "", 0},
      {"VMware SVGA II Adapter, 128", false, "", 0},
      {"NVIDIA GRID, inf", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto g = parseNvidiaSMIQueryLine(c.line);
    // Must stop the test on a mismatch: the lines below read the value, which exists only on
    // success.
    ASSERT_EQ(g.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(g->name, c.name);
    EXPECT_DOUBLE_EQ(g->gib, c.gib);
  }
  // The table checks only that a line is refused; these two also pin which reason is given. The
  // memory field here is valid, so the name alone causes the refusal.
  auto virt = parseNvidiaSMIQueryLine("VMware SVGA II Adapter, 128");
  EXPECT_EQ(virt.error().message(), "virtual");
  EXPECT_EQ(parseNvidiaSMIQueryLine("no comma").error().message(), "format");
}

// In " 4 G B " the B goes first, the rest is trimmed to "4 G", then G goes and 4 is left. A bare
// 16384 is read as MiB and gives 16, while "B" leaves no digits and gives 0.
TEST(ParseVRAMString, ReadsUnits) {
  struct Case {
    std::string text;
    double want;
  } cases[] = {
      {"8 GB", 8},   {"1536 MB", 1.5}, {"16384", 16}, {"8G", 8},        {"", 0},       {"2 gb", 2},
      {"512 mb", 0.5}, {"1.5GB", 1.5}, {" 4 G B ", 4}, {"4 TB", 0},     {"abc", 0},    {"inf GB", 0},
      {"nan", 0},    {"1024 M", 1},   {"B", 0},      {"+2 GB", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(parseVRAMString(c.text), c.want);
  }
}

// Names in mixed case must match as well, because the markers are compared in lower case. The
// negative rows come close on purpose: "device1234" lacks the blank, and "Intel Device 5678" has
// the blank but not 1234.
TEST(IsVirtualGPU, KnowsEmulatedAdapters) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"Device 1234:1111", true},
      {"VMware SVGA II Adapter [15ad:0405]", true},
      {"VirtualBox Graphics Adapter [80ee:beef]", true},
      {"Hyper-V [1414:5353]", true},
      {"QEMU Standard VGA", true},
      {"VMWARE SVGA 3D", true},
      {"Oracle VirtualBox", true},
      {"Microsoft Basic Display Adapter", true},
      {"Microsoft Basic Render Driver", true},
      {"Parsec Virtual Display Adapter", true},
      {"Sunshine Virtual Display", true},
      {"IDD Sample Driver", true},
      {"VESA compatible", true},
      {"Red Hat Virtio GPU", true},
      {"Cirrus Logic GD 5446", true},
      {"Bochs display", true},
      {"VGA compatible controller: Device 1af4", true},
      {"Unknown device 1234 adapter", true},
      {"GeForce RTX 3080", false},
      {"AMD Radeon Pro 5500M", false},
      {"Apple M2", false},
      {"device1234", false},
      {"Intel Device 5678", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isVirtualGPU(c.name), c.want);
  }
}

// "largest" caps 16 GiB at 550, so 550 + 100 + 150 = 800 becomes 840 with the 105 factor and stays
// 800 on another system. "negative vram" sums to -1000 + 50 + 10 = -940 and is raised to 0. "huge
// vram" saturates before the cap: 550 + 100 + 10 = 660, giving 693.
TEST(ComputeHardwareScore, FollowsTheFormula) {
  struct Case {
    std::string name, os, gpu;
    int64_t cpus;
    double gib;
    int64_t want;
  } cases[] = {
      {"apple gpu", "macOS 14.5 Sonoma", "Apple GPU", 8, 0, 136},
      {"small vram", "macOS 13.1 Ventura", "Radeon", 8, 1.5, 267},
      {"no gpu", "macOS 14.5", "N/A", 12, 0, 126},
      {"largest", "macOS 15.0", "GeForce", 16, 16, 840},
      {"other os", "Windows 11", "GeForce", 16, 16, 800},
      {"linux", "Linux Debian GNU/Linux 12 (bookworm)", "", 2, 0, 21},
      {"capital letters", "LINUX x", "N/A", 1, 0, 10},
      {"empty gpu name", "macOS", "", 4, 8, 462},
      {"negative vram", "macOS", "X", 1, -20, 0},
      {"huge vram", "macOS", "X", 1, 1e300, 693},
      {"nothing", "", "", 0, 0, 0},
  };
  // Integer division drops the fraction: one processor on "LINUX x" gives 10 * 105 / 100 = 10, not
  // 10.5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(computeHardwareScore(c.os, c.gpu, c.cpus, c.gib), c.want);
  }
}

// An empty first adapter fails even though the second has an entry. "wrong type further on" fails
// too: its first entry is usable, but a later VRAM value is a number instead of a string, and the
// whole report is checked.
TEST(ReadDisplayAdapters, TakesTheFirstEntryOfTheFirstAdapter) {
  struct Case {
    std::string name, json;
    bool ok;
    std::string gpu;
    double gib;
  } cases[] = {
      {"intel mac",
       R"({"SPDisplaysDataType":[{"_name":"AMD","spdisplays_ndrvs":[{"sppci_chipset_model":"AMD Radeon Pro 5500M",
          "_spdisplays_vram":"8 GB"},{"sppci_chipset_model":"second"}]},{"spdisplays_ndrvs":[{"sppci_chipset_model":"x"}]}]})",
       true, "AMD Radeon Pro 5500M", 8},
      {"empty model, no vram", R"({"SPDisplaysDataType":[{"spdisplays_ndrvs":[{"sppci_chipset_model":""}]}]})", true,
       "Apple GPU", 0},
      {"null entry", R"({"SPDisplaysDataType":[{"spdisplays_ndrvs":[null]}]})", true, "Apple GPU", 0},
      {"first adapter without entries",
       R"({"SPDisplaysDataType":[{"spdisplays_ndrvs":[]},{"spdisplays_ndrvs":[{"sppci_chipset_model":"x"}]}]})", false,
       "", 0},
      {"no adapters", R"({"SPDisplaysDataType":[]})", false, "", 0},
      {"no member", "{}", false, "", 0},
      {"not JSON", "system_profiler: error", false, "", 0},
      {"wrong type further on",
       R"({"SPDisplaysDataType":[{"spdisplays_ndrvs":[{"sppci_chipset_model":"ok"}]},{"spdisplays_ndrvs":[{"_spdisplays_vram":8}]}]})",
       false, "", 0},
      {"list is an object", R"({"SPDisplaysDataType":{}})", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = readDisplayAdapters(c.json);
    // Adds the unexpected name or the error text to the failure message, since ok() alone would
    // not show what was read.
    ASSERT_EQ(g.ok(), c.ok) << (g.ok() ? g->name : g.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(g->name, c.gpu);
    EXPECT_DOUBLE_EQ(g->gib, c.gib);
  }
}

// The value may be in double quotes, single quotes or bare. Inside double quotes a backslash
// protects a quote, a backslash or a dollar sign. Commented lines and longer keys that merely
// start with PRETTY_NAME must not match.
TEST(PrettyNameFromOSRelease, ReadsShellQuoting) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes", "NAME=x\nPRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"bare", "PRETTY_NAME=Alpine\n", "Alpine"},
      {"escapes", R"(PRETTY_NAME="A \"B\" \\ \$C")", R"(A "B" \ $C)"},
      {"comment and blanks", "# PRETTY_NAME=\"no\"\n\n  PRETTY_NAME=\"yes\"  \n", "yes"},
      {"missing", "NAME=Debian\n", ""},
      {"empty", "PRETTY_NAME=\"\"\n", ""},
      {"similar key", "PRETTY_NAME_X=\"no\"\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prettyNameFromOSRelease(c.text), c.want);
  }
}

// Six devices, four of them display controllers: an emulated one first, then two real ones with
// ids, then one without any bracketed ids. The host bridge and the audio device are there to be
// skipped.
constexpr std::string_view kLspciOutput =
    R"(00:00.0 "Host bridge [0600]" "Intel Corporation [8086]" "440FX - 82441FX PMC [Natoma] [1237]" -r02 "Red Hat, Inc. [1af4]" "Qemu virtual machine [1100]"
00:02.0 "VGA compatible controller [0300]" "Device [1234]" "Device [1111]" -r02 "Red Hat, Inc. [1af4]" "Device [1100]"
03:00.0 "VGA compatible controller [0300]" "Advanced Micro Devices, Inc. [AMD/ATI] [1002]" "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT] [73bf]" -rc1 "Sapphire [1da2]" "Nitro+ [440e]"
04:00.0 "3D controller [0302]" "NVIDIA Corporation [10de]" "GA100 [A100 PCIe 40GB] [20f1]" -ra1 "NVIDIA Corporation [10de]" "Device [145f]"
05:00.0 "Display controller" "Matrox" "G200"
06:00.0 "Audio device [0403]" "Intel Corporation [8086]" "HD Audio [a0c8]")";

// Emulated adapters are still listed at this stage; the test shows that their checkText is what
// lets isVirtualGPU recognise them.
TEST(ParseLspciDisplays, ListsDisplayControllersInOrder) {
  auto found = parseLspciDisplays(kLspciOutput);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].slot, "00:02.0");
  // The two ids, taken from separate fields, are joined as [1234:1111], which is the form the
  // marker list looks for.
  EXPECT_EQ(found[0].checkText, "VGA compatible controller: Device Device [1234:1111]");
  EXPECT_TRUE(isVirtualGPU(found[0].checkText));
  EXPECT_EQ(found[1].slot, "03:00.0");
  // Only the trailing id is cut off; brackets that belong to the name, such as [AMD/ATI], remain.
  EXPECT_EQ(found[1].name, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]");
  EXPECT_FALSE(isVirtualGPU(found[1].checkText));
  EXPECT_EQ(found[2].name, "NVIDIA Corporation GA100 [A100 PCIe 40GB]");
  EXPECT_EQ(found[2].checkText, "3D controller: NVIDIA Corporation GA100 [A100 PCIe 40GB] [10de:20f1]");
  EXPECT_EQ(found[3].name, "Matrox G200");
  // Without ids in the input no bracket pair is appended.
  EXPECT_EQ(found[3].checkText, "Display controller: Matrox G200");
}

// A DRM card for the PCI slot, with the VRAM file when bytes is not empty.
void addCard(const TempDir& root, const std::string& card, const std::string& slot, const std::string& bytes) {
  // The slot is written to uevent because that is where a card is matched to its PCI address; the
  // folder name says nothing about it.
  root.write("sys/class/drm/" + card + "/device/uevent", "DRIVER=amdgpu\nPCI_CLASS=30000\nPCI_SLOT_NAME=" + slot + "\n");
  if (!bytes.empty()) root.write("sys/class/drm/" + card + "/device/mem_info_vram_total", bytes + "\n");
}

// Each card stands for one outcome: no VRAM file, a good figure, a connector folder to be ignored,
// and text that is not a number. All but the good figure must give 0 rather than an error.
TEST(DrmVRAMGiB, MatchesTheCardBySlot) {
  TempDir root;
  addCard(root, "card0", "0000:00:02.0", "");
  addCard(root, "card1", "0000:03:00.0", "17163091968");
  addCard(root, "card1-DP-1", "0000:09:00.0", "1073741824");  // a connector, not a card
  addCard(root, "card2", "0001:04:00.0", "bad");
  options o = testOptions(root);
  // A slot without a domain has to match the card listed under domain 0000. The expected value is
  // 15.984375 GiB.
  EXPECT_DOUBLE_EQ(drmVRAMGiB(o, "03:00.0"), 17163091968.0 / 1073741824.0);
  EXPECT_DOUBLE_EQ(drmVRAMGiB(o, "0000:03:00.0"), 17163091968.0 / 1073741824.0);
  EXPECT_DOUBLE_EQ(drmVRAMGiB(o, "00:02.0"), 0);
  // The connector folder holds a valid size for this slot, so anything but 0 would mean it was
  // taken for a card.
  EXPECT_DOUBLE_EQ(drmVRAMGiB(o, "09:00.0"), 0);
  EXPECT_DOUBLE_EQ(drmVRAMGiB(o, "0001:04:00.0"), 0);
  EXPECT_DOUBLE_EQ(drmVRAMGiB(o, "07:00.0"), 0);
  options none = o;
  // A sysfs folder that does not exist counts as unknown memory, not as a failure.
  none.sysfsRoot = root.file("nothing-here");
  EXPECT_DOUBLE_EQ(drmVRAMGiB(none, "03:00.0"), 0);
}

// A script body that answers each flag differently and fails on others. The blanks in " (a) "
// check that the extra text is trimmed.
constexpr std::string_view kSwVers = R"(case "$1" in
  -productVersion) echo "13.4.1" ;;
  -productVersionExtra) echo " (a) " ;;
  *) exit 1 ;;
esac)";

// 1536 MB is 1.5 GiB, worth 75 points; with 100 for the GPU and 80 for the processors, 255 * 105 /
// 100 gives the 267 expected below.
constexpr std::string_view kAppleDisplays =
    R"({"SPDisplaysDataType":[{"spdisplays_ndrvs":[{"sppci_chipset_model":"Intel Iris Plus","_spdisplays_vram":"1536 MB"}]}]})";

TEST(ProfileMacOS, RunsTheToolsWithTheirArguments) {
  TempDir root;
  FakeTools tools;
  // Each fake answers only to the exact arguments the profiler must pass.
  tools.add("sw_vers", std::string(kSwVers));
  // Prints two GPUs to show that only the first line counts, and exits with 2 on wrong arguments,
  // which would surface as a missing GPU.
  tools.add("nvidia-smi",
            "[ \"$1\" = --query-gpu=name,memory.total ] && [ \"$2\" = --format=csv,noheader,nounits ] || exit 2\n"
            "printf 'NVIDIA GeForce RTX 3060, 12288\\nNVIDIA GeForce GT 710, 2048\\n'");
  // Fails on purpose: the GPU in the result can only have come from nvidia-smi.
  tools.add("system_profiler", "exit 3");
  HardwareProfile p = profileMacOS(testOptions(root));
  EXPECT_EQ(p.OS, "macOS 13.4.1 (a) Ventura");
  EXPECT_EQ(p.GPUModel, "GeForce RTX 3060");
  // 12288 / 1024 = 12 GiB, which would earn 600 points but is capped at 550.
  EXPECT_DOUBLE_EQ(p.VRAMGB, 12);
  EXPECT_EQ(p.HardwareScore, 766);  // (550 + 100 + 80) * 105 / 100
}

// In the nvidia rows the first tool gives an unusable answer, each for another reason, and the
// display report has to take over. "nvidia fails" prints text and then exits with 9, so the exit
// status must win over the output.
TEST(ProfileMacOS, FallsBackStepByStep) {
  // Checks its arguments like the real call requires, so a wrong flag shows up as "N/A" in the
  // rows that expect the Intel GPU.
  const std::string profiler = "[ \"$1\" = -json ] && [ \"$2\" = SPDisplaysDataType ] || exit 2\n" +
                               printing(std::string(kAppleDisplays));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> tools;
    std::string os, gpu;
    double gib;
    int64_t score;
  } cases[] = {
      {"no tools at all", {}, "macOS", "N/A", 0, 84},
      {"sw_vers fails", {{"sw_vers", "exit 1"}}, "macOS", "N/A", 0, 84},
      {"extra fails", {{"sw_vers", "[ \"$1\" = -productVersion ] && echo 14.5 || exit 1"}}, "macOS 14.5 Sonoma",
       "N/A", 0, 84},
      {"usage text as extra",
       {{"sw_vers", "[ \"$1\" = -productVersion ] && echo 12.7 || echo 'Usage: sw_vers [-productName]'"}},
       "macOS 12.7 Monterey", "N/A", 0, 84},
      {"virtual nvidia gives way", {{"nvidia-smi", "echo 'VMware SVGA 3D, 128'"}, {"system_profiler", profiler}},
       "macOS", "Intel Iris Plus", 1.5, 267},
      {"nvidia fails", {{"nvidia-smi", "echo 'GeForce, 1024'; exit 9"}, {"system_profiler", profiler}}, "macOS",
       "Intel Iris Plus", 1.5, 267},
      {"nvidia empty", {{"nvidia-smi", "echo '  '"}, {"system_profiler", profiler}}, "macOS", "Intel Iris Plus", 1.5,
       267},
      {"nvidia without comma", {{"nvidia-smi", "echo 'GeForce 1024'"}, {"system_profiler", profiler}}, "macOS",
       "Intel Iris Plus", 1.5, 267},
      {"display report not JSON", {{"system_profiler", "echo nope"}}, "macOS", "N/A", 0, 84},
      {"apple silicon", {{"system_profiler", printing(R"({"SPDisplaysDataType":[{"spdisplays_ndrvs":[{}]}]})")}},
       "macOS", "Apple GPU", 0, 136},
  };
  // The "apple silicon" row has an entry with neither model nor memory: the name falls back to
  // "Apple GPU" and the score is (0 + 50 + 80) * 105 / 100 = 136.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // Built anew for each row, so a script from an earlier row cannot answer in a later one.
    FakeTools tools;
    for (const auto& [name, body] : c.tools) tools.add(name, body);
    HardwareProfile p = profileMacOS(testOptions(root));
    EXPECT_EQ(p.OS, c.os);
    EXPECT_EQ(p.GPUModel, c.gpu);
    EXPECT_DOUBLE_EQ(p.VRAMGB, c.gib);
    EXPECT_EQ(p.HardwareScore, c.score);
  }
}

// There is no nvidia-smi in the folder, so the GPU has to come from lspci and its memory from the
// DRM card at the same slot.
TEST(ProfileLinux, ReadsDistributionPCIAndDRM) {
  TempDir root;
  root.write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  // The emulated adapter gets a card too, without a memory file; picking it by mistake would give
  // another name and 0 GiB.
  addCard(root, "card0", "0000:00:02.0", "");
  addCard(root, "card1", "0000:03:00.0", "8589934592");
  FakeTools tools;
  tools.add("lspci", "[ \"$1\" = -mm ] && [ \"$2\" = -nn ] || exit 2\n" + printing(std::string(kLspciOutput)));
  HardwareProfile p = profileLinux(testOptions(root));
  EXPECT_EQ(p.OS, "Linux Debian GNU/Linux 12 (bookworm)");
  // The emulated adapter at 00:02.0 is passed over.
  EXPECT_EQ(p.GPUModel, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]");
  // 8589934592 bytes / 1073741824 = 8 GiB, matched through slot 03:00.0.
  EXPECT_DOUBLE_EQ(p.VRAMGB, 8);
  EXPECT_EQ(p.HardwareScore, 609);  // (400 + 100 + 80) * 105 / 100
}

TEST(ProfileLinux, FallsBackStepByStep) {
  // The fallback text contains the release of the running kernel, so it is asked for here instead
  // of being fixed in the table.
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  const std::string kernelOS = std::string("Linux ") + u.release;
  // A real adapter for which no DRM card is written: it keeps its name but has unknown memory,
  // hence 50 GPU points and a score of 136.
  const std::string intelOnly =
      printing(R"(00:02.0 "VGA compatible controller [0300]" "Intel Corporation [8086]" "UHD Graphics 620 [5917]" -r07 "Lenovo [17aa]" "ThinkPad [2259]")");
  struct Case {
    std::string name;
    std::string osRelease;  // empty: no file
    std::vector<std::pair<std::string, std::string>> tools;
    std::string os, gpu;
    double gib;
    int64_t score;
  } cases[] = {
      {"nothing known", "", {}, kernelOS, "N/A", 0, 84},
      {"os-release without pretty name", "NAME=Foo\n", {}, kernelOS, "N/A", 0, 84},
      {"nvidia first", "PRETTY_NAME=Arch\n",
       {{"nvidia-smi", "echo 'NVIDIA GeForce RTX 4090, 24564'"}, {"lspci", intelOnly}}, "Linux Arch",
       "GeForce RTX 4090", 24564.0 / 1024, 766},
      {"integrated gpu without vram file", "PRETTY_NAME=Arch\n", {{"lspci", intelOnly}}, "Linux Arch",
       "Intel Corporation UHD Graphics 620", 0, 136},
      {"only virtual adapters", "PRETTY_NAME=Arch\n",
       {{"lspci", printing(R"(00:0f.0 "VGA compatible controller [0300]" "VMware [15ad]" "SVGA II Adapter [0405]")")}},
       "Linux Arch", "N/A", 0, 84},
      {"lspci fails", "PRETTY_NAME=Arch\n", {{"lspci", "exit 1"}}, "Linux Arch", "N/A", 0, 84},
  };
  // In "nvidia first" lspci would answer as well, so the name proves the order. Its 24564 MiB
  // reach the cap: (550 + 100 + 80) * 105 / 100 = 766.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // An empty text leaves the file out altogether, which is a different case from a file without
    // PRETTY_NAME.
    if (!c.osRelease.empty()) root.write("etc/os-release", c.osRelease);
    FakeTools tools;
    for (const auto& [name, body] : c.tools) tools.add(name, body);
    HardwareProfile p = profileLinux(testOptions(root));
    EXPECT_EQ(p.OS, c.os);
    EXPECT_EQ(p.GPUModel, c.gpu);
    EXPECT_DOUBLE_EQ(p.VRAMGB, c.gib);
    EXPECT_EQ(p.HardwareScore, c.score);
  }
}

TEST(RunTool, AHangingToolIsStoppedAtItsLimit) {
  TempDir root;
  FakeTools tools;
  // Would report a GPU if it were allowed to finish.
  tools.add("nvidia-smi", "exec /bin/sleep 30");
  // Gives the fallback a distinct name, so the result shows which tool was used.
  tools.add("lspci", printing(R"(01:00.0 "3D controller [0302]" "Acme [abcd]" "Fast [0001]")"));
  options o = testOptions(root);
  // Far below the 30 s sleep, so the tool is cut off, while the lspci script has its own 200 ms in
  // which to finish.
  o.toolTimeout = std::chrono::milliseconds(200);
  HardwareProfile p = profileLinux(o);
  // Proves both halves: the hanging tool counted as failed, and the profile carried on to the next
  // source.
  EXPECT_EQ(p.GPUModel, "Acme Fast");
}

// Uses the default options and the real PATH, so the outcome depends on the host and may take as
// long as its tools do. Hence no exact values are expected.
TEST(Profile, DescribesThisMachine) {
  auto p = Profile();
  ASSERT_TRUE(p.ok());
  // rfind with position 0 tests for a prefix only. "Linux " starts the text of the Linux steps,
  // with a distribution name or a kernel release after it.
  EXPECT_EQ(p->OS.rfind("Linux ", 0), 0u) << p->OS;
  // Even without a GPU the model is "N/A", never an empty string.
  EXPECT_FALSE(p->GPUModel.empty());
  EXPECT_GE(p->VRAMGB, 0);
  EXPECT_GE(p->HardwareScore, 0);
  EXPECT_LE(p->HardwareScore, 1000);
  EXPECT_GE(logicalCPUCount(), 1);
  // Not a check: prints the profile so that a person can compare it with the actual machine.
  std::printf("profile: os=%s gpu=%s vram_gb=%g score=%lld cpus=%d\n", p->OS.c_str(), p->GPUModel.c_str(), p->VRAMGB,
              static_cast<long long>(p->HardwareScore), logicalCPUCount());
}

}  // namespace
}  // namespace zelvorant::profiler
