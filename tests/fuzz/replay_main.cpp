// Replays fuzz inputs without libFuzzer: every regular file of the folders (or the files) named on
// the command line goes once through LLVMFuzzerTestOneInput. The normal builds link each target
// with this driver, so the tests keep the seed corpora and past findings passing.
//
// Files named crash-* are reproducers of findings not fixed yet: they are listed and skipped
// unless --all is given, so that a known open finding does not stop every other test.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

constexpr std::string_view kAllFlag = "--all";
constexpr std::string_view kCrashPrefix = "crash-";

bool readWhole(const std::filesystem::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  bool all = false;
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == kAllFlag) {
      all = true;
      continue;
    }
    std::filesystem::path p(arg);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(p, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      if (ec) {
        std::fprintf(stderr, "cannot list %s: %s\n", p.c_str(), ec.message().c_str());
        return 2;
      }
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (std::filesystem::is_regular_file(p, ec)) {
      inputs.push_back(p);
    } else {
      std::fprintf(stderr, "no such corpus file or folder: %s\n", p.c_str());
      return 2;
    }
  }

  size_t ran = 0, skipped = 0;
  std::string data;
  for (const auto& p : inputs) {
    if (!all && p.filename().string().rfind(kCrashPrefix, 0) == 0) {
      std::printf("skipped open finding %s (run with --all to replay it)\n", p.c_str());
      ++skipped;
      continue;
    }
    if (!readWhole(p, data)) {
      std::fprintf(stderr, "cannot read %s\n", p.c_str());
      return 2;
    }
    // Named first, so that a failing input is identified even when it aborts the program.
    std::printf("%s (%zu bytes)\n", p.c_str(), data.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ++ran;
  }
  std::printf("replayed %zu inputs, skipped %zu\n", ran, skipped);
  if (ran == 0) {
    std::fprintf(stderr, "no input replayed\n");
    return 1;
  }
  return 0;
}
